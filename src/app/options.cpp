#include "app/options.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "app/application.h"
#include "app/measure.h"
#include "utils/text.h"

namespace kelvora::app {

namespace {

// The longest model name --model takes.
constexpr std::size_t maxModelBytes = 256;

std::unexpected<utils::Error> unknownOption(std::string_view option) {
  return utils::Fail("unknown option '" + std::string(option) + "'");
}

// --measure, --report and --restore are commands of their own.
std::unexpected<utils::Error> commandsTogether() {
  return utils::Fail("options '--measure', '--report' and '--restore' cannot be given together");
}

// The whole number after `option`, from `least` to `most`.
utils::Result<int64_t> boundedNumber(std::string_view option, std::string_view value, uint64_t least, uint64_t most) {
  std::optional<uint64_t> n = utils::ParseDecimal(value, most);
  if (!n || *n < least) {
    return utils::Fail("invalid value '" + std::string(value) + "' for '--" + std::string(option) +
                       "': a whole number from " + std::to_string(least) + " to " + std::to_string(most) +
                       " is expected");
  }
  return static_cast<int64_t>(*n);
}

// The options of a command that takes no other.
Options only(Command command) {
  Options options;
  options.command = command;
  return options;
}

// An option that takes a file name: after "=", or the next argument whatever
// it is, as getopt takes a required argument; given once, and not empty.
utils::Status takeFile(std::string_view name, std::optional<std::string_view> value,
                       std::span<const std::string_view> args, std::size_t& at, std::optional<std::string>& slot) {
  const std::string option = "'--" + std::string(name) + "'";
  if (slot) return utils::Fail("option " + option + " given more than once");
  if (!value) {
    if (at + 1 == args.size()) return utils::Fail("option " + option + " requires an argument");
    value = args[++at];
  }
  if (value->empty()) return utils::Fail("the file name after " + option + " is empty");
  slot = std::string(*value);
  return {};
}

// An option that takes no argument, given once.
utils::Status takeFlag(std::string_view name, std::optional<std::string_view> value, bool& slot) {
  const std::string option = "'--" + std::string(name) + "'";
  if (value) return utils::Fail("option " + option + " doesn't allow an argument");
  if (slot) return utils::Fail("option " + option + " given more than once");
  slot = true;
  return {};
}

// What only a run takes cannot be given with a command that makes none
// (--restore, --measure, --report).
utils::Status checkRunOnlyOptions(const Options& options) {
  const char* command = options.command == Command::Restore   ? "'--restore'"
                        : options.command == Command::Measure ? "'--measure'"
                        : options.command == Command::Report  ? "'--report'"
                                                              : nullptr;
  if (command == nullptr) return {};
  if (options.dryRun && options.command == Command::Restore) {
    return utils::Fail("options '--dry-run' and '--restore' cannot be given together");
  }
  for (auto [given, name] : {std::pair{options.dryRun, "--dry-run"}, std::pair{options.model.has_value(), "--model"},
                             std::pair{options.keyFile.has_value(), "--key-file"},
                             std::pair{options.maxTokens.has_value(), "--max-tokens"},
                             std::pair{options.timeout.has_value(), "--timeout"},
                             std::pair{options.plan.has_value(), "--plan"},
                             std::pair{options.savePlan.has_value(), "--save-plan"},
                             std::pair{options.result.has_value(), "--result"}, std::pair{options.yes, "--yes"},
                             std::pair{options.installTLP, "--install-tlp"}}) {
    if (given) return utils::Fail(std::string("option '") + name + "' cannot be used with " + command);
  }
  return {};
}

// What a plan, and a plan's run, cannot be given with.
utils::Status checkPlanOptions(const Options& options) {
  if (options.plan) {
    // A plan holds what these would decide.
    if (options.savePlan) return utils::Fail("options '--plan' and '--save-plan' cannot be given together");
    for (auto [given, name] : {std::pair{options.model.has_value(), "--model"},
                               std::pair{options.keyFile.has_value(), "--key-file"},
                               std::pair{options.maxTokens.has_value(), "--max-tokens"},
                               std::pair{options.timeout.has_value(), "--timeout"}}) {
      if (given) return utils::Fail(std::string("option '") + name + "' cannot be used with '--plan'");
    }
  } else {
    if (options.yes) return utils::Fail("option '--yes' needs '--plan'");
    if (options.installTLP) return utils::Fail("option '--install-tlp' needs '--plan'");
  }
  return {};
}

}  // namespace

utils::Result<Options> ParseOptions(std::span<const std::string_view> args) {
  Options options;
  std::vector<std::string_view> operands;
  bool optionsEnded = false;

  for (std::size_t at = 0; at < args.size(); ++at) {
    std::string_view arg = args[at];
    // "-" alone is an operand, as is everything after "--".
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }

    if (arg.starts_with("--")) {
      std::string_view name = arg.substr(2);
      std::optional<std::string_view> value;
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      if (name == "help" || name == "version") {
        if (value) return utils::Fail("option '--" + std::string(name) + "' doesn't allow an argument");
        return only(name == "help" ? Command::Help : Command::Version);
      }
      if (name == "model") {
        if (options.model) return utils::Fail("option '--model' given more than once");
        // As getopt takes a required argument: after "=", or the next
        // argument whatever it is.
        if (!value) {
          if (at + 1 == args.size()) return utils::Fail("option '--model' requires an argument");
          value = args[++at];
        }
        if (value->empty()) return utils::Fail("the model name after '--model' is empty");
        // It is shown on prompts and sent in requests: one line of a sane
        // length.
        if (value->size() > maxModelBytes) {
          return utils::Fail("the model name after '--model' is longer than " + std::to_string(maxModelBytes) +
                             " bytes");
        }
        if (std::any_of(value->begin(), value->end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
          return utils::Fail("the model name after '--model' holds a control character");
        }
        options.model = std::string(*value);
        continue;
      }
      if (name == "key-file") {
        if (options.keyFile) return utils::Fail("option '--key-file' given more than once");
        if (!value) {
          if (at + 1 == args.size()) return utils::Fail("option '--key-file' requires an argument");
          value = args[++at];
        }
        if (value->empty()) return utils::Fail("the file name after '--key-file' is empty");
        options.keyFile = std::string(*value);
        continue;
      }
      if (name == "max-tokens" || name == "timeout") {
        const bool budget = name == "max-tokens";
        if (budget ? options.maxTokens.has_value() : options.timeout.has_value())
          return utils::Fail("option '--" + std::string(name) + "' given more than once");
        if (!value) {
          if (at + 1 == args.size()) return utils::Fail("option '--" + std::string(name) + "' requires an argument");
          value = args[++at];
        }
        auto n = budget ? boundedNumber(name, *value, MaxTokensRange.first, MaxTokensRange.second)
                        : boundedNumber(name, *value, TimeoutRange.first, TimeoutRange.second);
        if (!n) return std::unexpected(n.error());
        if (budget) {
          options.maxTokens = *n;
        } else {
          options.timeout = std::chrono::seconds(*n);
        }
        continue;
      }
      if (name == "dry-run") {
        if (value) return utils::Fail("option '--dry-run' doesn't allow an argument");
        if (options.dryRun) return utils::Fail("option '--dry-run' given more than once");
        options.dryRun = true;
        continue;
      }
      if (name == "save-plan" || name == "plan" || name == "result") {
        auto& slot = name == "plan" ? options.plan : name == "result" ? options.result : options.savePlan;
        if (auto taken = takeFile(name, value, args, at, slot); !taken) return std::unexpected(taken.error());
        continue;
      }
      if (name == "yes" || name == "install-tlp") {
        if (auto taken = takeFlag(name, value, name == "yes" ? options.yes : options.installTLP); !taken) {
          return std::unexpected(taken.error());
        }
        continue;
      }
      if (name == "measure" || name == "report") {
        const Command command = name == "measure" ? Command::Measure : Command::Report;
        if (options.command == command) {
          return utils::Fail("option '--" + std::string(name) + "' given more than once");
        }
        if (options.command != Command::Run) return commandsTogether();
        options.command = command;
        if (value && command == Command::Report) return utils::Fail("option '--report' doesn't allow an argument");
        // SECONDS only after "=", as getopt takes an optional argument.
        if (value) {
          auto secs = utils::ParseDecimal(*value, MaxMeasureSeconds);
          if (!secs || *secs < MinMeasureSeconds) {
            return utils::Fail("invalid number of seconds for '--measure': '" + std::string(*value) + "' (from " +
                               std::to_string(MinMeasureSeconds) + " to " + std::to_string(MaxMeasureSeconds) + ")");
          }
          options.measureSeconds = static_cast<int>(*secs);
        }
        continue;
      }
      if (name == "json") {
        if (value) return utils::Fail("option '--json' doesn't allow an argument");
        options.json = true;
        continue;
      }
      if (name == "restore") {
        if (options.command == Command::Restore) return utils::Fail("option '--restore' given more than once");
        if (options.command != Command::Run) return commandsTogether();
        options.command = Command::Restore;
        if (value) options.backup = std::string(*value);
        continue;
      }
      return unknownOption(arg);
    }

    // A bundle of short options: "-hV".
    for (size_t i = 1; i < arg.size(); ++i) {
      switch (arg[i]) {
        case 'h':
          return only(Command::Help);
        case 'V':
          return only(Command::Version);
        default:
          // A character of more than one byte is quoted whole, with what
          // follows it.
          bool ascii = static_cast<unsigned char>(arg[i]) < 0x80;
          return unknownOption(std::string("-").append(arg.substr(i, ascii ? 1 : std::string_view::npos)));
      }
    }
  }

  // An operand is only ever --restore's BACKUP.
  size_t used = 0;
  if (options.command == Command::Restore && !options.backup && !operands.empty()) {
    options.backup = std::string(operands[0]);
    used = 1;
  }
  if (options.backup && options.backup->empty()) return utils::Fail("the backup name after '--restore' is empty");
  if (options.json && options.command != Command::Report) return utils::Fail("option '--json' needs '--report'");
  if (auto run = checkRunOnlyOptions(options); !run) return std::unexpected(run.error());
  if (auto plan = checkPlanOptions(options); !plan) return std::unexpected(plan.error());
  if (used < operands.size()) return utils::Fail("extra operand '" + std::string(operands[used]) + "'");
  return options;
}

std::string UsageText() {
  return "Usage: kelvora [OPTION]\n"
         "Configure TLP, the Linux power-management tool, with the help of an AI service.\n"
         "\n"
         "Without options, kelvora takes an inventory of this machine, asks how it is\n"
         "used, asks the AI service of your choice for TLP settings, shows them for your\n"
         "approval and then rewrites the TLP file, /etc/tlp.conf (or /etc/default/tlp\n"
         "when /etc/tlp.conf is absent), and runs 'tlp start'. It must run as root.\n"
         "\n"
         "Options:\n"
         "  -h, --help          show this help and exit\n"
         "  -V, --version       show the version and exit\n"
         "      --key-file FILE the API key from the first line of FILE (readable by its\n"
         "                      owner alone); without it, KELVORA_API_KEY or the chosen\n"
         "                      service's GROQ_API_KEY, OPENROUTER_API_KEY, GEMINI_API_KEY\n"
         "                      or GOOGLE_API_KEY is used when set, else the key is asked.\n"
         "                      Through sudo: sudo GROQ_API_KEY=... kelvora, or\n"
         "                      sudo --preserve-env=GROQ_API_KEY kelvora\n"
         "      --dry-run       do everything up to the review, then print the file that\n"
         "                      would be written; change nothing (no root needed where\n"
         "                      the files read are readable)\n"
         "      --max-tokens N  let the model's answer to the configuration request take\n"
         "                      at most N tokens (256 to 32768; default 4096 for Groq,\n"
         "                      OpenRouter and Gemini, 1500 for a custom endpoint)\n"
         "      --model NAME    ask the chosen AI service for the model NAME in this run,\n"
         "                      for example gemini-flash-lite-latest, which has more\n"
         "                      free requests a day than Gemini's default model\n"
         "      --save-plan FILE\n"
         "                      save the approved configuration (in a dry run: the one\n"
         "                      reviewed) as a plan, a JSON file without the key\n"
         "      --plan FILE     apply a saved plan: no questions about the machine, no\n"
         "                      AI service; only the approval question is asked\n"
         "      --yes           with --plan: show the review and apply without asking\n"
         "      --install-tlp   with --plan: install TLP when it is missing, unasked\n"
         "      --result FILE   write a JSON report of the run to FILE when it ends\n"
         "      --measure[=SECONDS]\n"
         "                      measure the battery's draw over SECONDS (10 to 3600,\n"
         "                      default 60) while on battery, and, as root, record it\n"
         "                      with the TLP configuration in effect (no root needed)\n"
         "      --report [--json]\n"
         "                      show what the recorded measurements say, per TLP\n"
         "                      configuration, oldest first; --json: as JSON\n"
         "      --restore [BACKUP]\n"
         "                      put a backup of the TLP file back in place: BACKUP, or\n"
         "                      the one chosen from the list of backups (newest first);\n"
         "                      the changes are shown for approval first\n"
         "      --timeout SECONDS\n"
         "                      wait at most SECONDS (10 to 900) for each answer of the\n"
         "                      AI service (default 30 for the connection test, 60 for\n"
         "                      the configuration); a local model on a laptop's CPU\n"
         "                      may need several minutes\n"
         "\n"
         "Each time the TLP file is rewritten, its previous content is kept next to it as\n"
         "<file>.backup.<unix seconds>, for example /etc/tlp.conf.backup.1741944413.\n"
         "\n"
         "Ctrl-C (SIGINT) or SIGTERM stops the run: no new step begins, the TLP file\n"
         "is replaced whole or not at all, a request to the AI service is dropped,\n"
         "and the outside program running then gets the signal as well. A second\n"
         "Ctrl-C or SIGTERM quits at once. SIGHUP and SIGQUIT end kelvora at once, by\n"
         "that signal, after putting the terminal's echo back.\n"
         "\n"
         "Exit status: 0 on success, 1 when a step fails or is declined, 2 when the\n"
         "command line or the plan is wrong, 130 after SIGINT (Ctrl-C), 143 after\n"
         "SIGTERM.\n"
         "Full documentation: man 8 kelvora\n";
}

std::string VersionText() { return "kelvora " + std::string(AppVersion) + "\n"; }

}  // namespace kelvora::app
