// What the user is told once the TLP file has been replaced, by a run or by
// the restore command: where the previous file is and how to put it back, and,
// when `tlp start` failed, that the file is in place but TLP did not take it,
// with TLP's own words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/kernel_state.h"
#include "tlp/manager.h"
#include "tlp/proof.h"
#include "tlp/tlp_stat.h"
#include "types/types.h"
#include "utils/console.h"
#include "utils/error.h"

namespace kelvora::app {

// Where the previous file is and how to put it back.
std::string UndoLines(const tlp::ApplyResult& applied);
// After an interrupt once the new file is in place: that it is, and the way
// back.
std::string InterruptedAfterApplyText(const tlp::ApplyResult& applied);
// After `tlp start` failed: the file is in place, what TLP said, the way back.
std::string NotAppliedText(const tlp::ApplyResult& applied);

// When the file would make TLP use what it uses now, and so is not written.
inline constexpr std::string_view NothingToChangeText = "Nothing to change: TLP already uses these settings.\n";

// What a `tlp start` that succeeded said, one line each; empty when nothing.
std::string TLPSaidText(const tlp::ApplyResult& applied);
// For each battery whose charge thresholds are approved, what it will do and
// its charge now: "BAT0 will stop charging at 80 % and start again below
// 75 %; it is at 87 % now".
std::string ThresholdLines(const types::StringMap& approved, const system::KernelPowerState& state);
// When TLP's service is not enabled (false), that it will not apply the
// settings at boot, and how to enable it; empty otherwise.
std::string ServiceNote(std::optional<bool> enabled);
// After the installation, which masks power-profiles-daemon: how to undo it.
inline constexpr std::string_view MaskedPowerProfilesText =
    "power-profiles-daemon is masked, so that it leaves power management to TLP. "
    "To undo: systemctl unmask power-profiles-daemon\n";

// After `tlp start`, when TLP uses every setting of the file.
std::string UsedAllText(std::size_t count);
// When TLP does not use some of them: which, what it uses instead and from
// where (NotUsedLines), and the way back.
std::string NotUsedLines(const std::vector<tlp::Mismatch>& mismatches);
std::string NotUsedText(const std::vector<tlp::Mismatch>& mismatches, const tlp::ApplyResult& applied);
// After `tlp start` failed: NotAppliedText on `console`, and the error "TLP
// did not apply the <what> configuration: <tlp start's error>"; nothing
// when TLP applied the file.
std::optional<utils::Error> NotReloaded(utils::Console& console, const tlp::ApplyResult& applied,
                                        std::string_view what);
// The proof's verdict: when TLP does not use some of the settings expected,
// which (NotUsedLines) and, when the file was replaced (`applied`), the way
// back, on `console`; then the error "TLP does not use N of the <what>
// settings". Nothing when TLP uses them all or could not be asked.
std::optional<utils::Error> TellNotUsed(utils::Console& console, const tlp::UseProof& proof,
                                        const tlp::ApplyResult* applied, std::string_view what);

// The other power managers at work, once more at the end, and how to mask
// them; empty when there are none.
std::string PowerManagersReminder(const std::vector<tlp::PowerManagerService>& services);

}  // namespace kelvora::app
