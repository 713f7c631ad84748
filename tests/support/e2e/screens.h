// The texts a run shows, as the end-to-end tests expect them on standard
// output when the answers come from a pipe (nothing typed is echoed there), and
// the checks of a configuration that reached the screen and the TLP file.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e/harness.h"

namespace kelvora::e2e {

std::string WelcomeText();
// One pass of the questionnaire answered with Enter at every question, up to
// the confirmation prompt.
std::string DefaultQuestionnaire();
// The provider menu up to and including the "Select provider" prompt.
std::string ProviderMenu();

// A configuration as the service (or the rules) produced it.
struct Expected {
  std::string description;
  std::map<std::string, std::string> settings;
  std::map<std::string, std::string> rationale;
  std::vector<std::string> warnings;
};
// The configuration of the stand-in's "good" reply, with TLP_ENABLE added as
// the run adds it.
Expected GoodConfiguration();
// The rule-based fallback for answers given with Enter at every question,
// made because the service's reply could not be used for `reason`.
Expected DefaultFallback(const std::string& reason);

// The review screen shows `e` (every category block and "Other Settings" line,
// nothing else), in `out`.
void ExpectReviewScreen(const std::string& out, const Expected& e);
// /etc/tlp.conf as written for `e`.
void ExpectWrittenFile(const std::string& text, const Expected& e);

// The run applied `e`: it succeeded with nothing on standard error, its
// review screen shows `e`, `written` (the TLP file after it) holds it, and it
// ended as a successful run ends.
void ExpectAppliedTo(const RunResult& r, const Expected& e, const std::optional<std::string>& written);

// The run's WARN lines on its screen, in order.
std::vector<std::string> WarnLines(const std::string& out);

inline const std::string SuccessLines =
    "\n\u2713 TLP configuration has been successfully applied!\nYour system is now optimized for your specified use case.\n";

// The end of a run that applied a configuration on a machine running on its
// battery.
inline const std::string MeasureHintLine =
    "Run kelvora --measure now and again later; kelvora --report compares the configurations.\n";

// The last lines of a successful run on the fixture laptop: SuccessLines,
// that TLP uses all `settings` of the file, where the previous file is kept
// and how to put it back (`backupPath` empty: there was none), the laptop
// being on its battery MeasureHintLine, and where to see what TLP uses.
std::string SuccessEnding(const std::string& configPath, const std::string& backupPath, std::size_t settings);
// The value of the backup attribute of the run's "Backed up existing
// configuration" line in `out`, or "".
std::string BackupLogged(const std::string& out);
// SuccessEnding for the backup that `out` logged.
inline std::string SuccessEndingOf(const std::string& out, std::size_t settings,
                                   const std::string& configPath = "/etc/tlp.conf") {
  return SuccessEnding(configPath, BackupLogged(out), settings);
}

// What the output holds between the review screen's closing rule and the
// approval question: the blocks the review adds ("NO QUESTION" or "NO
// CLOSING RULE" when the output has none).
std::string ReviewBlocks(const std::string& out);

// The changes block of GoodConfiguration over the fixture machine's TLP file
// (InitialTLPConf): the settings the file did not set, and TLP's defaults do
// not (the stand-in TLP has none).
inline const std::string GoodChangesBlock =
    "\nEvery setting whose value TLP will use changes:\n"
    "  CPU_ENERGY_PERF_POLICY_ON_AC: (not set) \u2192 balance_performance\n"
    "  CPU_ENERGY_PERF_POLICY_ON_BAT: (not set) \u2192 balance_power\n"
    "  PLATFORM_PROFILE_ON_AC: (not set) \u2192 balanced\n"
    "  PLATFORM_PROFILE_ON_BAT: (not set) \u2192 low-power\n"
    "  USB_AUTOSUSPEND: (not set) \u2192 1\n"
    "  WIFI_PWR_ON_AC: (not set) \u2192 off\n"
    "  WIFI_PWR_ON_BAT: (not set) \u2192 on\n";

// A test name for a parameter that is a TLP release: "TLP1_10" for "1.10".
inline std::string ReleaseTestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = "TLP" + info.param;
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

// The call by which the review looks for other power managers at work.
inline const std::string PowerManagersProbe =
    "systemctl is-active power-profiles-daemon.service tuned.service tuned-ppd.service auto-cpufreq.service "
    "laptop-mode.service com.system76.PowerDaemon.service system76-power.service";

}  // namespace kelvora::e2e
