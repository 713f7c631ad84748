/*
 * Feeds scripted answers to GatherUserPreferences and compares both the preferences it returns and
 * the text it writes. The flow under test is five questions, a sixth section when the profile is
 * custom, then a summary with a confirmation; a refusal starts it over from the first question.
 * Sample screens written as a user would see them are split by splitTyping into the input to
 * script and the output to expect, and gather runs one questionnaire on such input. Since every
 * answer is one line, the number and order of lines in an input string decide which question each
 * of them reaches.
 */
#include "config/preferences.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "types/types.h"
#include "utils/console.h"

namespace kelvora::config {
namespace {

using types::UserPreferences;

// The two sample screens as a terminal shows them: what the user types
// follows each prompt, and the Enter that ends it is the line break.
constexpr std::string_view enterEverywhereScreen = R"screen(
============================================================
USER PREFERENCES CONFIGURATION
============================================================

1. Power Profile Selection
Choose your preferred power management approach:
   a) Balanced - Good compromise between performance and power saving
   b) Performance - Maximum performance, higher power consumption
   c) Power Saving - Maximum battery life, reduced performance
   d) Custom - I'll specify custom requirements
Select power profile (a/b/c/d) [a]: 

2. Primary Use Case
What do you primarily use this system for?
   a) General use - Web browsing, office work, media consumption
   b) Development - Programming, compiling, development tools
   c) Gaming - Gaming and graphics-intensive applications
   d) Server - Server workloads, always-on services
   e) Multimedia - Video editing, rendering, content creation
   f) Office - Primarily office applications and productivity
Select use case (a/b/c/d/e/f) [a]: 

3. Battery Optimization Priority
How would you like to optimize battery usage?
   a) Balanced - Balance between battery life and longevity
   b) Runtime - Maximize single-charge runtime
   c) Longevity - Maximize battery lifespan over years
Select battery priority (a/b/c) [a]: 

4. Performance Mode
How should the system handle performance scaling?
   a) Adaptive - Automatically adjust based on workload
   b) Maximum - Always prefer maximum performance
   c) Efficient - Always prefer energy efficiency
Select performance mode (a/b/c) [a]: 

5. Special Requirements
Do you have any special requirements? (Select all that apply)
   a) Minimize fan noise
   b) Prevent thermal throttling
   c) Optimize for external displays
   d) Gaming performance priority
   e) Maximum WiFi performance
   f) Minimize disk wear
   g) Fast system wake/sleep
   h) None of the above
Enter letters separated by spaces (e.g., 'a c f') [h]: 

------------------------------------------------------------
PREFERENCES SUMMARY
------------------------------------------------------------
Power Profile: balanced
Use Case: general
Battery Priority: balanced
Performance Mode: adaptive
------------------------------------------------------------
Are these preferences correct? (y/N): y
)screen";

// Begins in the middle of question five, because everything before it is the first sample with
// other answers typed in. It ends with the heading of the next pass, where the first sample can be
// joined on. The letters "e b" give WiFi before throttling in the summary: the order is the typed
// one, not that of the menu.
constexpr std::string_view customPassEndScreen = R"screen(Enter letters separated by spaces (e.g., 'a c f') [h]: e b

6. Custom Settings
You selected custom power profile. You can specify additional settings.
Do you want to specify custom CPU governor settings? (y/N): y
CPU governor on AC power (performance/powersave/ondemand/conservative/schedutil) [performance]: schedutil
CPU governor on battery (performance/powersave/ondemand/conservative/schedutil) [powersave]: 
Do you want to specify custom disk settings? (y/N): 

------------------------------------------------------------
PREFERENCES SUMMARY
------------------------------------------------------------
Power Profile: custom
Use Case: gaming
Battery Priority: runtime
Performance Mode: maximum
Special Requirements: Maximum WiFi performance, Prevent thermal throttling
Custom Settings:
  cpu_governor_ac: schedutil
  cpu_governor_battery: powersave
------------------------------------------------------------
Are these preferences correct? (y/N): 
Let's try again...

============================================================
USER PREFERENCES CONFIGURATION
============================================================
)screen";

// A terminal screen split into what was typed and what the program wrote.
// A prompt ends in "]: " or "(y/N): "; the rest of its line is the typed
// answer, which scripted input does not echo, and neither does its line break.
struct Dialogue {
  std::string input;
  std::string output;
};

// Goes line by line. A line without a prompt goes to the output whole. A line such as "Select use
// case (a/b/c/d/e/f) [a]: c" is cut after "]: ": the front goes to the output without a line
// break, and "c" with one goes to the input. An empty answer thus becomes a bare line break, which
// is Enter.
Dialogue splitTyping(std::string_view screen) {
  Dialogue d;
  std::size_t pos = 0;
  while (pos < screen.size()) {
    std::size_t end = screen.find('\n', pos);
    // The last line may lack a line break, and then it runs to the end of the screen.
    std::string_view line = screen.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? screen.size() : end + 1;
    std::size_t promptEnd = std::string_view::npos;
    // Wherever one of these markers stands in a line, the line counts as a prompt, so sample text
    // that is not a prompt must contain neither.
    for (std::string_view marker : {"]: ", "(y/N): "}) {
      if (auto at = line.find(marker); at != std::string_view::npos) promptEnd = at + marker.size();
    }
    if (promptEnd == std::string_view::npos) {
      d.output += line;
      if (end != std::string_view::npos) d.output += '\n';
      continue;
    }
    d.output += line.substr(0, promptEnd);
    d.input += line.substr(promptEnd);
    d.input += '\n';
  }
  return d;
}

// Puts `answer` after the first "prompt\n" of a terminal screen.
std::string typeAt(std::string screen, std::string_view promptLine, std::string_view answer) {
  // The line break belongs to the search, so only a prompt with nothing typed after it matches;
  // one that already has an answer is passed over.
  const std::string bare = std::string(promptLine) + "\n";
  const auto at = screen.find(bare);
  EXPECT_NE(at, std::string::npos) << promptLine;
  // EXPECT_NE does not stop the function, and insert would throw on a position past the end.
  if (at != std::string::npos) screen.insert(at + promptLine.size(), answer);
  return screen;
}

struct Outcome {
  utils::Result<UserPreferences> result;
  std::string output;
};

// Runs one questionnaire to its end. An empty list of governors stands for a machine that does not
// tell which it offers. The output is read only after the questionnaire has returned, so it is
// complete for failed runs too.
Outcome gather(std::string_view input, std::vector<std::string> governors = {}) {
  testing::ScriptedInput in(input);
  testing::CapturedOutput out;
  utils::Console console(in.Fd(), out.Fd());
  auto result = GatherUserPreferences(console, governors);
  return {std::move(result), out.Text()};
}

// Counts occurrences that do not overlap. The part must not be empty, as the search would then
// stay at the same place.
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// What Enter at each of the first four questions gives. Requirements and custom settings stay
// empty, as Enter at the fifth question and a profile other than custom leave them.
UserPreferences defaults() {
  UserPreferences p;
  p.PowerProfile = "balanced";
  p.UseCase = "general";
  p.BatteryPriority = "balanced";
  p.PerformanceMode = "adaptive";
  return p;
}

// Written once per pass, so counting it counts the passes. The leading line break is part of it.
constexpr std::string_view header =
    "\n============================================================\n"
    "USER PREFERENCES CONFIGURATION\n"
    "============================================================\n";

TEST(GatherUserPreferencesTest, EnterEverywhereShowsTheSampleScreen) {
  const Dialogue d = splitTyping(enterEverywhereScreen);
  // Five questions and the confirmation make six lines. Checking the split first keeps a mistake
  // in the sample from looking like one in the questionnaire.
  ASSERT_EQ(d.input, "\n\n\n\n\ny\n");

  const Outcome got = gather(d.input);
  ASSERT_TRUE(got.result.has_value()) << got.result.error().Text();
  EXPECT_EQ(got.output, d.output);
  EXPECT_EQ(*got.result, defaults());
}

TEST(GatherUserPreferencesTest, RefusedCustomPassShowsTheSampleScreenAndAsksAgain) {
  // The first pass types d, c, b and max, ends as the second sample shows and
  // is refused; the second pass is the first sample again.
  const std::size_t questionFive = enterEverywhereScreen.find("Enter letters");
  // Keeps four full questions and the menu of the fifth, up to its prompt, which the second sample
  // supplies with its answer.
  std::string screen(enterEverywhereScreen.substr(0, questionFive));
  screen = typeAt(screen, "Select power profile (a/b/c/d) [a]: ", "d");
  screen = typeAt(screen, "Select use case (a/b/c/d/e/f) [a]: ", "c");
  screen = typeAt(screen, "Select battery priority (a/b/c) [a]: ", "b");
  screen = typeAt(screen, "Select performance mode (a/b/c) [a]: ", "max");
  screen += customPassEndScreen;
  // Both pieces carry the heading at the joint, one at its end and one at its start. The two
  // checks make sure that cutting it from the second piece leaves exactly one.
  ASSERT_TRUE(screen.ends_with(header));
  ASSERT_TRUE(enterEverywhereScreen.starts_with(header));
  screen += enterEverywhereScreen.substr(header.size());

  const Dialogue d = splitTyping(screen);
  // After "schedutil" come nine line breaks: one ends that answer, three are Enter for the battery
  // governor, the disk question and the confirmation, which refuses, and five are the questions of
  // the second pass. The final y confirms.
  ASSERT_EQ(d.input, "d\nc\nb\nmax\ne b\ny\nschedutil\n\n\n\n\n\n\n\n\ny\n");

  const Outcome got = gather(d.input);
  ASSERT_TRUE(got.result.has_value()) << got.result.error().Text();
  EXPECT_EQ(got.output, d.output);
  // Nothing of the refused pass survives.
  EXPECT_EQ(*got.result, defaults());
}

TEST(GatherUserPreferencesTest, AnswersAreMatchedWholeAndLowerCased) {
  using Field = std::string UserPreferences::*;
  struct Case {
    std::string_view typed;
    int question;  // 0 to 3
    // A pointer to the member the question fills, so that one loop can check four different
    // fields.
    Field field;
    std::string_view want;
  };
  const Field profile = &UserPreferences::PowerProfile;
  const Field useCase = &UserPreferences::UseCase;
  const Field battery = &UserPreferences::BatteryPriority;
  const Field mode = &UserPreferences::PerformanceMode;
  // Answers are trimmed at the ends and compared without regard to case, but must otherwise be a
  // letter or a word of the list exactly. Two spaces inside "power  saving", the stored form
  // "power_saving" and a letter with its bracket are no match. An answer that matches nothing is
  // not asked again; it takes the default.
  const Case cases[] = {
      {"a", 0, profile, "balanced"},
      {"Balanced", 0, profile, "balanced"},
      {"B", 0, profile, "performance"},
      {"PERFORMANCE", 0, profile, "performance"},
      {"C", 0, profile, "power_saving"},
      {"Power Saving", 0, profile, "power_saving"},
      {"  power saving\t", 0, profile, "power_saving"},
      {"POWERSAVING", 0, profile, "power_saving"},
      {"d", 0, profile, "custom"},
      {"Custom", 0, profile, "custom"},
      {"power_saving", 0, profile, "balanced"},
      {"power  saving", 0, profile, "balanced"},
      {"perf", 0, profile, "balanced"},
      {"b)", 0, profile, "balanced"},
      {"a", 1, useCase, "general"},
      {"General", 1, useCase, "general"},
      {"b", 1, useCase, "development"},
      {"DEV", 1, useCase, "development"},
      {"development", 1, useCase, "development"},
      {"C", 1, useCase, "gaming"},
      {"gaming", 1, useCase, "gaming"},
      {"d", 1, useCase, "server"},
      {"Server", 1, useCase, "server"},
      {"e", 1, useCase, "multimedia"},
      {"Media", 1, useCase, "multimedia"},
      {"multimedia", 1, useCase, "multimedia"},
      {"F", 1, useCase, "office"},
      {"office", 1, useCase, "office"},
      {"g", 1, useCase, "general"},
      {"games", 1, useCase, "general"},
      {"a", 2, battery, "balanced"},
      {"BALANCED", 2, battery, "balanced"},
      {"b", 2, battery, "runtime"},
      {"Runtime", 2, battery, "runtime"},
      {"C", 2, battery, "longevity"},
      {"longevity", 2, battery, "longevity"},
      {"d", 2, battery, "balanced"},
      {"a", 3, mode, "adaptive"},
      {"Adaptive", 3, mode, "adaptive"},
      {"B", 3, mode, "maximum"},
      {"max", 3, mode, "maximum"},
      {"MAXIMUM", 3, mode, "maximum"},
      {"c", 3, mode, "efficient"},
      {"Efficient", 3, mode, "efficient"},
      {"efficiency", 3, mode, "efficient"},
      {"eco", 3, mode, "adaptive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.typed) + " at question " + std::to_string(c.question + 1));
    // Each question gets an empty line except the one under test. For "DEV" at question 1, counted
    // from 0, the input is "\nDEV\n\n\n\ny\n".
    std::vector<std::string> lines(5);
    lines[c.question] = c.typed;
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    // A custom profile brings up the sixth section. Without two more lines the final y would
    // answer its governor question and never reach the confirmation.
    if (c.want == "custom") input += "\n\n";  // both custom confirmations: no
    input += "y\n";

    const Outcome got = gather(input);
    ASSERT_TRUE(got.result.has_value()) << got.result.error().Text();
    EXPECT_EQ((*got.result).*c.field, c.want);
    // The summary shows the stored value and not what was typed: "C" appears as power_saving.
    EXPECT_NE(got.output.find("Power Profile: " + got.result->PowerProfile + "\n"), std::string::npos);
  }
}

TEST(GatherUserPreferencesTest, RequirementLettersAreKeptInTypedOrder) {
  const std::string fan = "Minimize fan noise";
  const std::string throttling = "Prevent thermal throttling";
  const std::string displays = "Optimize for external displays";
  const std::string gaming = "Gaming performance priority";
  const std::string wifi = "Maximum WiFi performance";
  const std::string disk = "Minimize disk wear";
  const std::string wake = "Fast system wake/sleep";
  struct Case {
    std::string_view typed;
    std::vector<std::string> want;
  };
  // Tokens are split at white space, tabs and the no-break space included, and each must be a
  // single letter, so "ac" and "a,c" count for nothing. A letter typed twice is kept twice. An h
  // adds nothing but does not cancel the other letters, and unknown letters are dropped silently.
  const Case cases[] = {
      {"", {}},
      {"h", {}},
      {"H", {}},
      {"e", {wifi}},
      {"A c F", {fan, displays, disk}},
      {"c a", {displays, fan}},
      {"h a", {fan}},
      {"x y z", {}},
      {"a a", {fan, fan}},
      {"ac a,c", {}},
      {"b\td  g", {throttling, gaming, wake}},
      {"g\u00a0f", {wake, disk}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Four times Enter leads to the fifth question; the y after the letters confirms.
    const Outcome got = gather("\n\n\n\n" + std::string(c.typed) + "\ny\n");
    ASSERT_TRUE(got.result.has_value()) << got.result.error().Text();
    EXPECT_EQ(got.result->SpecialRequirements, c.want);
    std::string joined;
    for (const auto& r : c.want) joined += (joined.empty() ? "" : ", ") + r;
    // With nothing chosen the summary leaves the line out altogether instead of showing an empty
    // one.
    if (c.want.empty()) {
      EXPECT_EQ(got.output.find("Special Requirements:"), std::string::npos);
    } else {
      EXPECT_NE(got.output.find("\nSpecial Requirements: " + joined + "\n"), std::string::npos);
    }
  }
}

TEST(GatherUserPreferencesTest, CustomValuesAreStoredAsTypedAndListedInKeyOrder) {
  // Governors: yes, "schedutil", "  ondemand  "; disks: yes, "1", Enter.
  const Outcome got = gather("d\n\n\n\n\ny\nschedutil\n  ondemand  \nYES\n1\n\ny\n");
  ASSERT_TRUE(got.result.has_value()) << got.result.error().Text();
  // The spaces around "ondemand" are gone, and Enter at the last disk question stores 128, the
  // value in the prompt's brackets.
  EXPECT_EQ(got.result->CustomSettings, (types::StringMap{{"cpu_governor_ac", "schedutil"},
                                                          {"cpu_governor_battery", "ondemand"},
                                                          {"disk_apm_ac", "1"},
                                                          {"disk_apm_battery", "128"}}));
  // The prompts stand on one line because answers are not echoed. The line break after the last
  // one is the empty line before the summary.
  EXPECT_NE(got.output.find("Do you want to specify custom disk settings? (y/N): "
                            "Disk APM level on AC (1-255, lower = more aggressive) [254]: "
                            "Disk APM level on battery (1-255, lower = more aggressive) [128]: \n"),
            std::string::npos);
  EXPECT_NE(got.output.find("Performance Mode: adaptive\n"
                            "Custom Settings:\n"
                            "  cpu_governor_ac: schedutil\n"
                            "  cpu_governor_battery: ondemand\n"
                            "  disk_apm_ac: 1\n"
                            "  disk_apm_battery: 128\n"
                            "------------------------------------------------------------\n"),
            std::string::npos);
}

// A custom value the apply would refuse is asked again at once, with the
// reason: a governor the machine does not offer (the prompt lists those it
// does, of the five the apply takes), a disk APM level that is not a whole
// number from 1 to 255.
TEST(GatherUserPreferencesTest, WrongCustomValuesAreAskedAgainWithTheReason) {
  // Of the three governors passed in below, userspace is not one the apply takes, so the prompt
  // leaves it out.
  const std::string governorsScreen = "CPU governor on AC power (performance/powersave) [performance]: ";
  // After the yes to governors, "powersav" and "schedutil" are refused and "powersave" is taken;
  // Enter then takes the battery default. After the yes to disks, four levels are refused, 200 is
  // taken for AC and 255, the upper bound, for battery. The last y confirms.
  const Outcome got = gather("d\n\n\n\n\ny\npowersav\nschedutil\npowersave\n\ny\n300\n0\n-5\n12a\n200\n255\ny\n",
                             {"performance", "powersave", "userspace"});
  ASSERT_TRUE(got.result.has_value()) << got.result.error().Text();
  EXPECT_EQ(got.result->CustomSettings, (types::StringMap{{"cpu_governor_ac", "powersave"},
                                                          {"cpu_governor_battery", "powersave"},
                                                          {"disk_apm_ac", "200"},
                                                          {"disk_apm_battery", "255"}}));
  const std::string notOffered = "is not a CPU governor this machine offers; choose one of performance/powersave.\n";
  // The pieces are searched for as one string, so each reason must be followed at once by the same
  // prompt, and the battery prompt must follow the accepted value.
  EXPECT_NE(got.output.find(governorsScreen + "\"powersav\" " + notOffered + governorsScreen + "\"schedutil\" " +
                            notOffered + governorsScreen + "CPU governor on battery (performance/powersave) [powersave]: "),
            std::string::npos)
      << got.output;
  // Above the range, just below it, negative, and a number with a letter after it. The last must
  // not be read as 12.
  for (const char* level : {"300", "0", "-5", "12a"}) {
    EXPECT_NE(got.output.find(std::string("\"") + level +
                              "\" is not a disk APM level; give a whole number from 1 to 255.\n"),
              std::string::npos)
        << level;
  }
  // Four refusals and the accepted 200 make five prompts.
  EXPECT_EQ(count(got.output, "Disk APM level on AC (1-255, lower = more aggressive) [254]: "), 5u);

  // Governors the machine does not tell of: the five, each taken; a
  // machine offering none of them is asked the five too, and a default it
  // does not offer gives way to its first.
  for (const std::vector<std::string>& machine :
       {std::vector<std::string>{}, std::vector<std::string>{"userspace"}}) {
    // Enter takes the battery default, n skips the disks and y confirms.
    const Outcome five = gather("d\n\n\n\n\ny\nconservative\n\nn\ny\n", machine);
    ASSERT_TRUE(five.result.has_value());
    EXPECT_EQ(five.result->CustomSettings.at("cpu_governor_ac"), "conservative");
    EXPECT_NE(five.output.find("CPU governor on AC power (performance/powersave/ondemand/conservative/schedutil) "
                               "[performance]: "),
              std::string::npos);
  }
  // The AC default, performance, is offered and stays. The battery default, powersave, is not, so
  // schedutil takes its place, being first in the machine's list. The prompt keeps the order of
  // that list.
  const Outcome noPowersave = gather("d\n\n\n\n\ny\n\n\nn\ny\n", {"schedutil", "performance"});
  ASSERT_TRUE(noPowersave.result.has_value());
  EXPECT_EQ(noPowersave.result->CustomSettings.at("cpu_governor_battery"), "schedutil");
  EXPECT_NE(noPowersave.output.find("CPU governor on battery (schedutil/performance) [schedutil]: "), std::string::npos);
}

TEST(GatherUserPreferencesTest, RefusedCustomPairsStoreNothing) {
  struct Case {
    std::string_view name;
    std::string_view input;
    types::StringMap want;
  };
  // In the first case d and four times Enter lead to the sixth section, where Enter and "no"
  // refuse both pairs. The second shows that the pairs are independent: refusing the governors
  // still leaves the disks to be asked.
  const Case cases[] = {
      {"both refused", "d\n\n\n\n\n\nno\ny\n", {}},
      {"disks only", "d\n\n\n\n\nn\ny\n1\n2\ny\n", {{"disk_apm_ac", "1"}, {"disk_apm_battery", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = gather(c.input);
    ASSERT_TRUE(got.result.has_value()) << got.result.error().Text();
    EXPECT_EQ(got.result->CustomSettings, c.want);
    EXPECT_EQ(count(got.output, "\n6. Custom Settings\n"), 1u);
    // Only the summary writes these words with a colon. The heading of the sixth section has none,
    // so it is not counted here.
    EXPECT_EQ(count(got.output, "Custom Settings:\n"), c.want.empty() ? 0u : 1u);
  }
}

// A default taken with Enter is the default's text, noted as taken; a typed
// value is not, even when it is the default's own text.
TEST(GatherUserPreferencesTest, DefaultsTakenWithEnterAreNoted) {
  // Enter takes the AC governor, while "powersave" is typed although it is the battery default.
  // Likewise 200 is typed for the disk on AC and Enter taken on battery.
  const Outcome got = gather("d\n\n\n\n\ny\n\npowersave\ny\n200\n\ny\n");
  ASSERT_TRUE(got.result.has_value()) << got.result.error().Text();
  EXPECT_EQ(got.result->CustomSettings.at("cpu_governor_ac"), "performance");
  // One setting of each pair is noted, and battery's "powersave" is not among them. The set tells
  // where a value came from, which the text alone cannot.
  EXPECT_EQ(got.result->DefaultedSettings, (std::set<std::string>{"cpu_governor_ac", "disk_apm_battery"}));
}

TEST(GatherUserPreferencesTest, SecondPassReturnsOnlyItsOwnAnswers) {
  // First pass: custom with governors and two requirements, refused.
  // Second pass: performance, office, longevity, efficient, letter f.
  const Outcome got = gather("d\nc\nb\nmax\ne b\ny\nschedutil\n\n\nn\nb\nf\nc\nc\nf\ny\n");
  ASSERT_TRUE(got.result.has_value()) << got.result.error().Text();
  // Fields not set here stay as they are built, so a requirement or a custom setting left over
  // from the first pass would break the comparison.
  UserPreferences want;
  want.PowerProfile = "performance";
  want.UseCase = "office";
  want.BatteryPriority = "longevity";
  want.PerformanceMode = "efficient";
  want.SpecialRequirements = {"Minimize disk wear"};
  EXPECT_EQ(*got.result, want);
  EXPECT_EQ(count(got.output, header), 2u);
  EXPECT_EQ(count(got.output, "Are these preferences correct? (y/N): Let's try again...\n"), 1u);
  // The second pass chose performance, so the sixth section must have been shown in the first pass
  // only.
  EXPECT_EQ(count(got.output, "6. Custom Settings"), 1u);
}

// Caps the size of files this process writes for the scope. A questionnaire
// that kept asking after input has ended would otherwise grow its captured
// output without bound; with the cap the kernel stops the test program with
// SIGXFSZ instead.
class OutputCap {
 public:
  // Lowers the soft limit only and leaves the hard one alone, so the old value can be set again
  // without privileges.
  explicit OutputCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit capped = old_;
    // A soft limit above the hard one would be rejected by setrlimit and no cap would apply, hence
    // the smaller of the two.
    capped.rlim_cur = std::min(bytes, old_.rlim_max);
    ::setrlimit(RLIMIT_FSIZE, &capped);
  }
  // The limit belongs to the whole process, so it has to be put back before other tests write
  // files.
  ~OutputCap() { ::setrlimit(RLIMIT_FSIZE, &old_); }
  // A copy would put the old limit back when it goes, lifting the cap while the original is still
  // in scope.
  OutputCap(const OutputCap&) = delete;
  OutputCap& operator=(const OutputCap&) = delete;

 private:
  rlimit old_{};
};

TEST(GatherUserPreferencesTest, EndedInputEndsWithAnError) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::size_t passes;
  };
  // The passes are one more than the refusals typed. In the last case five times Enter and n end
  // the first pass, b with four times Enter and "no" end the second, and the third finds no input
  // left.
  const Case cases[] = {
      {"no input at all", "", 1},
      {"input ends within the questions", "d\nc\n", 1},
      {"input ends at the confirmation", "\n\n\n\n\n", 1},
      {"refused, then input ends", "\n\n\n\n\nn\n", 2},
      {"refused twice, then input ends", "\n\n\n\n\nn\nb\n\n\n\n\nno\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda limits the cap to the questionnaire itself; it is lifted again before the checks
    // below run.
    const Outcome got = [&] {
      OutputCap cap(1 << 20);
      return gather(c.input);
    }();
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error().Text(), "input ended before the preferences were confirmed");
    EXPECT_EQ(count(got.output, header), c.passes);
    // Ended input at the confirmation is not taken for a refusal, which would start another pass,
    // so the words appear once less than the heading.
    EXPECT_EQ(count(got.output, "Let's try again..."), c.passes - 1);
    // The questions without input are still written out, up to the confirmation. Only there does
    // the end of input become an error, even when it came as early as the third question.
    EXPECT_TRUE(got.output.ends_with("------------------------------------------------------------\n"
                                     "Are these preferences correct? (y/N): "));
  }
}

TEST(GatherUserPreferencesTest, ConfirmationOnTheLastUnterminatedLineCounts) {
  // Here the input ends right after "yes", without a line break. What was read before the end must
  // still count as an answer and not as ended input.
  const Outcome got = gather("c\n\n\n\n\nyes");
  ASSERT_TRUE(got.result.has_value()) << got.result.error().Text();
  UserPreferences want = defaults();
  want.PowerProfile = "power_saving";
  EXPECT_EQ(*got.result, want);
}

}  // namespace
}  // namespace kelvora::config
