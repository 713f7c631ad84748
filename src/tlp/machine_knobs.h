// The machine's knobs that TLP's settings set: one table from a setting to
// the fact of the machine it depends on (what the machine offers for it) and
// to the value the kernel reports for it once TLP has applied it. The check
// against the machine and the read-back after `tlp start` both read it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tlp/check.h"
#include "types/types.h"

namespace kelvora::tlp {

// A setting checked against what this machine offers: a governor, energy-
// performance preference, platform profile, CPU driver mode or ASPM policy it
// does not offer, and charge thresholds for a battery without them (or for a
// battery it does not have), are UnacceptedValue ("this machine offers:
// performance powersave"); disk APM and spin-down settings where no disk is a
// rotational SATA disk get a Note. Nothing when the setting fits, when its
// value is empty, or when what the machine offers is not known.
std::optional<Finding> CheckOnMachine(const types::SystemInfo& machine, const std::string& key,
                                      const std::string& value);

// After TLP has applied a configuration: the approved values of the power
// source in effect that the kernel does not report back (a governor it
// refused, a preference its firmware ignores, a threshold the battery kept),
// one line per value in key order: "CPU_ENERGY_PERF_POLICY_ON_BAT: approved
// power, the CPU reports balance_performance", followed by why TLP set none
// where that is known (": TLP sets none on a CPU without hwp_epp"). A value
// the kernel's files do not tell is passed over.
std::vector<std::string> KernelMismatches(const types::StringMap& approved, const types::KernelPowerState& state);

}  // namespace kelvora::tlp
