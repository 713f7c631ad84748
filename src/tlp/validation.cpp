/*
 * Judges one setting at a time by a chain of checks that stops at the first failure: the key, then
 * the fixed choices for TLP_ENABLE and the two governor keys, then CheckValue, which also sees
 * values that passed the fixed choices.
 */
#include "tlp/validation.h"

#include <array>
#include <string_view>

#include "tlp/config_file.h"

namespace kelvora::tlp {
namespace {

// The CPU governors TLP accepts for CPU_SCALING_GOVERNOR_ON_AC/_BAT.
constexpr std::array<std::string_view, 5> validGovernors = {"performance", "powersave", "ondemand", "conservative",
                                                            "schedutil"};

bool isValidGovernor(std::string_view value) {
  for (std::string_view governor : validGovernors) {
    // The match is exact, so "Performance" or an empty value is refused.
    if (value == governor) return true;
  }
  return false;
}

}  // namespace

utils::Status ValidateSetting(const std::string& key, const std::string& value) {
  if (auto ok = CheckKey(key); !ok) return ok;
  if (key == "TLP_ENABLE" && value != "0" && value != "1") {
    return utils::Fail("TLP_ENABLE must be 0 or 1, got: " + value);
  }
  if ((key == "CPU_SCALING_GOVERNOR_ON_AC" || key == "CPU_SCALING_GOVERNOR_ON_BAT") && !isValidGovernor(value)) {
    return utils::Fail("invalid CPU governor: " + value);
  }
  return CheckValue(key, value);
}

}  // namespace kelvora::tlp
