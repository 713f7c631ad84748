// After TLP has applied a configuration: the approved values of the power
// source in effect that the kernel does not report back (a governor it
// refused, a preference its firmware ignores, a threshold the battery kept).
// A warning beside the check of what TLP uses, not a failure.
#pragma once

#include <string>
#include <vector>

#include "system/kernel_state.h"
#include "types/types.h"

namespace kelvora::app {

// One line per value the kernel did not take, in key order:
// "CPU_ENERGY_PERF_POLICY_ON_BAT: approved power, the CPU reports
// balance_performance", followed by why TLP set none where that is known
// (": TLP sets none on a CPU without hwp_epp"). A value the kernel's files do
// not tell is passed over.
std::vector<std::string> KernelMismatches(const types::StringMap& approved, const system::KernelPowerState& state);

// The block of those lines; empty when there is none.
std::string KernelMismatchBlock(const std::vector<std::string>& lines);

}  // namespace kelvora::app
