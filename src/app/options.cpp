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

// An option's required argument, as getopt takes one: after "=", or the next
// argument whatever it is; the option given once (`given`: it was before).
utils::Result<std::string_view> takeArgument(std::string_view name, std::optional<std::string_view> value, bool given,
                                             std::span<const std::string_view> args, std::size_t& at) {
  const std::string option = "'--" + std::string(name) + "'";
  if (given) return utils::Fail("option " + option + " given more than once");
  if (value) return *value;
  if (at + 1 == args.size()) return utils::Fail("option " + option + " requires an argument");
  return args[++at];
}

// An option that takes a file name, given once, and not empty.
utils::Status takeFile(std::string_view name, std::optional<std::string_view> value,
                       std::span<const std::string_view> args, std::size_t& at, std::optional<std::string>& slot) {
  auto file = takeArgument(name, value, slot.has_value(), args, at);
  if (!file) return std::unexpected(file.error());
  if (file->empty()) return utils::Fail("the file name after '--" + std::string(name) + "' is empty");
  slot = std::string(*file);
  return {};
}

// --model NAME: it is shown on prompts and sent in requests, so one line of a
// sane length.
utils::Status takeModel(std::optional<std::string_view> value, std::span<const std::string_view> args,
                        std::size_t& at, std::optional<std::string>& slot) {
  auto model = takeArgument("model", value, slot.has_value(), args, at);
  if (!model) return std::unexpected(model.error());
  if (model->empty()) return utils::Fail("the model name after '--model' is empty");
  if (model->size() > maxModelBytes) {
    return utils::Fail("the model name after '--model' is longer than " + std::to_string(maxModelBytes) + " bytes");
  }
  if (std::any_of(model->begin(), model->end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return utils::Fail("the model name after '--model' holds a control character");
  }
  slot = std::string(*model);
  return {};
}

// --max-tokens N and --timeout SECONDS: a whole number within the option's
// range.
utils::Status takeNumber(std::string_view name, std::optional<std::string_view> value,
                         std::span<const std::string_view> args, std::size_t& at, Options& options) {
  const bool budget = name == "max-tokens";
  auto text = takeArgument(name, value, budget ? options.maxTokens.has_value() : options.timeout.has_value(), args, at);
  if (!text) return std::unexpected(text.error());
  const auto [least, most] = budget ? MaxTokensRange : TimeoutRange;
  auto n = boundedNumber(name, *text, least, most);
  if (!n) return std::unexpected(n.error());
  if (budget) {
    options.maxTokens = *n;
  } else {
    options.timeout = std::chrono::seconds(*n);
  }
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

// --measure[=SECONDS], --report and --restore[=BACKUP]: one command of its
// own, given once. An argument only after "=", as getopt takes an optional
// one.
utils::Status takeCommand(Command command, std::string_view name, std::optional<std::string_view> value,
                          Options& options) {
  if (options.command == command) return utils::Fail("option '--" + std::string(name) + "' given more than once");
  if (options.command != Command::Run) return commandsTogether();
  options.command = command;
  if (!value) return {};
  if (command == Command::Restore) {
    options.backup = std::string(*value);
  } else if (command == Command::Report) {
    return utils::Fail("option '--report' doesn't allow an argument");
  } else {
    auto secs = utils::ParseDecimal(*value, MaxMeasureSeconds);
    if (!secs || *secs < MinMeasureSeconds) {
      return utils::Fail("invalid number of seconds for '--measure': '" + std::string(*value) + "' (from " +
                         std::to_string(MinMeasureSeconds) + " to " + std::to_string(MaxMeasureSeconds) + ")");
    }
    options.measureSeconds = static_cast<int>(*secs);
  }
  return {};
}

// One long option of a run or a command, "--name" or "--name=value", read
// into `options`; `at` moves past the argument it takes. `arg` is the option
// as given.
utils::Status takeLongOption(std::string_view arg, std::string_view name, std::optional<std::string_view> value,
                             std::span<const std::string_view> args, std::size_t& at, Options& options) {
  if (name == "model") return takeModel(value, args, at, options.model);
  if (name == "key-file") return takeFile(name, value, args, at, options.keyFile);
  if (name == "max-tokens" || name == "timeout") return takeNumber(name, value, args, at, options);
  if (name == "dry-run") return takeFlag(name, value, options.dryRun);
  if (name == "save-plan") return takeFile(name, value, args, at, options.savePlan);
  if (name == "plan") return takeFile(name, value, args, at, options.plan);
  if (name == "result") return takeFile(name, value, args, at, options.result);
  if (name == "yes") return takeFlag(name, value, options.yes);
  if (name == "install-tlp") return takeFlag(name, value, options.installTLP);
  if (name == "measure") return takeCommand(Command::Measure, name, value, options);
  if (name == "report") return takeCommand(Command::Report, name, value, options);
  if (name == "restore") return takeCommand(Command::Restore, name, value, options);
  if (name == "json") {
    if (value) return utils::Fail("option '--json' doesn't allow an argument");
    options.json = true;
    return {};
  }
  return unknownOption(arg);
}

// A bundle of short options, "-hV": its first option decides.
utils::Result<Options> shortOptions(std::string_view arg) {
  switch (arg[1]) {
    case 'h':
      return only(Command::Help);
    case 'V':
      return only(Command::Version);
    default:
      // A character of more than one byte is quoted whole, with what follows
      // it.
      bool ascii = static_cast<unsigned char>(arg[1]) < 0x80;
      return unknownOption(std::string("-").append(arg.substr(1, ascii ? 1 : std::string_view::npos)));
  }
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

// "--name=value" as its name and its value; "--name" without one.
std::pair<std::string_view, std::optional<std::string_view>> splitLongOption(std::string_view arg) {
  std::string_view name = arg.substr(2);
  const auto eq = name.find('=');
  if (eq == std::string_view::npos) return {name, std::nullopt};
  return {name.substr(0, eq), name.substr(eq + 1)};
}

// The command line as a whole, once every argument is read: an operand is
// only ever --restore's BACKUP, and the options given must go together.
utils::Result<Options> checkedOptions(Options options, const std::vector<std::string_view>& operands) {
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
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (!arg.starts_with("--")) {
      return shortOptions(arg);
    } else {
      auto [name, value] = splitLongOption(arg);
      if (name == "help" || name == "version") {
        if (value) return utils::Fail("option '--" + std::string(name) + "' doesn't allow an argument");
        return only(name == "help" ? Command::Help : Command::Version);
      }
      if (auto taken = takeLongOption(arg, name, value, args, at, options); !taken) {
        return std::unexpected(taken.error());
      }
    }
  }
  return checkedOptions(std::move(options), operands);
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
