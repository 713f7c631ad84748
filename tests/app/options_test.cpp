/*
 * Pins down how ParseOptions turns a list of argument strings into either a filled set of options
 * or an error whose text is compared word for word. The parsing tests are tables of named cases
 * run through one loop: the arguments go in, then the fields or the error text are compared. The
 * result converts to bool, and a loop checks that before it reads a field or the error. UsageText
 * is searched for the options as well, which ties what is parsed to what the help tells. The cases
 * share no state, so rows can be added or reordered.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kelvora::app {
namespace {

// The arguments are those after the program's name: an empty list is a plain run. The rows here
// must parse, and they cover what decides the command when several options meet and where the
// backup's name may stand.
TEST(ParseOptionsTest, ReadsTheCommandLineAsGNUToolsDo) {
  struct Case {
    // Goes into SCOPED_TRACE, so a failed check tells which row it came from.
    const char* name;
    // Views, not copies: the text they point at must outlive the call. Here they are literals,
    // which live as long as the program.
    std::vector<std::string_view> args;
    Command command;
    const char* backup;  // nullptr: none
  };
  // Help and version end the reading where they stand and drop what came before: {"--restore",
  // "b", "-h"} gives Help with no backup, and {"--help", "--bogus", "extra"} never gets to the
  // unknown option. An operand before help is no error either, as "stray" shows. After "--" a
  // leading dash means nothing, so "-odd-name" is a name, while a lone "-" is one even without it.
  // "-help" is read as a bundle whose first letter, h, already decides.
  const Case cases[] = {
      {"no arguments", {}, Command::Run, nullptr},
      {"short help", {"-h"}, Command::Help, nullptr},
      {"long help", {"--help"}, Command::Help, nullptr},
      {"short version", {"-V"}, Command::Version, nullptr},
      {"long version", {"--version"}, Command::Version, nullptr},
      {"restore, backup chosen later", {"--restore"}, Command::Restore, nullptr},
      {"restore, name as the next argument", {"--restore", "tlp.conf.backup.1741944413"}, Command::Restore,
       "tlp.conf.backup.1741944413"},
      {"restore, name after =", {"--restore=/etc/tlp.conf.backup.1"}, Command::Restore, "/etc/tlp.conf.backup.1"},
      {"restore, name after the options' end", {"--restore", "--", "-odd-name"}, Command::Restore, "-odd-name"},
      {"restore, name before the option", {"tlp.conf.backup.7", "--restore"}, Command::Restore, "tlp.conf.backup.7"},
      {"restore, a lone dash is a name", {"--restore", "-"}, Command::Restore, "-"},
      {"a bundle: the first decides", {"-hV"}, Command::Help, nullptr},
      {"a bundle the other way", {"-Vh"}, Command::Version, nullptr},
      {"the first of help and version decides", {"--version", "--help"}, Command::Version, nullptr},
      {"nothing after help is read", {"--help", "--bogus", "extra"}, Command::Help, nullptr},
      {"help after restore", {"--restore", "--help"}, Command::Help, nullptr},
      {"help after restore and its name", {"--restore", "b", "-h"}, Command::Help, nullptr},
      {"help after operands", {"stray", "--help"}, Command::Help, nullptr},
      {"repeated help", {"-h", "--help", "-h"}, Command::Help, nullptr},
      {"only the options' end", {"--"}, Command::Run, nullptr},
      {"a long option with one dash", {"-help"}, Command::Help, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseOptions(c.args);
    // ASSERT leaves the whole test at the first row that fails, so the fields below are read only
    // from a result that holds a value. The error's text is printed to tell why the row was
    // refused.
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(parsed->command, c.command);
    // A null pointer must become nullopt before any std::string is built, since constructing one
    // from a null pointer is undefined. An absent name and an empty one stay different values in
    // this comparison.
    EXPECT_EQ(parsed->backup, c.backup ? std::optional<std::string>(c.backup) : std::nullopt);
  }
}

// Arguments are judged from left to right, but not all mistakes are reported at the same moment.
// An unknown option fails where it is met, so "--bogus" wins over a later "--help"; a stray
// operand does not, as the "help after operands" row of the test above shows.
TEST(ParseOptionsTest, RefusesWhatIsNoOptionOfItsOwn) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    // The full message, not a part of it: a change of wording, quotes or the quoted argument must
    // be made here too.
    std::string error;
  };
  // In a bundle only the letter at fault is quoted: "-xh" gives '-x'. The argument with the bytes
  // C3 A9, a two-byte UTF-8 character, is quoted whole instead, since '-' and the byte C3 alone
  // would be broken UTF-8 in the message. "--version=" shows that an empty value after "=" still
  // counts as a value. An empty operand is refused like any other, yet after "--restore" the same
  // empty string is taken as the backup's name and gets the message for an empty name.
  const Case cases[] = {
      {"unknown long option", {"--bogus"}, "unknown option '--bogus'"},
      {"unknown long option with a value", {"--bogus=1"}, "unknown option '--bogus=1'"},
      {"no abbreviations", {"--hel"}, "unknown option '--hel'"},
      {"long options are case-sensitive", {"--HELP"}, "unknown option '--HELP'"},
      {"unknown short option", {"-x"}, "unknown option '-x'"},
      {"short options are case-sensitive", {"-v"}, "unknown option '-v'"},
      {"unknown short option first in a bundle", {"-xh"}, "unknown option '-x'"},
      {"a wide character is quoted whole", {"-\xC3\xA9t\xC3\xA9"}, "unknown option '-\xC3\xA9t\xC3\xA9'"},
      {"an unknown option before help", {"--bogus", "--help"}, "unknown option '--bogus'"},
      {"an unknown option after restore", {"--restore", "-x"}, "unknown option '-x'"},
      {"help takes no value", {"--help=x"}, "option '--help' doesn't allow an argument"},
      {"version takes no value", {"--version="}, "option '--version' doesn't allow an argument"},
      {"restore twice", {"--restore", "a", "--restore", "b"}, "option '--restore' given more than once"},
      {"restore twice without names", {"--restore", "--restore"}, "option '--restore' given more than once"},
      {"restore with two names", {"--restore", "a", "b"}, "extra operand 'b'"},
      {"restore with a name after = and another", {"--restore=a", "b"}, "extra operand 'b'"},
      {"restore with an empty name after =", {"--restore="}, "the backup name after '--restore' is empty"},
      {"restore with an empty name", {"--restore", ""}, "the backup name after '--restore' is empty"},
      {"an operand without restore", {"tlp.conf"}, "extra operand 'tlp.conf'"},
      {"an empty operand", {""}, "extra operand ''"},
      {"an option after the options' end", {"--", "--help"}, "extra operand '--help'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseOptions(c.args);
    // Must hold before error() is read: a row that parses after all has no error to compare, and
    // the test ends here.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Text(), c.error);
  }
}

TEST(UsageTextTest, NamesEveryOptionTheFilesAndRootAndFitsATerminal) {
  std::string usage = UsageText();
  // Searched as plain substrings, so the spacing inside "-h, --help" and the angle brackets of the
  // backup pattern count as well.
  for (const char* part : {"-h, --help", "-V, --version", "--restore [BACKUP]", "/etc/tlp.conf", "/etc/default/tlp",
                           "as root", "<file>.backup.<unix seconds>"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
  // Split at line breaks so that the width is checked line by line; a line of exactly 80 passes.
  // size() counts bytes, so a character outside ASCII would count as two or more.
  std::istringstream lines(usage);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_EQ(usage.back(), '\n');
  // Compared whole, line break included, so a new version number has to be entered here as well.
  EXPECT_EQ(VersionText(), "kelvora 1.0.0\n");
}

// --model NAME picks the model of a run, given as getopt gives a required
// argument.
TEST(ParseOptionsTest, ModelOfTheRun) {
  // One name at the length limit and one a byte beyond it. Both must be declared before the table
  // and outlive it, because its args only hold views into them.
  const std::string model256(256, 'm'), model257(257, 'm');
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    Command command;
    // nullopt stands for no --model at all. The row with help after the option expects it too:
    // what was read before help is not kept.
    std::optional<std::string> model;
    std::string error;  // when not empty, the only outcome
  };
  // --model takes the next argument without looking at it, so "--help" becomes the model's name,
  // whereas in {"--model", "m", "-h"} the name is already taken and -h decides. The name is then
  // held to its own rules: not empty, no control characters and at most 256 bytes. The refused
  // names hold a line break, or the bytes 1B and 07 of a terminal sequence that sets the window
  // title; printed as they are, such names could change what the user sees.
  const Case cases[] = {
      {"none", {}, Command::Run, std::nullopt, ""},
      {"the next argument", {"--model", "gemini-flash-lite-latest"}, Command::Run, "gemini-flash-lite-latest", ""},
      {"after =", {"--model=openai/gpt-oss-120b"}, Command::Run, "openai/gpt-oss-120b", ""},
      {"the next argument whatever it is", {"--model", "--help"}, Command::Run, "--help", ""},
      {"help after it still decides", {"--model", "m", "-h"}, Command::Help, std::nullopt, ""},
      {"missing", {"--model"}, Command::Run, std::nullopt, "option '--model' requires an argument"},
      {"empty", {"--model="}, Command::Run, std::nullopt, "the model name after '--model' is empty"},
      {"twice", {"--model", "a", "--model=b"}, Command::Run, std::nullopt, "option '--model' given more than once"},
      {"not for a restore", {"--restore", "--model", "m"}, Command::Run, std::nullopt,
       "option '--model' cannot be used with '--restore'"},
      {"no operand of its own", {"--model", "m", "x"}, Command::Run, std::nullopt, "extra operand 'x'"},
      {"a line break", {"--model", "llama\nEnter your API key"}, Command::Run, std::nullopt,
       "the model name after '--model' holds a control character"},
      {"an escape", {"--model=m\x1b]0;title\x07"}, Command::Run, std::nullopt,
       "the model name after '--model' holds a control character"},
      {"256 bytes", {"--model", model256}, Command::Run, std::string(model256), ""},
      {"257 bytes", {"--model", model257}, Command::Run, std::nullopt,
       "the model name after '--model' is longer than 256 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseOptions(c.args);
    // A row with an error is finished once its text matches. The command and model it also lists
    // are fillers that are not compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(parsed->command, c.command);
    EXPECT_EQ(parsed->model, c.model);
  }
  EXPECT_NE(UsageText().find("--model NAME"), std::string::npos);
}

// --key-file FILE and --dry-run, each with its own rules.
TEST(ParseOptionsTest, KeyFileAndDryRun) {
  // One table serves two options, as a row with both shows that they can be given together.
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::optional<std::string> keyFile;
    bool dryRun;
    std::string error;  // when not empty, the only outcome
  };
  // The key file takes a value in either form; --dry-run is a bare switch, so "--dry-run=yes" is
  // refused rather than read as true. Neither goes with --restore, whether --restore comes first,
  // as in the key file's row, or last, as in the dry run's. The two conflicts have different
  // wordings, so the message depends on the option and not just on the clash.
  const Case cases[] = {
      {"a key file", {"--key-file", "/root/groq.key"}, "/root/groq.key", false, ""},
      {"after =", {"--key-file=/root/groq.key", "--dry-run"}, "/root/groq.key", true, ""},
      {"missing", {"--key-file"}, std::nullopt, false, "option '--key-file' requires an argument"},
      {"empty", {"--key-file="}, std::nullopt, false, "the file name after '--key-file' is empty"},
      {"twice", {"--key-file", "a", "--key-file", "b"}, std::nullopt, false,
       "option '--key-file' given more than once"},
      {"not for a restore", {"--restore", "--key-file", "a"}, std::nullopt, false,
       "option '--key-file' cannot be used with '--restore'"},
      {"dry run twice", {"--dry-run", "--dry-run"}, std::nullopt, false, "option '--dry-run' given more than once"},
      {"dry run with a value", {"--dry-run=yes"}, std::nullopt, false, "option '--dry-run' doesn't allow an argument"},
      {"no dry restore", {"--dry-run", "--restore"}, std::nullopt, false,
       "options '--dry-run' and '--restore' cannot be given together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseOptions(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(parsed->keyFile, c.keyFile);
    // Compared in each accepted row, so the first one also proves that a run is not dry unless
    // asked.
    EXPECT_EQ(parsed->dryRun, c.dryRun);
  }
  // How to pass a variable through sudo, in the help.
  EXPECT_NE(UsageText().find("sudo --preserve-env=GROQ_API_KEY kelvora"), std::string::npos);
}

// --save-plan, --plan with --yes and --install-tlp, and --result: the
// options of plans and of their unattended runs, and what they cannot be
// given with.
TEST(ParseOptionsTest, PlansAndResults) {
  // Has no error member: these rows must all parse, and the refused ones have a table of their own
  // further down.
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    // Three members of one type, filled by position. Swapping two values in a row still compiles,
    // so keep to this order: the plan to write, the plan to read, the result to write.
    std::optional<std::string> savePlan, plan, result;
    bool yes, installTLP;
  };
  // The second row reads from left to right as nothing saved, the plan under /etc, the result
  // r.json, then yes and installTLP both true. The third shows that a plan alone, without --yes,
  // is accepted for a dry run, and the last that --result needs no plan.
  const Case cases[] = {
      {"save a dry run's plan", {"--dry-run", "--save-plan", "p.json"}, "p.json", std::nullopt, std::nullopt, false,
       false},
      {"apply one unattended", {"--plan=/etc/kelvora/plan.json", "--yes", "--install-tlp", "--result", "r.json"},
       std::nullopt, "/etc/kelvora/plan.json", "r.json", true, true},
      {"a dry run of a plan", {"--plan", "p.json", "--dry-run"}, std::nullopt, "p.json", std::nullopt, false, false},
      {"a result of an interactive run", {"--result=r.json"}, std::nullopt, std::nullopt, "r.json", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseOptions(c.args);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    // These options shape a run and are no commands of their own, unlike --restore, --measure and
    // --report.
    EXPECT_EQ(parsed->command, Command::Run);
    EXPECT_EQ(parsed->savePlan, c.savePlan);
    EXPECT_EQ(parsed->plan, c.plan);
    EXPECT_EQ(parsed->result, c.result);
    EXPECT_EQ(parsed->yes, c.yes);
    EXPECT_EQ(parsed->installTLP, c.installTLP);
  }

  struct Refused {
    const char* name;
    std::vector<std::string_view> args;
    std::string error;
  };
  // Rows that look for a mistake in --yes itself also give "--plan p", because --yes without a
  // plan is refused for that reason. --plan excludes --model and --key-file: the plan already
  // names its model, and no service is asked. The last two rows put --restore first and then last,
  // so the order of the two options does not matter to the refusal.
  const Refused refused[] = {
      {"plan without its file", {"--plan"}, "option '--plan' requires an argument"},
      {"an empty result name", {"--result="}, "the file name after '--result' is empty"},
      {"save twice", {"--save-plan", "a", "--save-plan", "b"}, "option '--save-plan' given more than once"},
      {"yes with a value", {"--plan", "p", "--yes=1"}, "option '--yes' doesn't allow an argument"},
      {"yes twice", {"--plan", "p", "--yes", "--yes"}, "option '--yes' given more than once"},
      {"yes without a plan", {"--yes"}, "option '--yes' needs '--plan'"},
      {"install-tlp without a plan", {"--install-tlp"}, "option '--install-tlp' needs '--plan'"},
      {"a plan saved from a plan", {"--plan", "a", "--save-plan", "b"},
       "options '--plan' and '--save-plan' cannot be given together"},
      {"a plan names its model", {"--plan", "a", "--model", "m"}, "option '--model' cannot be used with '--plan'"},
      {"a plan asks no key", {"--plan", "a", "--key-file", "k"}, "option '--key-file' cannot be used with '--plan'"},
      {"no plan for a restore", {"--restore", "--plan", "a"}, "option '--plan' cannot be used with '--restore'"},
      {"no result of a restore", {"--result", "r", "--restore"}, "option '--result' cannot be used with '--restore'"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseOptions(c.args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Text(), c.error);
  }
  // "--plan FILE" is not found inside "--save-plan FILE", where a single dash stands before
  // "plan", so the help must name both options for the two searches to succeed.
  for (const char* option : {"--save-plan FILE", "--plan FILE", "--yes", "--install-tlp", "--result FILE"}) {
    EXPECT_NE(UsageText().find(option), std::string::npos) << option;
  }
}

// --measure[=SECONDS] and --report [--json]: commands of their own, SECONDS
// only after "=" (as getopt takes an optional argument) and within 10 to 3600.
TEST(ParseOptionsTest, MeasureAndReport) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    Command command;
    // 60 is the default, expected wherever --measure has no value and also in the report rows,
    // where the field is left untouched.
    int seconds;
    bool json;
    std::string error;  // when not empty, the only outcome
  };
  // Both ends of the range are allowed: 10 and 3600 pass, 9 and 3601 do not. A number in an
  // argument of its own is not taken as the seconds, so {"--measure", "30"} fails over the operand
  // '30'. --json may come before --report, which means its need for --report can be judged only
  // after the last argument. Two of the three commands together get one message that names all
  // three, whichever two they are in these rows.
  const Case cases[] = {
      {"measure", {"--measure"}, Command::Measure, 60, false, ""},
      {"measure for 10 s", {"--measure=10"}, Command::Measure, 10, false, ""},
      {"measure for an hour", {"--measure=3600"}, Command::Measure, 3600, false, ""},
      {"report", {"--report"}, Command::Report, 60, false, ""},
      {"report as JSON", {"--json", "--report"}, Command::Report, 60, true, ""},
      {"too short", {"--measure=9"}, Command::Run, 0, false,
       "invalid number of seconds for '--measure': '9' (from 10 to 3600)"},
      {"too long", {"--measure=3601"}, Command::Run, 0, false,
       "invalid number of seconds for '--measure': '3601' (from 10 to 3600)"},
      {"not a number", {"--measure=1m"}, Command::Run, 0, false,
       "invalid number of seconds for '--measure': '1m' (from 10 to 3600)"},
      {"empty", {"--measure="}, Command::Run, 0, false,
       "invalid number of seconds for '--measure': '' (from 10 to 3600)"},
      {"seconds as the next argument", {"--measure", "30"}, Command::Run, 0, false, "extra operand '30'"},
      {"twice", {"--measure", "--measure=20"}, Command::Run, 0, false, "option '--measure' given more than once"},
      {"with the report", {"--measure", "--report"}, Command::Run, 0, false,
       "options '--measure', '--report' and '--restore' cannot be given together"},
      {"with a restore", {"--restore", "--report"}, Command::Run, 0, false,
       "options '--measure', '--report' and '--restore' cannot be given together"},
      {"report with a value", {"--report=1"}, Command::Run, 0, false, "option '--report' doesn't allow an argument"},
      {"JSON alone", {"--json"}, Command::Run, 0, false, "option '--json' needs '--report'"},
      {"JSON with a measurement", {"--measure", "--json"}, Command::Run, 0, false, "option '--json' needs '--report'"},
      {"no dry measurement", {"--measure", "--dry-run"}, Command::Run, 0, false,
       "option '--dry-run' cannot be used with '--measure'"},
      {"no model for a report", {"--report", "--model", "m"}, Command::Run, 0, false,
       "option '--model' cannot be used with '--report'"},
      {"no plan for a measurement", {"--measure", "--plan", "p.json"}, Command::Run, 0, false,
       "option '--plan' cannot be used with '--measure'"},
      {"no result for a report", {"--report", "--result=r.json"}, Command::Run, 0, false,
       "option '--result' cannot be used with '--report'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseOptions(c.args);
    // In rows with an error the command, the 0 seconds and the false are fillers, skipped by the
    // continue below.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(parsed->command, c.command);
    EXPECT_EQ(parsed->measureSeconds, c.seconds);
    EXPECT_EQ(parsed->json, c.json);
  }
  // The brackets are part of the searched text: they tell the user that the seconds and --json may
  // be left out.
  for (const char* part : {"--measure[=SECONDS]", "--report [--json]"}) EXPECT_NE(UsageText().find(part), std::string::npos);
}

// The answer budget and the time limit: whole numbers within their ranges,
// as "--name N" or "--name=N".
TEST(ParseOptionsTest, MaxTokensAndTimeout) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    // nullopt means that the option was not given, which leaves the choice of a value to the code
    // that uses the options; no default is filled in, unlike the seconds of --measure.
    std::optional<int64_t> maxTokens;
    std::optional<std::chrono::seconds> timeout;
    std::string error;  // when not empty, the only outcome
  };
  // The limits belong to the accepted range: 256 and 32768 tokens, 10 and 900 seconds; one step
  // beyond is tried at both ends for tokens and at the upper end for time. The text must be digits
  // throughout, so "+60" is refused although 60 lies in the range, and "1m" is not cut down to 1.
  // Giving an option twice is an error even with the same value. The messages spell the range out,
  // so moving a limit means changing rows and texts together.
  const Case cases[] = {
      {"both", {"--max-tokens", "2048", "--timeout=120"}, 2048, std::chrono::seconds(120), ""},
      {"the smallest", {"--max-tokens=256", "--timeout", "10"}, 256, std::chrono::seconds(10), ""},
      {"the largest", {"--max-tokens=32768", "--timeout", "900"}, 32768, std::chrono::seconds(900), ""},
      {"a budget too small", {"--max-tokens", "255"}, std::nullopt, std::nullopt,
       "invalid value '255' for '--max-tokens': a whole number from 256 to 32768 is expected"},
      {"a budget too large", {"--max-tokens=32769"}, std::nullopt, std::nullopt,
       "invalid value '32769' for '--max-tokens': a whole number from 256 to 32768 is expected"},
      {"not a number", {"--timeout", "1m"}, std::nullopt, std::nullopt,
       "invalid value '1m' for '--timeout': a whole number from 10 to 900 is expected"},
      {"a sign", {"--timeout=+60"}, std::nullopt, std::nullopt,
       "invalid value '+60' for '--timeout': a whole number from 10 to 900 is expected"},
      {"a time too long", {"--timeout=901"}, std::nullopt, std::nullopt,
       "invalid value '901' for '--timeout': a whole number from 10 to 900 is expected"},
      {"missing", {"--timeout"}, std::nullopt, std::nullopt, "option '--timeout' requires an argument"},
      {"twice", {"--max-tokens", "512", "--max-tokens", "512"}, std::nullopt, std::nullopt,
       "option '--max-tokens' given more than once"},
      {"not for a restore", {"--restore", "--timeout", "60"}, std::nullopt, std::nullopt,
       "option '--timeout' cannot be used with '--restore'"},
      {"not for a measurement", {"--measure", "--max-tokens", "512"}, std::nullopt, std::nullopt,
       "option '--max-tokens' cannot be used with '--measure'"},
      {"a plan asks no service", {"--plan", "p.json", "--max-tokens", "512"}, std::nullopt, std::nullopt,
       "option '--max-tokens' cannot be used with '--plan'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseOptions(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(parsed->maxTokens, c.maxTokens);
    // Compared as a duration, so the unit is part of the check: --timeout=120 must arrive as 120
    // seconds.
    EXPECT_EQ(parsed->timeout, c.timeout);
  }
}

}  // namespace
}  // namespace kelvora::app
