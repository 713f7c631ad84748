// What `tlp-stat -c` reports: the settings TLP uses, each with where it comes
// from, one line each as TLP's reader prints them:
//   defaults.conf L0012: TLP_ENABLE="1"
//   /etc/tlp.conf L0042: CPU_SCALING_GOVERNOR_ON_AC="powersave"
//   /etc/tlp.d/10-a.conf L0003 & /etc/tlp.conf L0007: USB_DENYLIST="1234:5678 abcd:ef01"
//   /etc/tlp.conf L0009: SCHED_POWERSAVE_ON_AC="1" #! Parameter was removed
// and the comparison of an approved configuration with it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/types.h"

namespace kelvora::tlp {

struct ReportedSetting {
  std::string Value;
  std::string Source;  // "defaults.conf L0012", "/etc/tlp.conf L0042", ...
  bool operator==(const ReportedSetting&) const = default;
};
using ReportedConfig = std::map<std::string, ReportedSetting>;

// The setting lines of the output; every other line (the headings) is
// skipped.
ReportedConfig ParseConfiguredSettings(std::string_view output);

// An approved setting that TLP does not use as approved.
struct Mismatch {
  std::string Key;
  std::string Approved;
  std::optional<ReportedSetting> Used;  // nothing: TLP does not read it
};
// The settings of `written` whose value TLP does not use, in key order.
std::vector<Mismatch> CompareWithTLP(const types::StringMap& written, const ReportedConfig& reported);

}  // namespace kelvora::tlp
