// The command line, read before anything else is done. Without arguments the
// program makes its one interactive run; the options are the usual GNU ones:
//   -h, --help          the usage text
//   -V, --version       "kelvora 1.0.0"
//   --restore [BACKUP]  put a backup of the TLP file back in place
//   --dry-run           a run up to the review, then the file it would write
//   --model NAME        the model of the chosen AI service for this run
//   --key-file FILE     the API key from the first line of FILE
//   --save-plan FILE    the approved configuration saved as a plan
//   --plan FILE         a saved plan applied, without questions about the
//                       machine and without an AI service
//   --yes               with --plan: no approval question
//   --install-tlp       with --plan: TLP installed, when missing, unasked
//   --result FILE       a JSON report of the run, written at its end
//   --measure[=SECONDS] the battery's draw over SECONDS (10 to 3600, 60)
//   --report [--json]   what the measurements say, per configuration
//   --max-tokens N      the configuration request's answer budget
//   --timeout SECONDS   each exchange's time limit with the AI service
// Long options are written in full (no abbreviations); short ones may be
// bundled ("-hV"); "--" ends the options. Arguments are read from left to
// right, and the first --help or --version decides at once: nothing after it
// is looked at, as GNU tools do. A wrong command line is an error value whose
// text follows "kelvora: " on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "utils/error.h"

namespace kelvora::app {

enum class Command { Run, Help, Version, Restore, Measure, Report };

struct Options {
  Command command = Command::Run;
  // --restore's BACKUP, as given (a name next to the TLP file or a path);
  // nothing: the backup is chosen from the list.
  std::optional<std::string> backup;
  // --model's NAME, as given; nothing: the service's own default model.
  std::optional<std::string> model;
  // --key-file's FILE, as given.
  std::optional<std::string> keyFile;
  // --max-tokens's N, within MaxTokensRange.
  std::optional<int64_t> maxTokens;
  // --timeout's SECONDS, within TimeoutRange.
  std::optional<std::chrono::seconds> timeout;
  // --dry-run: everything up to the review, then the file as it would be
  // written; nothing is changed.
  bool dryRun = false;
  // --save-plan's, --plan's and --result's FILE, as given.
  std::optional<std::string> savePlan;
  std::optional<std::string> plan;
  std::optional<std::string> result;
  // --yes and --install-tlp, with --plan.
  bool yes = false;
  bool installTLP = false;
  // --measure's SECONDS.
  int measureSeconds = 60;
  // --json, with --report.
  bool json = false;
};

inline constexpr std::pair<uint64_t, uint64_t> MaxTokensRange{256, 32768};
inline constexpr std::pair<uint64_t, uint64_t> TimeoutRange{10, 900};

// `args` are the arguments after the program name.
utils::Result<Options> ParseOptions(std::span<const std::string_view> args);

// What --help and --version print on standard output.
std::string UsageText();
std::string VersionText();

// The line after a command-line error on standard error.
inline constexpr std::string_view TryHelpLine = "Try 'kelvora --help' for more information.\n";

}  // namespace kelvora::app
