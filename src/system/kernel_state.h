// What the kernel reports now for the knobs TLP sets, read back after TLP has
// applied a configuration: the governor and energy-performance preference of
// every CPU, the platform profile, the PCIe ASPM policy in effect, each
// battery's charge thresholds, and whether the machine runs on AC (on mains
// by the one rule of readAdapters, gatherers.h; unknown when no adapter
// tells). A file that is missing or unreadable leaves its value unknown
// (empty).
#pragma once

#include <string>

#include "types/types.h"

namespace kelvora::system {

// The record is shared data (types/types.h): TLP's read-back compares it with
// the approved settings.
using KernelPowerState = types::KernelPowerState;

// `root` prefixes every path read; only tests set it. `facts` names the
// batteries' threshold files.
KernelPowerState ReadKernelPowerState(const types::PowerFacts& facts, const std::string& root = "");

}  // namespace kelvora::system
