/*
 * Checks how backups of the TLP configuration files are recognised, listed and looked up.
 * ParseBackupName takes a file name apart into seconds and a suffix, ListBackupsOf searches the
 * directories of the given files and sorts what it finds, and FindBackup picks one entry by what a
 * user typed. The listing tests use real files in a temporary root, while the lookup test builds
 * its list by hand and touches no files. Names that merely resemble a backup must be turned away
 * at each stage.
 */
#include "tlp/backups.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "utils/files.h"

namespace kelvora::tlp {
namespace {

TEST(BackupsTest, BackupNamesOfOneFile) {
  struct Case {
    const char* name;
    std::optional<BackupName> parsed;
  };
  // A name without a suffix parses as suffix 0. Seconds and suffix must be plain digits up to the
  // end of the name, so an empty part, a sign, a letter or a third number rejects the whole name.
  const Case cases[] = {
      {"tlp.conf.backup.1741944413", BackupName{1741944413, 0}},
      {"tlp.conf.backup.1741944413.1", BackupName{1741944413, 1}},
      {"tlp.conf.backup.0", BackupName{0, 0}},
      {"tlp.conf.backup.", std::nullopt},
      {"tlp.conf.backup.1741944413.", std::nullopt},
      {"tlp.conf.backup.1741944413.1.2", std::nullopt},
      {"tlp.conf.backup.17419x", std::nullopt},
      {"tlp.conf.backup.-1", std::nullopt},
      {"tlp.conf.backup.1234567890123456789", std::nullopt},  // beyond int64_t's reach
      {".tlp.conf.backup.1741944413.Ab12Cd", std::nullopt},   // a backup being written
      {"tlp.conf.bak", std::nullopt},
      {"tlp.backup.1741944413", std::nullopt},  // another file's backup
      {"tlp.conf", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseBackupName("tlp.conf", c.name);
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
    // The assertion above has made both sides agree, so one check is enough before either value is
    // read.
    if (parsed) {
      EXPECT_EQ(parsed->Seconds, c.parsed->Seconds);
      EXPECT_EQ(parsed->Suffix, c.parsed->Suffix);
    }
  }
}

class ListBackupsTest : public ::testing::Test {
 protected:
  kelvora::testing::TempDir root_;
};

TEST_F(ListBackupsTest, RegularFilesOfABackupNameNewestFirstWithTheirSettings) {
  root_.WriteFile("etc/tlp.conf", "TLP_ENABLE=1\n");
  // Two lines with settings, so the expected count is 2. A file of comments alone counts 0, which
  // is a valid result and not a failure to read.
  root_.WriteFile("etc/tlp.conf.backup.1700000000", "TLP_ENABLE=1\nCPU_BOOST_ON_BAT=0\n");
  root_.WriteFile("etc/tlp.conf.backup.1700000500", "# no settings\n");
  root_.WriteFile("etc/tlp.conf.backup.1700000500.1", "A=1\nB=2\nC=3\n");
  // A comment line longer than any line limit hides nothing.
  root_.WriteFile("etc/tlp.conf.backup.1600000000", "# " + std::string(70000, 'x') + "\nTLP_ENABLE=1\n");
  root_.WriteFile("etc/tlp.conf.bak", "A=1\n");
  // Seconds beyond what the clock holds are no backup's.
  root_.WriteFile("etc/tlp.conf.backup.9223372037", "A=1\n");
  root_.WriteFile("etc/.tlp.conf.backup.1700000600.Ab12Cd", "A=1\n");
  // The directory and the link below both have valid backup names and later times, so either would
  // head the list if the name alone decided.
  root_.MakeDir("etc/tlp.conf.backup.1700000700");
  // The link points to an existing regular file, so it is left out for being a link and not
  // because its target is missing.
  ASSERT_EQ(::symlink("tlp.conf", root_.Path("etc/tlp.conf.backup.1700000800").c_str()), 0);

  auto backups = ListBackupsOf({root_.Path("etc/tlp.conf")});
  ASSERT_TRUE(backups.has_value()) << backups.error().Text();
  std::vector<std::string> seen;
  for (const Backup& b : *backups) {
    EXPECT_EQ(b.Path, root_.Path("etc/" + b.Name));
    // A missing count is spelled out, so a file that could not be read does not look like one with
    // 0 settings.
    std::string count = b.SettingsCount ? std::to_string(*b.SettingsCount) : "unreadable";
    seen.push_back(b.Name + " " + std::to_string(std::chrono::system_clock::to_time_t(b.Made)) + " " + count);
  }
  // The order is by time, newest first. Within the same second the higher suffix is the later one,
  // so 1700000500.1 stands before 1700000500. The suffix does not change the time shown.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "tlp.conf.backup.1700000500.1 1700000500 3",
                      "tlp.conf.backup.1700000500 1700000500 0",
                      "tlp.conf.backup.1700000000 1700000000 2",
                      "tlp.conf.backup.1600000000 1600000000 1",
                  }));
}

// The backups of both TLP files, in one list, newest first, each naming the
// file it restores to.
TEST_F(ListBackupsTest, BothFilesTogether) {
  root_.WriteFile("etc/tlp.conf.backup.1700000000", "A=1\n");
  root_.WriteFile("etc/default/tlp.backup.1700000300", "A=1\nB=2\n");
  auto backups = ListBackupsOf({root_.Path("etc/tlp.conf"), root_.Path("etc/default/tlp")});
  ASSERT_TRUE(backups.has_value()) << backups.error().Text();
  ASSERT_EQ(backups->size(), 2u);
  // The newer backup belongs to the file named second in the call, so its first place shows that
  // sorting runs across both files and not within each one.
  EXPECT_EQ((*backups)[0].Path, root_.Path("etc/default/tlp.backup.1700000300"));
  EXPECT_EQ((*backups)[0].ConfigPath, root_.Path("etc/default/tlp"));
  EXPECT_EQ((*backups)[1].ConfigPath, root_.Path("etc/tlp.conf"));
}

// A directory that does not exist is a normal state and gives an empty list, but a file in the
// directory's place is an error, since it may not be passed off as "no backups".
TEST_F(ListBackupsTest, AMissingDirectoryHoldsNoBackups) {
  auto backups = ListBackupsOf({root_.Path("etc/default/tlp")});
  ASSERT_TRUE(backups.has_value()) << backups.error().Text();
  EXPECT_TRUE(backups->empty());

  root_.WriteFile("etc/default", "a file, not a directory");
  auto listed = ListBackupsOf({root_.Path("etc/default/tlp")});
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().Text(), "failed to list backups: open " + root_.Path("etc/default") + ": not a directory");
}

TEST(FindBackupTest, ANameOrThePathBesideTheTLPFileAndNothingElse) {
  std::vector<Backup> backups(3);
  backups[0].Name = "tlp.conf.backup.2";
  backups[1].Name = "tlp.conf.backup.1";
  backups[2].Name = "tlp.backup.1";
  for (Backup& b : backups) {
    b.ConfigPath = b.Name.starts_with("tlp.conf") ? "/r/etc/tlp.conf" : "/r/etc/default/tlp";
    // The paths include the root "/r", as a listing below another root would give them, while the
    // path a user types does not.
    b.Path = utils::DirName(b.ConfigPath) + "/" + b.Name;
  }
  struct Case {
    const char* given;
    const char* found;  // nullptr: none
  };
  // A bare name or the full path below the root matches; the text is compared as it stands.
  // Spellings such as "/etc/../etc" or a trailing slash are refused rather than resolved. The
  // directory must fit too: tlp.backup.1 belongs in /etc/default, so the same name under /etc
  // finds nothing.
  const Case cases[] = {
      {"tlp.conf.backup.1", "tlp.conf.backup.1"},
      {"/etc/tlp.conf.backup.2", "tlp.conf.backup.2"},
      {"tlp.conf.backup.3", nullptr},
      {"tlp.conf", nullptr},
      {"./tlp.conf.backup.1", nullptr},
      {"../etc/tlp.conf.backup.1", nullptr},
      {"/etc/../etc/tlp.conf.backup.1", nullptr},
      {"/tmp/tlp.conf.backup.1", nullptr},
      {"/r/etc/tlp.conf.backup.1", nullptr},
      {"/etc/tlp.conf.backup.1/", nullptr},
      {"", nullptr},
      {"/etc/default/tlp.backup.1", "tlp.backup.1"},
      {"/etc/tlp.backup.1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // The result points to an entry of the list or is null, so the two outcomes are checked
    // separately and the name is read only after the null check.
    const Backup* found = FindBackup(backups, c.given, "/r");
    if (c.found == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->Name, c.found);
    }
  }
}

}  // namespace
}  // namespace kelvora::tlp
