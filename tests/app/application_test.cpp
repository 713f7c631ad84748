// The driver's order of steps, run in this process against a fixture root:
// the fixture laptop's /etc, /proc and /sys, stand-in TLP commands alone on
// PATH and the stand-in AI service on loopback (a custom service, so that its
// address can be given). The end-to-end tests run the same through the real
// binary in namespaces; these show which step comes after which, and that a
// failed or declined step leaves the ones after it undone.
#include "app/application.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/run_lock.h"
#include "support/ai_service/stand_in_service.h"
#include "support/laptop.h"
#include "support/test_support.h"
#include "tlp/tlp_test_util.h"
#include "utils/console.h"
#include "utils/context.h"
#include "utils/log_format.h"
#include "utils/logger.h"

namespace kelvora::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using kelvora::testing::ReadFileOrEmpty;
using kelvora::testing::ScopedEnv;
using kelvora::testing::StandInService;
using tlp::testutil::DirNames;
using tlp::testutil::StandIns;

// The hand-kept file before the run: one setting, which the new
// configuration sets too, so no keep question is asked.
const std::string currentFile = "# set by hand\nCPU_SCALING_GOVERNOR_ON_AC=powersave\n";

// Headings of the screen, one per step, in the order the steps come.
const std::vector<std::string> stepHeadings = {
    "Kelvora v",                  // welcome
    "USER PREFERENCES",           // the questions
    "AI SERVICE CONFIGURATION",   // the service and its key
    "Do you want to apply this configuration?",  // the review
    "successfully applied",       // the end
};

// The index in `screen` of each heading, npos for those missing.
std::vector<std::size_t> headingPositions(const std::string& screen) {
  std::vector<std::size_t> at;
  for (const std::string& h : stepHeadings) at.push_back(screen.find(h));
  return at;
}

// One run: the laptop below a fresh root with /etc/tlp.conf and /run, TLP
// 1.10 as stand-ins that record their calls, and the service's "good"
// scenario. Each test changes what it needs before Run().
class Session {
 public:
  Session() {
    kelvora::testing::WriteLaptop(root_);
    root_.MakeDir("run");
    root_.WriteFile("etc/tlp.conf", currentFile);
    bin_.Add("tlp", "[ \"$1\" = --version ] && echo 'TLP version 1.10.2'\nexit 0");
    // tlp-stat -c as TLP prints what it reads from the TLP file.
    bin_.Add("tlp-stat", kelvora::testing::TLPStatConfiguredSettings(root_.Root()));
    auto handler = kelvora::testing::ScenarioHandler("good");
    auto service = StandInService::Start({}, *handler);
    if (!service) ADD_FAILURE() << service.error().Text();
    else service_ = std::move(*service);
  }

  // The answers of a whole run up to the approval `review`, by default after
  // the current file's own governor, which the new configuration sets
  // otherwise, is not kept.
  std::string Answers(std::string_view review = "n\ny") const {
    return "\n\n\n\n\ny\n4\n" + service_->URL("/v1/chat/completions") + "\ntest-model\nsk-app-test\n" +
           std::string(review) + "\n";
  }

  utils::Status Go(std::string_view input, RunSettings settings = {}) {
    kelvora::testing::ScriptedInput in(input);
    utils::Console console(in.Fd(), screen_.Fd());
    Application application(ctx_, utils::NewLoggerWithOutput(log_.Fd()), console, std::move(settings),
                            root_.Root());
    return application.Run();
  }

  std::string Screen() const { return screen_.Text(); }
  std::string Log() const { return log_.Text(); }
  std::vector<std::string> Calls() const { return bin_.Calls(); }
  std::size_t Requests() const { return service_->Requests().size(); }
  std::string LastPrompt() const {
    auto requests = service_->Requests();
    return requests.empty() ? "" : requests.back().Prompt();
  }
  std::string TLPFile() const { return ReadFileOrEmpty(root_.Path("etc/tlp.conf")); }
  std::vector<std::string> EtcNames() const { return DirNames(root_.Path("etc")); }
  const kelvora::testing::TempDir& Root() const { return root_; }
  StandIns& Bin() { return bin_; }

 private:
  ScopedEnv key_{"KELVORA_API_KEY", std::nullopt};
  StandIns bin_;
  kelvora::testing::TempDir root_;
  std::unique_ptr<StandInService> service_;
  kelvora::testing::CapturedOutput screen_;
  kelvora::testing::CapturedOutput log_;
  utils::Context ctx_;
};

TEST(ApplicationTest, AWholeRunTakesItsStepsInOrder) {
  Session run;
  const std::vector<std::string> etcBefore = run.EtcNames();
  utils::Status result = run.Go(run.Answers());
  ASSERT_TRUE(result.has_value()) << result.error().Text() << "\n" << run.Screen();

  // Every step's screen, each after the one before.
  const std::vector<std::size_t> at = headingPositions(run.Screen());
  EXPECT_THAT(at, Not(::testing::Contains(std::string::npos))) << run.Screen();
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << run.Screen();
  // The release first, TLP told only once the file is in place, then asked
  // what it uses.
  EXPECT_THAT(run.Calls(), ElementsAre("tlp --version", "tlp start", "tlp-stat -c"));
  EXPECT_EQ(run.Requests(), 2u);  // the connection test, then the configuration
  // The machine and the TLP file are those below the root.
  EXPECT_THAT(run.LastPrompt(), HasSubstr("Disks: NVMe SSD, MMC SSD\n"));
  EXPECT_THAT(run.Screen(), HasSubstr("CPU_SCALING_GOVERNOR_ON_AC: powersave \u2192 performance"));
  // The file below the root replaced, the old one kept beside it.
  EXPECT_THAT(run.TLPFile(), HasSubstr("CPU_SCALING_GOVERNOR_ON_AC="));
  EXPECT_EQ(run.EtcNames().size(), etcBefore.size() + 1);
  EXPECT_THAT(run.Screen(), HasSubstr("TLP now uses all "));
  EXPECT_THAT(run.Screen(), HasSubstr("To undo: kelvora --restore " + run.Root().Path("etc/tlp.conf.backup.")));
}

// A machine whose TLP uses its defaults alone, which hold what the
// configuration sets: nothing to change, and TLP's report of its defaults is
// what it uses.
TEST(ApplicationTest, DefaultsThatHoldTheConfigurationLeaveNothingToChange) {
  Session run;
  utils::Status first = run.Go(run.Answers());
  ASSERT_TRUE(first.has_value()) << first.error().Text() << "\n" << run.Screen();
  std::filesystem::create_directories(run.Root().Path("usr/share/tlp"));
  std::filesystem::rename(run.Root().Path("etc/tlp.conf"), run.Root().Path("usr/share/tlp/defaults.conf"));
  const std::vector<std::string> etcBefore = run.EtcNames();

  utils::Status again = run.Go(run.Answers("y"));
  ASSERT_TRUE(again.has_value()) << again.error().Text() << "\n" << run.Screen();
  EXPECT_THAT(run.Screen(), HasSubstr("\nNothing to change: TLP already uses these settings.\n"));
  EXPECT_EQ(run.EtcNames(), etcBefore);
  EXPECT_EQ(run.Calls().back(), "tlp-stat -c");
  EXPECT_THAT(run.Log(), Not(HasSubstr("Could not check which settings TLP uses")));
}

// A failed or declined step ends the run with its context phrase; no step
// after it runs.
TEST(ApplicationTest, AStepThatFailsEndsTheRunThere) {
  struct Case {
    const char* name;
    std::function<void(Session&)> prepare;
    bool lockHeld;  // by another run
    std::function<std::string(const Session&)> input;
    std::string error;
    std::size_t stepsShown;  // how many of stepHeadings the screen reaches
    std::size_t requests;
    std::vector<std::string> calls;
  };
  const auto answers = [](const Session& r) { return r.Answers(); };
  const Case cases[] = {
      {"no distribution to detect",
       [](Session& r) { std::filesystem::remove(r.Root().Path("etc/os-release")); }, false, answers,
       "failed to detect system: ", 1, 0, {}},
      {"another run holds the lock", nullptr, true, answers, "another Kelvora run is in progress", 1, 0, {}},
      {"TLP missing and its installation declined",
       [](Session& r) { std::filesystem::remove(r.Bin().Dir().Path("bin/tlp")); }, false,
       [](const Session& r) { return "n\n" + r.Answers(); },
       "failed to handle TLP installation: TLP installation is required to proceed", 1, 0, {}},
      {"no such provider", nullptr, false, [](const Session&) { return std::string("\n\n\n\n\ny\n7\n"); },
       "failed to configure AI client: invalid provider selection", 3, 0, {"tlp --version"}},
      {"the review declined", nullptr, false, [](const Session& r) { return r.Answers("n\nn"); },
       "failed to present configuration: configuration rejected by user", 4, 2, {"tlp --version"}},
      {"TLP does not take the file",
       [](Session& r) { r.Bin().Add("tlp", "[ \"$1\" = --version ] && echo 'TLP version 1.10.2' && exit 0\nexit 1"); },
       false, answers,
       "failed to apply configuration: TLP did not apply the new configuration: exit status 1", 4, 2,
       {"tlp --version", "tlp start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session run;
    if (c.prepare) c.prepare(run);
    std::optional<utils::FileLock> held;
    if (c.lockHeld) {
      auto lock = TakeRunLock(run.Root().Root());
      ASSERT_TRUE(lock.has_value()) << lock.error().Text();
      held.emplace(std::move(*lock));
    }
    const std::string before = run.TLPFile();
    utils::Status result = run.Go(c.input(run));
    ASSERT_FALSE(result.has_value()) << run.Screen();
    EXPECT_THAT(result.error().Text(), HasSubstr(c.error));
    const std::vector<std::size_t> at = headingPositions(run.Screen());
    const std::size_t reached = static_cast<std::size_t>(
        std::find(at.begin(), at.end(), std::string::npos) - at.begin());
    EXPECT_EQ(reached, c.stepsShown) << run.Screen();
    EXPECT_EQ(run.Requests(), c.requests);
    EXPECT_EQ(run.Calls(), c.calls);
    // Only an apply that got as far as `tlp start` has replaced the file.
    if (c.calls.size() < 2) {
      EXPECT_EQ(run.TLPFile(), before);
    }
  }
}

TEST(ApplicationTest, ADryRunChangesNothingAndTakesNoLock) {
  Session run;
  const std::vector<std::string> etcBefore = run.EtcNames();
  // A lock held elsewhere does not stop a dry run.
  auto lock = TakeRunLock(run.Root().Root());
  ASSERT_TRUE(lock.has_value()) << lock.error().Text();
  RunSettings dryRun;
  dryRun.DryRun = true;
  utils::Status result = run.Go(run.Answers(""), dryRun);
  ASSERT_TRUE(result.has_value()) << result.error().Text() << "\n" << run.Screen();
  EXPECT_THAT(run.Screen(), HasSubstr("A run with these answers would write /etc/tlp.conf so:"));
  EXPECT_THAT(run.Calls(), ElementsAre("tlp --version"));
  EXPECT_EQ(run.TLPFile(), currentFile);
  EXPECT_EQ(run.EtcNames(), etcBefore);
}

}  // namespace
}  // namespace kelvora::app
