// After TLP has applied a configuration: the block of the approved values
// the kernel does not report back (tlp::KernelMismatches tells which). A
// warning beside the check of what TLP uses, not a failure.
#pragma once

#include <string>
#include <vector>

namespace kelvora::app {

// The block of those lines; empty when there is none.
std::string KernelMismatchBlock(const std::vector<std::string>& lines);

}  // namespace kelvora::app
