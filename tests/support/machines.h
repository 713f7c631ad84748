// The fixture machines beside the fixture laptop (laptop.h), one table of
// them, each chosen for what it changes in the settings that can work there:
//   IntelLaptop      intel_pstate in active mode: only performance and
//                    powersave; a battery without charge thresholds
//   Desktop          acpi-cpufreq with every governor, an offline CPU, no
//                    battery, no Wi-Fi, a SATA hard disk beside a SATA SSD
//   AMDLaptop        amd-pstate-epp with platform profiles; its only battery
//                    is BAT1, beside a game pad's battery
//   ThresholdLaptop  a ThinkPad whose two batteries have charge-threshold
//                    files, intel_pstate in passive mode
//   NVMeDesktop      two NVMe disks and nothing else to store on
// Each is a whole tree of /etc, /proc and /sys as the kernel shapes it (lists
// that end with a blank, the ASPM policy in effect in brackets, /sys/block
// and /sys/class entries as links into /sys/devices), and each holds its own
// host name, serial numbers, UUIDs and MAC addresses wherever the inventory
// could read them, so that the tests can prove none of them leaves the
// machine.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/types.h"

namespace kelvora::testing {

struct FixtureMachine {
  std::string Name;  // a test name: "IntelLaptop"
  // What the inventory must read from it.
  types::PowerFacts Power;
  std::vector<types::StorageInfo> Disks;
  // Texts that name this machine, its parts or its owner.
  std::vector<std::string> Identifiers;

  // Its tree: files (path below the root → content), directories and
  // symbolic links (path → target).
  std::vector<std::pair<std::string, std::string>> Files;
  std::vector<std::string> Dirs;
  std::vector<std::pair<std::string, std::string>> Links;
};

const std::vector<FixtureMachine>& FixtureMachines();
// The machine of that name; throws for an unknown name.
const FixtureMachine& FixtureMachineNamed(std::string_view name);

// Writes the machine's tree below `root` (an existing directory).
void WriteFixtureMachine(const FixtureMachine& machine, const std::string& root);

}  // namespace kelvora::testing
