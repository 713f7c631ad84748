// The restore command and the run lock through the real binary: a restore
// after two runs puts the older file back byte for byte, having kept the
// current one; without backups it changes nothing; two runs at once never
// both write the TLP file.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "support/e2e/harness.h"
#include "support/e2e/screens.h"

namespace kelvora::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Restore = EndToEnd;

std::unique_ptr<Session> startRestore(const Sandbox& sandbox, const Programs& programs, const std::string& input) {
  return std::make_unique<Session>(sandbox, std::vector<std::string>{programs.kelvora, "--restore"},
                                   Session::Mode::Pipes, input, true);
}

// Every answer of a run except the review's.
std::string answersUpToReview() {
  Answers answers;
  std::string text = answers.Text();
  return text.substr(0, text.size() - (answers.review.size() + 1));
}

TEST_F(Restore, AfterTwoRunsTheOlderFileComesBackByteForByte) {
  StartService("good");
  RunResult first = Run(Answers{});
  ASSERT_TRUE(first.exit.Success()) << first.exit.Describe() << "\n" << first.out;
  const std::optional<std::string> afterFirst = EtcFile("tlp.conf");
  // Another configuration, so that the second run has something to change;
  // the first run's settings that it does not set are kept.
  StartService("x-values");
  Answers keeping;
  keeping.review = "y\ny";
  RunResult second = Run(keeping);
  ASSERT_TRUE(second.exit.Success()) << second.exit.Describe() << "\n" << second.out;
  const std::optional<std::string> afterSecond = EtcFile("tlp.conf");
  ASSERT_TRUE(afterFirst && afterSecond);

  // Two backups: the fixture's own file (the older) and the first run's.
  std::vector<std::string> backups = TLPEntries();
  backups.erase(std::remove(backups.begin(), backups.end(), "tlp.conf"), backups.end());
  ASSERT_EQ(backups.size(), 2u) << ::testing::PrintToString(backups);
  std::string olderName, newerName;
  for (const std::string& name : backups) {
    (EtcFile(name) == std::string(InitialTLPConf) ? olderName : newerName) = name;
  }
  ASSERT_FALSE(olderName.empty());
  ASSERT_EQ(EtcFile(newerName), afterFirst);

  machine_->ClearCalls();
  auto session = startRestore(*sandbox_, programs_, "2\ny\n");
  RunResult r = Finish(*session);
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_EQ(r.err, "");

  // The list, newest first, then the older one's changes against the file.
  const std::string out = r.out;
  auto at = [&out](const std::string& text) { return out.find(text); };
  ASSERT_NE(at("\nBackups of /etc/tlp.conf, newest first:\n  1. " + newerName + "  "), std::string::npos) << out;
  EXPECT_NE(at("\n  2. " + olderName + "  "), std::string::npos) << out;
  EXPECT_NE(at("  3 settings\n\nWhich backup do you want to restore? [1]: "), std::string::npos) << out;
  EXPECT_NE(at("\nRestoring " + olderName + " ("), std::string::npos) << out;
  EXPECT_NE(at("\nEvery setting whose value TLP will use changes:\n"), std::string::npos) << out;
  EXPECT_NE(at("\nDo you want to restore this backup? (y/N): "), std::string::npos) << out;
  EXPECT_NE(at("\n\u2713 /etc/tlp.conf holds the content of " + olderName + " again.\n"), std::string::npos) << out;

  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
  // The second run's file was kept first, as a backup of its own.
  std::vector<std::string> now = TLPEntries();
  ASSERT_EQ(now.size(), 4u) << ::testing::PrintToString(now);
  std::string made;
  for (const std::string& name : now) {
    if (name != "tlp.conf" && name != olderName && name != newerName) made = name;
  }
  EXPECT_EQ(EtcFile(made), afterSecond);
  EXPECT_NE(at("The previous configuration is saved in /etc/" + made + ".\n"), std::string::npos) << out;
  EXPECT_EQ(EtcFile(olderName), std::string(InitialTLPConf));
  EXPECT_THAT(machine_->Calls(), ElementsAre("tlp --version", "tlp start", "tlp-stat -c"));
  const std::regex backedUp(R"(level=INFO msg="Backed up existing configuration" component=tlp backup=/etc/)" + made);
  EXPECT_TRUE(std::regex_search(out, backedUp)) << out;
}

TEST_F(Restore, WithoutBackupsItEndsWithStatus1AndTouchesNothing) {
  auto etc = sandbox_->ListDir("/etc");
  ASSERT_TRUE(etc);
  auto session = startRestore(*sandbox_, programs_, "y\ny\n");
  RunResult r = Finish(*session);
  ASSERT_TRUE(r.exit.exited) << r.exit.Describe();
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(FailureText(r.out), "no backups of /etc/tlp.conf to restore");
  EXPECT_EQ(sandbox_->ListDir("/etc"), etc);
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
  EXPECT_THAT(machine_->Calls(), ElementsAre("tlp --version"));  // nothing started
}

TEST_F(Restore, TwoRunsAtOnceNeverBothWriteAndAKilledRunLeavesNoLock) {
  StartService("good");
  auto first = Start(Session::Mode::Pipes, answersUpToReview());
  ASSERT_TRUE(first->WaitFor("Do you want to apply this configuration? (y/N): ")) << first->Output();

  // Meanwhile a second run, and a restore, end at once.
  RunResult second = Run(Answers{});
  ASSERT_TRUE(second.exit.exited) << second.exit.Describe();
  EXPECT_EQ(second.exit.code, 1);
  EXPECT_EQ(FailureText(second.out), "another Kelvora run is in progress");
  EXPECT_EQ(second.out.find("USER PREFERENCES CONFIGURATION"), std::string::npos);  // no question was asked
  auto restore = startRestore(*sandbox_, programs_, "\ny\n");
  RunResult restored = Finish(*restore);
  EXPECT_EQ(restored.exit.code, 1);
  EXPECT_EQ(FailureText(restored.out), "another Kelvora run is in progress");
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));

  first->Write("y\n");
  RunResult a = Finish(*first);
  ASSERT_TRUE(a.exit.Success()) << a.exit.Describe() << "\n" << a.out;
  auto written = EtcFile("tlp.conf");
  ASSERT_TRUE(written);
  ExpectWrittenFile(*written, GoodConfiguration());
  EXPECT_EQ(TLPEntries().size(), 2u);  // the file and the first run's one backup

  // A run killed while it holds the lock leaves nothing that blocks the next.
  auto killed = Start(Session::Mode::Pipes, answersUpToReview());
  ASSERT_TRUE(killed->WaitFor("Do you want to apply this configuration? (y/N): ")) << killed->Output();
  killed->Signal(SIGKILL);
  Exit gone = killed->Wait();
  ASSERT_FALSE(gone.exited);
  RunResult after = Run(Answers{});
  EXPECT_TRUE(after.exit.Success()) << after.exit.Describe() << "\n" << after.out;
}

}  // namespace
}  // namespace kelvora::e2e
