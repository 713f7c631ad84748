// The proof after `tlp start`, for a run and a restore alike: what TLP uses
// now, as `tlp-stat -c` tells it, against the settings of the file just put
// in place that TLP should use. Asking and comparing are two steps, so that a
// caller can stop between them.
#pragma once

#include <optional>
#include <vector>

#include "tlp/manager.h"
#include "tlp/tlp_stat.h"
#include "types/types.h"
#include "utils/context.h"
#include "utils/error.h"

namespace kelvora::tlp {

struct UseProof {
  // What TLP uses; nothing when it could not be asked, and then why.
  std::optional<ReportedConfig> Used;
  std::optional<utils::Error> Unchecked;
  // The settings expected that TLP does not use as expected (CompareUse).
  std::vector<Mismatch> Mismatches;

  bool UsesAll() const { return Used.has_value() && Mismatches.empty(); }
};

// Asks TLP what it uses (Manager::UsedSettings).
UseProof AskWhatTLPUses(const Manager& manager, const utils::Context& ctx);
// Compares it with `expected`; nothing is compared when TLP could not be
// asked.
void CompareUse(UseProof& proof, const types::StringMap& expected);

}  // namespace kelvora::tlp
