// The fixture laptop, one for every test that needs a whole machine to look
// at: a tree shaped like a laptop's /etc, /proc and /sys with an Ubuntu
// os-release, an Intel processor, a battery, an adapter, DMI data and an NVMe
// disk beside an eMMC card, with the partitions, device-mapper, zram and loop
// entries the kernel lists alongside them.
#pragma once

#include <string>

#include "support/test_support.h"

namespace kelvora::testing {

inline constexpr int LaptopProcessors = 2;

// The laptop's /proc/cpuinfo, as if it had `processors` logical processors.
std::string LaptopCPUInfo(int processors = LaptopProcessors);

// Writes the laptop's files below `dir` ("etc/os-release", "proc/cpuinfo",
// "sys/class/power_supply/BAT0/capacity", ...).
void WriteLaptop(const TempDir& dir);

}  // namespace kelvora::testing
