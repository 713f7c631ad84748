#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tlp/manager.h"
#include "tlp/plain_reader.h"
#include "tlp_test_util.h"
#include "utils/context.h"
#include "utils/log_format.h"
#include "utils/logger.h"

namespace kelvora::tlp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::StandIns;

class StatusTest : public ::testing::Test {
 protected:
  // Pins a file's modification time, so LastModified can be compared exactly.
  static types::TimePoint SetMTime(const std::string& path, time_t secs, long nsecs) {
    struct timespec times[2] = {{secs, nsecs}, {secs, nsecs}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return types::TimePoint(std::chrono::duration_cast<types::TimePoint::duration>(std::chrono::seconds(secs) +
                                                                                   std::chrono::nanoseconds(nsecs)));
  }

  StandIns bin_;
  kelvora::testing::TempDir root_;
  kelvora::testing::CapturedOutput log_;
  utils::Context ctx_;
  Manager manager_ = NewManager(utils::NewLoggerWithOutput(log_.Fd()), root_.Root());
};

TEST_F(StatusTest, WithoutTLPNoCommandRunsButTheDefaultFileIsReported) {
  bin_.Add("systemctl", "echo active");
  std::string path = root_.WriteFile("etc/default/tlp", "TLP_ENABLE=1\n# comment\nWIFI_PWR_ON_BAT=on\n");
  types::TimePoint mtime = SetMTime(path, 1700000000, 123456789);

  auto status = manager_.GetStatus(ctx_);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->Installed);
  EXPECT_EQ(status->Version, "");
  EXPECT_FALSE(status->Active);
  EXPECT_EQ(status->ConfigPath, path);
  EXPECT_TRUE(status->ConfigExists);
  EXPECT_EQ(status->LastModified, mtime);
  EXPECT_EQ(status->CurrentConfig, (types::StringMap{{"TLP_ENABLE", "1"}, {"WIFI_PWR_ON_BAT", "on"}}));
  EXPECT_THAT(bin_.Calls(), IsEmpty());
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(StatusTest, VersionAndServiceProbes) {
  struct Case {
    const char* name;
    const char* tlp;        // stand-in body
    const char* systemctl;  // stand-in body, or nullptr for none on PATH
    const char* version;
    bool active;
  };
  const Case cases[] = {
      {"running", "echo 'TLP 1.6.1'", "echo active", "1.6.1", true},
      {"output trimmed", "printf '  TLP\\t1.6.1 extra\\n\\n'", "printf '  active \\n'", "1.6.1", true},
      {"service stopped", "echo 'TLP 1.6.1'", "echo inactive; exit 3", "1.6.1", false},
      {"active but failing", "echo 'TLP 1.6.1'", "echo active; exit 1", "1.6.1", false},
      {"one word", "echo TLP", "echo active", "", true},
      {"version fails, service still asked", "echo 'TLP 1.6.1'; exit 2", "echo active", "", true},
      {"no systemctl", "echo 'TLP 1.6.1'", nullptr, "1.6.1", false},
      {"other state", "echo 'TLP 1.6.1'", "echo activating", "1.6.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns bin;
    bin.Add("tlp", c.tlp);
    if (c.systemctl != nullptr) bin.Add("systemctl", c.systemctl);

    auto status = manager_.GetStatus(ctx_);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->Installed);
    EXPECT_EQ(status->Version, c.version);
    EXPECT_EQ(status->Active, c.active);
    EXPECT_FALSE(status->ConfigExists);
    if (c.systemctl != nullptr) {
      EXPECT_THAT(bin.Calls(), ElementsAre("tlp --version", "systemctl is-active tlp"));
    } else {
      EXPECT_THAT(bin.Calls(), ElementsAre("tlp --version"));
    }
  }
}

TEST_F(StatusTest, TLPConfWinsAndTheDefaultFileIsNotRead) {
  bin_.Add("tlp", "echo 'TLP 1.6.1'");
  bin_.Add("systemctl", "echo active");
  std::string conf = root_.WriteFile("etc/tlp.conf", "CPU_BOOST_ON_AC=1\n");
  root_.WriteFile("etc/default/tlp", "CPU_BOOST_ON_AC=0\nOTHER=1\n");

  auto status = manager_.GetStatus(ctx_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->ConfigPath, conf);
  EXPECT_EQ(status->CurrentConfig, (types::StringMap{{"CPU_BOOST_ON_AC", "1"}}));
}

TEST_F(StatusTest, NeitherFileLeavesTheFileFieldsEmpty) {
  auto status = manager_.GetStatus(ctx_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, types::TLPStatus{});
}

TEST_F(StatusTest, UnreadableFileStillExistsWithItsTime) {
  // A directory in the file's place: its status can be read, its lines not.
  std::string path = root_.MakeDir("etc/tlp.conf");
  types::TimePoint mtime = SetMTime(path, 1600000000, 0);

  auto status = manager_.GetStatus(ctx_);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->ConfigExists);
  EXPECT_EQ(status->ConfigPath, path);
  EXPECT_EQ(status->LastModified, mtime);
  EXPECT_THAT(status->CurrentConfig, IsEmpty());
}

TEST_F(StatusTest, ReadConfigLineRules) {
  std::string path = root_.WriteFile("tlp.conf",
                                     "# TLP Configuration File\n"
                                     "   # indented comment\n"
                                     "\n"
                                     "TLP_ENABLE=\"1\"\n"
                                     "  CPU_SCALING_GOVERNOR_ON_AC = performance  \n"
                                     "CPU_BOOST_ON_AC=1 # mains\n"
                                     "a line without an equals sign\n"
                                     "WIFI_PWR_ON_BAT=on\n"
                                     "WIFI_PWR_ON_BAT=off\n"
                                     "USB_BLACKLIST=\"1111:2222 3333:4444\"\r\n"
                                     "EMPTY=\n"
                                     "=orphan\n");
  auto settings = ReadConfigFile(path);
  ASSERT_TRUE(settings.has_value()) << settings.error().Text();
  EXPECT_EQ(*settings, (types::StringMap{{"TLP_ENABLE", "1"},
                                         {"CPU_SCALING_GOVERNOR_ON_AC", "performance"},
                                         {"CPU_BOOST_ON_AC", "1 # mains"},
                                         {"WIFI_PWR_ON_BAT", "off"},
                                         {"USB_BLACKLIST", "1111:2222 3333:4444"},
                                         {"EMPTY", ""},
                                         {"", "orphan"}}));
}

TEST_F(StatusTest, ReadConfigPassesTheReadErrorOn) {
  std::string path = root_.Path("missing.conf");
  auto settings = ReadConfigFile(path);
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(settings.error().Text(), "open " + path + ": no such file or directory");
}

// systemctl answers one state per unit, in the order asked, and exits with 0
// only when one of them is active. The stand-in answers from a list of the
// units it should call active.
TEST_F(StatusTest, ActivePowerManagersAreNamedOnceInAFixedOrder) {
  const std::string units =
      "power-profiles-daemon.service tuned.service tuned-ppd.service auto-cpufreq.service laptop-mode.service "
      "com.system76.PowerDaemon.service system76-power.service";
  struct Case {
    const char* name;
    const char* active;  // units the stand-in calls active; nullptr: no systemctl
    std::vector<PowerManagerService> found;
  };
  const Case cases[] = {
      {"none", "", {}},
      {"power-profiles-daemon", "power-profiles-daemon.service",
       {{"power-profiles-daemon", "power-profiles-daemon.service"}}},
      {"every tool, both units of two",
       "system76-power.service com.system76.PowerDaemon.service laptop-mode.service auto-cpufreq.service "
       "tuned-ppd.service tuned.service power-profiles-daemon.service",
       {{"power-profiles-daemon", "power-profiles-daemon.service"},
        {"tuned", "tuned.service"},
        {"auto-cpufreq", "auto-cpufreq.service"},
        {"laptop-mode-tools", "laptop-mode.service"},
        {"system76-power", "com.system76.PowerDaemon.service"}}},
      {"second unit of a tool", "tuned-ppd.service system76-power.service",
       {{"tuned", "tuned-ppd.service"}, {"system76-power", "system76-power.service"}}},
      {"no systemctl", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns bin;
    if (c.active != nullptr) {
      bin.Add("systemctl",
              "shift; rc=3\n"
              "for u in \"$@\"; do case ' " + std::string(c.active) + " ' in\n"
              "  *\" $u \"*) echo active; rc=0 ;;\n"
              "  *) echo inactive ;;\n"
              "esac; done; exit $rc");
    }
    EXPECT_EQ(manager_.ActivePowerManagers(ctx_), c.found);
    if (c.active != nullptr) {
      EXPECT_THAT(bin.Calls(), ElementsAre("systemctl is-active " + units));
    }
  }

  // A systemctl that fails or says something else names nothing.
  for (const char* body : {"echo active; exit 1", "echo 'System has not been booted with systemd' >&2; exit 1",
                           "echo unknown; exit 0"}) {
    SCOPED_TRACE(body);
    StandIns bin;
    bin.Add("systemctl", body);
    EXPECT_THAT(manager_.ActivePowerManagers(ctx_), IsEmpty());
  }
}

// A unit on its way up or reloading is at work as much as an active one; one
// failed or on its way down is not. systemctl's status says only whether one
// is active.
TEST_F(StatusTest, PowerManagersStartingOrReloadingCountAsActive) {
  StandIns bin;
  // systemctl's answer for each unit, in the order asked.
  bin.Add("systemctl",
          "echo activating; echo reloading; echo inactive; echo deactivating; echo failed; echo inactive; "
          "echo inactive; exit 3");
  EXPECT_EQ(manager_.ActivePowerManagers(ctx_),
            (std::vector<PowerManagerService>{{"power-profiles-daemon", "power-profiles-daemon.service"},
                                              {"tuned", "tuned.service"}}));
}

}  // namespace
}  // namespace kelvora::tlp
