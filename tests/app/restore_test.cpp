#include "app/restore.h"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/run_lock.h"
#include "support/test_support.h"
#include "tlp/config_file.h"
#include "tlp/tlp_test_util.h"
#include "utils/console.h"
#include "utils/context.h"
#include "utils/fd.h"
#include "utils/files.h"
#include "utils/log_format.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace kelvora::app {
namespace {

using ::testing::Each;
using ::testing::Eq;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using kelvora::testing::ReadWholeFile;
using tlp::testutil::DirNames;
using tlp::testutil::StandIns;

// The number at the end is a time in epoch seconds. It gives both the date shown in the list and
// the order, so this name sorts after the one ending in 500.
const std::string olderName = "tlp.conf.backup.1700000000";
const std::string newerName = "tlp.conf.backup.1700000500";
// Against newer this gives one setting of each kind: the governor changes,
// START_CHARGE_THRESH_BAT0 is dropped and STOP_CHARGE_THRESH_BAT0 is added. TLP_ENABLE=1 is in
// both, so it must not appear among the changes.
const std::string current =
    "# set by hand\nTLP_ENABLE=1\nCPU_SCALING_GOVERNOR_ON_AC=performance\nSTART_CHARGE_THRESH_BAT0=75\n";
// Comments do not count as settings, so the list shows "1 setting" here, in the singular.
const std::string older = "# the oldest\nTLP_ENABLE=1\n";
// The empty line is there to show that a restore copies bytes and does not rewrite the settings it
// parsed.
const std::string newer = "TLP_ENABLE=1\nCPU_SCALING_GOVERNOR_ON_AC=powersave\n\nSTOP_CHARGE_THRESH_BAT0=80\n";

// Formats in local time, so the expected screens hold in whatever time zone the tests run.
std::string date(long long seconds) {
  return tlp::FormatLocalTime(types::TimePoint(std::chrono::seconds(seconds)));
}

struct Outcome {
  utils::Status result;
  std::string screen;
};

// A root with run/ and the TLP file's directory: by default /etc/tlp.conf
// with two backups beside it.
class Tree {
 public:
  explicit Tree(bool backups = true) {
    // The run lock is the file run/kelvora.lock, and taking it fails when the directory does not
    // exist.
    root_.MakeDir("run");
    root_.WriteFile("etc/tlp.conf", current);
    if (backups) {
      root_.WriteFile("etc/" + olderName, older);
      root_.WriteFile("etc/" + newerName, newer);
    }
  }

  const kelvora::testing::TempDir& Dir() const { return root_; }
  std::string Etc(const std::string& name) const { return root_.Path("etc/" + name); }
  std::vector<std::string> EtcNames() const { return DirNames(root_.Path("etc")); }

  // Input and screen are new for each call, so the Outcome holds the text of that call alone,
  // while the files stay as the previous call left them. Without a backup the first line of input
  // answers the list; with one, the input starts at the approval.
  Outcome Restore(std::string_view input, const std::optional<std::string>& backup = std::nullopt) {
    kelvora::testing::ScriptedInput in(input);
    kelvora::testing::CapturedOutput out;
    utils::Console console(in.Fd(), out.Fd());
    utils::Status result = RestoreBackup(ctx_, logger_, console, backup, root_.Root());
    return {result, out.Text()};
  }

  // The backup the restore made of the file it replaced.
  std::string MadeBackup() const {
    // The name ends in a time the test cannot know, so it is found by elimination: whatever is in
    // etc besides the three names the tree started with. A test that puts further files there
    // cannot use this, as they would be counted too.
    std::vector<std::string> made;
    for (const std::string& name : EtcNames()) {
      if (name != "tlp.conf" && name != olderName && name != newerName) made.push_back(name);
    }
    EXPECT_EQ(made.size(), 1u) << ::testing::PrintToString(made);
    // EXPECT_EQ lets the test go on after a failure, so an empty list must not be indexed.
    return made.empty() ? "" : made[0];
  }

 private:
  kelvora::testing::TempDir root_;
  kelvora::testing::CapturedOutput log_;
  utils::Logger logger_ = utils::NewLoggerWithOutput(log_.Fd());
  utils::Context ctx_;
};

TEST(RestoreTest, TheListNewestFirstThenTheChangesThenTheApproval) {
  StandIns bin;
  bin.Add("tlp");
  Tree tree;
  // The empty line takes the [1] in the prompt, which is the newest backup, and y approves it.
  Outcome o = tree.Restore("\ny\n");
  ASSERT_TRUE(o.result.has_value()) << o.result.error().Text();

  const std::string made = tree.MadeBackup();
  ASSERT_THAT(made, MatchesRegex(R"(tlp\.conf\.backup\.[0-9]+)"));
  const std::string conf = tree.Etc("tlp.conf");
  // Scripted input is not echoed, so the text after each prompt follows it directly, without the
  // line break a user would have typed.
  EXPECT_EQ(o.screen, "\nBackups of " + conf + ", newest first:\n" +
                          "  1. " + newerName + "  " + date(1700000500) + "  3 settings\n" +
                          "  2. " + olderName + "  " + date(1700000000) + "  1 setting\n" +
                          "\nWhich backup do you want to restore? [1]: " +
                          "\nRestoring " + newerName + " (" + date(1700000500) + ", 3 settings) over " + conf +
                          ".\n" +
                          "\nEvery setting whose value TLP will use changes:\n" +
                          "  CPU_SCALING_GOVERNOR_ON_AC: performance \u2192 powersave\n" +
                          "  START_CHARGE_THRESH_BAT0: 75 \u2192 (dropped)\n" +
                          "  STOP_CHARGE_THRESH_BAT0: (not set) \u2192 80\n" +
                          "\nDo you want to restore this backup? (y/N): " +
                          "\n\u2713 " + conf + " holds the content of " + newerName + " again.\n" +
                          "The previous configuration is saved in " + tree.Etc(made) + ".\n" +
                          "To undo: kelvora --restore " + tree.Etc(made) + "\n" +
                          "     or: cp " + tree.Etc(made) + " " + conf + " && tlp start\n");

  // The backup's bytes, comments and empty lines too; the replaced file kept
  // the way an apply keeps it; TLP told.
  EXPECT_EQ(ReadWholeFile(conf), newer);
  // The undo lines on the screen name this file, so it must hold exactly what was replaced.
  EXPECT_EQ(ReadWholeFile(tree.Etc(made)), current);
  EXPECT_EQ(ReadWholeFile(tree.Etc(newerName)), newer);
  EXPECT_THAT(bin.Calls(), ElementsAre("tlp --version", "tlp start"));
}

TEST(RestoreTest, ABackupChosenByNumberByNameOrOnTheCommandLine) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> backup;
    std::string restored;
  };
  // The list is newest first, so 2 is the older of the two backups. The last two cases give the
  // backup as an argument and need one answer only, the approval. The path in the last case is
  // written as seen from inside the root, without the temporary directory in front.
  const Case cases[] = {
      {"Enter takes the newest", "\nYES\n", std::nullopt, newer},
      {"by number", "2\ny\n", std::nullopt, older},
      {"by name", olderName + "\ny\n", std::nullopt, older},
      {"given by name", "y\n", olderName, older},
      {"given by the path beside the file", "y\n", "/etc/" + olderName, older},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A restore replaces the file and adds a backup, so each case needs its own tree and its own
    // record of calls.
    StandIns bin;
    bin.Add("tlp");
    Tree tree;
    Outcome o = tree.Restore(c.input, c.backup);
    ASSERT_TRUE(o.result.has_value()) << o.result.error().Text();
    EXPECT_EQ(ReadWholeFile(tree.Etc("tlp.conf")), c.restored);
    EXPECT_EQ(ReadWholeFile(tree.Etc(tree.MadeBackup())), current);
    EXPECT_THAT(bin.Calls(), ElementsAre("tlp --version", "tlp start"));
    // Given on the command line, the backup is not asked for.
    EXPECT_EQ(o.screen.find("Which backup") == std::string::npos, c.backup.has_value()) << o.screen;
  }
}

TEST(RestoreTest, NothingChangesWithoutABackupItsApprovalOrTheLock) {
  struct Case {
    const char* name;
    bool backups;
    std::string input;
    std::optional<std::string> backup;
    std::string error;  // "%c" stands for the TLP file's path
  };
  // The refused names include one that really leads to a backup, through "..": a path is compared
  // as written and not resolved first. Enter at the approval means no, and so does input that has
  // ended.
  const Case cases[] = {
      {"no backups", false, "y\ny\n", std::nullopt, "no backups of %c to restore"},
      {"a name that is no backup", true, "y\n", "tlp.conf.backup.1", "no backup of %c is named 'tlp.conf.backup.1'"},
      {"the TLP file itself", true, "y\n", "tlp.conf", "no backup of %c is named 'tlp.conf'"},
      {"a path elsewhere", true, "y\n", "/tmp/" + olderName, "no backup of %c is named '/tmp/" + olderName + "'"},
      {"a path through ..", true, "y\n", "/etc/../etc/" + olderName,
       "no backup of %c is named '/etc/../etc/" + olderName + "'"},
      {"a choice beyond the list", true, "3\ny\n", std::nullopt, "invalid choice: '3'"},
      {"declined", true, "\nn\n", std::nullopt, "restore rejected by user"},
      {"declined on the command line", true, "\n", olderName, "restore rejected by user"},
      {"input ended before the approval", true, "", std::nullopt, "restore rejected by user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns bin;
    bin.Add("tlp");
    Tree tree(c.backups);
    // Comparing the names before and after also shows that a refused restore leaves no backup of
    // its own behind.
    const std::vector<std::string> before = tree.EtcNames();
    Outcome o = tree.Restore(c.input, c.backup);
    ASSERT_FALSE(o.result.has_value());
    std::string error = c.error;
    // The temporary root is known only once the tree exists, so the table carries a placeholder
    // for the path.
    utils::ReplaceAll(error, "%c", tree.Etc("tlp.conf"));
    EXPECT_EQ(o.result.error().Text(), error);
    EXPECT_EQ(tree.EtcNames(), before);
    EXPECT_EQ(ReadWholeFile(tree.Etc("tlp.conf")), current);
    // Each also accepts an empty list, so a case may end before the release is asked for; a "tlp
    // start" would fail it.
    EXPECT_THAT(bin.Calls(), Each(Eq("tlp --version")));  // the release, and nothing started
  }

  // While a run holds the lock, not even the list is shown.
  StandIns bin;
  bin.Add("tlp");
  Tree tree;
  // The lock stays held until the test ends, and it is taken on the same root the restore uses.
  auto lock = TakeRunLock(tree.Dir().Root());
  ASSERT_TRUE(lock.has_value()) << lock.error().Text();
  Outcome o = tree.Restore("\ny\n");
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error().Text(), "another Kelvora run is in progress");
  EXPECT_EQ(o.screen, "");
  EXPECT_EQ(ReadWholeFile(tree.Etc("tlp.conf")), current);
  // Not even the release was asked for, so the lock comes before the first call to tlp.
  EXPECT_THAT(bin.Calls(), IsEmpty());
}

TEST(RestoreTest, AFailingTLPStartIsReportedInTLPsWords) {
  StandIns bin;
  // The message goes to stderr and the status is 3; both must reach the user, the status in the
  // error and the message on the screen.
  bin.Add("tlp", "echo 'Error: unknown parameter FOO' >&2; exit 3");
  Tree tree;
  Outcome o = tree.Restore("y\n", olderName);
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error().Text(),
            "failed to restore backup: TLP did not apply the restored configuration: exit status 3");
  const std::string made = tree.Etc(tree.MadeBackup());
  EXPECT_TRUE(o.screen.ends_with("\n\u2717 The new configuration is in place in " + tree.Etc("tlp.conf") +
                                 ", but TLP did not apply it.\n"
                                 "tlp start failed: exit status 3\n"
                                 "TLP said:\n"
                                 "  Error: unknown parameter FOO\n"
                                 "The previous configuration is saved in " + made + ".\n" +
                                 "To undo: kelvora --restore " + made + "\n" +
                                 "     or: cp " + made + " " + tree.Etc("tlp.conf") + " && tlp start\n"))
      << o.screen;
  // A failed start does not roll the file back. The restored content stays in place, and the way
  // back is the undo the screen prints.
  EXPECT_EQ(ReadWholeFile(tree.Etc("tlp.conf")), older);
  EXPECT_EQ(ReadWholeFile(made), current);
}

// The backups of both files are listed, whatever the files are now, and each
// goes back to its own file: the undo a run printed works after /etc/tlp.conf
// is gone.
TEST(RestoreTest, BackupsOfBothFilesEachToItsOwnFile) {
  StandIns bin;
  bin.Add("tlp");
  Tree tree;
  // Only the file goes; its two backups stay and must still be listed.
  ASSERT_EQ(::unlink(tree.Etc("tlp.conf").c_str()), 0);
  tree.Dir().WriteFile("etc/default/tlp", "TLP_ENABLE=0\n");
  // The time lies between those of the other two backups, so this one becomes number 2 in the
  // merged list.
  tree.Dir().WriteFile("etc/default/tlp.backup.1700000100", "TLP_ENABLE=1\n");

  Outcome o = tree.Restore("2\ny\n");
  ASSERT_TRUE(o.result.has_value()) << o.result.error().Text();
  // Names are padded to the longest, 26 characters, with two spaces before the date. The middle
  // name has 21 characters, hence its seven spaces.
  EXPECT_TRUE(o.screen.starts_with("\nBackups of " + tree.Etc("tlp.conf") + " and " + tree.Etc("default/tlp") +
                                   ", newest first:\n" + "  1. " + newerName + "  " + date(1700000500) +
                                   "  3 settings\n" + "  2. tlp.backup.1700000100       " + date(1700000100) +
                                   "  1 setting\n" + "  3. " + olderName + "  " + date(1700000000) + "  1 setting\n"))
      << o.screen;
  EXPECT_EQ(ReadWholeFile(tree.Etc("default/tlp")), "TLP_ENABLE=1\n");
  // Restoring one file must not bring the other back.
  EXPECT_EQ(::access(tree.Etc("tlp.conf").c_str(), F_OK), -1);

  // The printed undo of a run that wrote /etc/tlp.conf, now gone.
  o = tree.Restore("y\n", "/etc/" + newerName);
  ASSERT_TRUE(o.result.has_value()) << o.result.error().Text();
  // The target did not exist, so the restore had to create it.
  EXPECT_EQ(ReadWholeFile(tree.Etc("tlp.conf")), newer);
  EXPECT_EQ(ReadWholeFile(tree.Etc("default/tlp")), "TLP_ENABLE=1\n");
}

// What is installed is the file that was listed, read once: a backup swapped
// while the choice is asked (for a link to a secret, or for another file) is
// refused, and nothing changes.
TEST(RestoreTest, ABackupSwappedAfterTheListIsRefused) {
  struct Case {
    const char* name;
    bool link;
    std::string error;
  };
  // A link to an ordinary file does not by itself give "too many levels of symbolic links"; the
  // error shows that the open refuses links instead of following this one. In the second case the
  // open succeeds, and the file's identity gives the swap away.
  const Case cases[] = {
      {"a link to a secret", true, "failed to read backup: open %b: too many levels of symbolic links"},
      {"another regular file", false, "failed to read backup: %b is no longer the file that was listed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns bin;
    bin.Add("tlp");
    Tree tree;
    tree.Dir().WriteFile("secret", "TOKEN=hunter2\n");
    const std::string backup = tree.Etc(newerName);
    // A pipe instead of ScriptedInput, since the answer must not be there before the swap: the
    // restore blocks on reading until the other thread writes.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    utils::Fd readEnd(fds[0]), writeEnd(fds[1]);
    kelvora::testing::CapturedOutput out;
    utils::Console console(readEnd.Get(), out.Fd());
    kelvora::testing::CapturedOutput log;
    utils::Context ctx;
    // The swap comes once the list is on the screen, before the answer.
    std::thread swapper([&] {
      // Waits for the prompt in steps of a millisecond, 10000 at most. If it never comes the loop
      // still ends and the answers are sent, so the test fails and does not hang.
      for (int i = 0; i < 10000 && out.Text().find("Which backup") == std::string::npos; ++i) ::usleep(1000);
      // Past the file system's clock tick, so the new file's change time
      // differs even when its inode number is the old one's.
      ::usleep(20000);
      ::unlink(backup.c_str());
      // The old name had to be unlinked first, because symlink does not replace an existing file.
      if (c.link) {
        (void)::symlink(tree.Dir().Path("secret").c_str(), backup.c_str());
      } else {
        tree.Dir().WriteFile("etc/" + newerName, "TOKEN=swapped\n");
      }
      (void)utils::WriteAll(writeEnd.Get(), "1\ny\n");
    });
    utils::Status result =
        RestoreBackup(ctx, utils::NewLoggerWithOutput(log.Fd()), console, std::nullopt, tree.Dir().Root());
    // Must come before the first ASSERT: a failing one returns from the test, and destroying a
    // thread that was not joined ends the whole program.
    swapper.join();
    ASSERT_FALSE(result.has_value());
    std::string error = c.error;
    utils::ReplaceAll(error, "%b", backup);
    EXPECT_EQ(result.error().Text(), error);
    EXPECT_EQ(ReadWholeFile(tree.Etc("tlp.conf")), current);
    EXPECT_THAT(bin.Calls(), Each(Eq("tlp --version")));
  }
}

// A hand-kept file of several MiB, more than other files may be, goes back
// whole: the TLP file's own limit holds for its backups.
TEST(RestoreTest, ALongBackupGoesBackWhole) {
  StandIns bin;
  bin.Add("tlp");
  Tree tree;
  std::string big = "TLP_ENABLE=1\n";
  while (big.size() < (3u << 20)) big += "# " + std::string(1000, 'x') + "\n";
  // A setting at the very end, so that a copy cut short would lose it.
  big += "CPU_BOOST_ON_AC=1\n";
  tree.Dir().WriteFile("etc/tlp.conf.backup.1800000000", big);
  Outcome o = tree.Restore("y\n", "tlp.conf.backup.1800000000");
  ASSERT_TRUE(o.result.has_value()) << o.result.error().Text();
  auto restored = utils::ReadFileContent(tree.Etc("tlp.conf"), 16u << 20);
  ASSERT_TRUE(restored.has_value()) << restored.error().Text();
  // Compared with EXPECT_TRUE so that a failure prints two sizes and not megabytes of text.
  EXPECT_TRUE(*restored == big) << restored->size() << " bytes of " << big.size();
}

TEST(RestoreTest, WithoutTheRightToWriteTheFileNothingIsAsked) {
  StandIns bin;
  bin.Add("tlp");
  Tree tree;
  // Giving up root would carry over to the tests that follow, so it is done in a child process,
  // which hands back the error and the screen as one string.
  auto report = tlp::testutil::RunInChild(tlp::testutil::DropToNobody, [&] {
    Outcome o = tree.Restore("\ny\n");
    return (o.result ? std::string("restored") : o.result.error().Text()) + "|" + o.screen;
  });
  if (!report.skipped.empty()) GTEST_SKIP() << report.skipped;
  // The expression must match the whole string and ends in the separator, so the screen after it
  // has to be empty.
  EXPECT_THAT(report.text, MatchesRegex("cannot write the TLP configuration .*; run Kelvora as root.*\\|"));
  EXPECT_EQ(ReadWholeFile(tree.Etc("tlp.conf")), current);
  EXPECT_THAT(bin.Calls(), IsEmpty());
}

}  // namespace
}  // namespace kelvora::app
