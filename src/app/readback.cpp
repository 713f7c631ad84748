#include "app/readback.h"

namespace kelvora::app {

std::string KernelMismatchBlock(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  std::string block = "\n\u26a0\ufe0f  THE KERNEL DOES NOT REPORT THESE APPROVED VALUES:\n";
  for (const std::string& l : lines) block += "  " + l + "\n";
  // Whether TLP wrote a value and the kernel refused it, or TLP left it
  // alone, only TLP can tell.
  return block + "What TLP set, and why it set no other value, TLP's own report tells: tlp-stat -p (processor), "
                 "tlp-stat -b (battery).\n";
}

}  // namespace kelvora::app
