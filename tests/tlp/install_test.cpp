#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "system/info.h"
#include "tlp/manager.h"
#include "tlp_test_util.h"
#include "utils/context.h"
#include "utils/process.h"
#include "utils/log_format.h"
#include "utils/logger.h"

namespace kelvora::tlp {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testutil::LogLines;
using testutil::StandIns;

const char* const packageManagers[] = {"apt", "dnf", "yum", "zypper", "pacman", "apk"};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!utils::IsRoot()) GTEST_SKIP() << "the installation path needs root; the non-root path is tested below";
  }

  // Every package manager and systemctl, succeeding unless a body is given.
  void AddAll() {
    for (const char* pm : packageManagers) bin_.Add(pm);
    bin_.Add("systemctl");
  }

  utils::Status Install(const std::string& packageManager) {
    return manager_.Install(ctx_, system::Info{"ubuntu", "24.04", "amd64", packageManager});
  }

  StandIns bin_;
  kelvora::testing::CapturedOutput log_;
  utils::Context ctx_;
  Manager manager_ = NewManager(utils::NewLoggerWithOutput(log_.Fd()));
};

TEST_F(InstallTest, EveryRowRunsItsCommandsInOrder) {
  struct Case {
    const char* packageManager;
    std::vector<std::string> calls;  // package-manager calls before the service steps
    std::string command;             // the "command" attribute as logged
  };
  const Case cases[] = {
      {"apt", {"apt update", "apt install -y tlp tlp-rdw"}, "\"apt install -y tlp tlp-rdw\""},
      {"dnf", {"dnf install -y tlp tlp-rdw"}, "\"dnf install -y tlp tlp-rdw\""},
      {"yum", {"yum install -y tlp tlp-rdw"}, "\"yum install -y tlp tlp-rdw\""},
      {"zypper", {"zypper install -y tlp tlp-rdw"}, "\"zypper install -y tlp tlp-rdw\""},
      {"pacman", {"pacman -S --needed --noconfirm tlp tlp-rdw"}, "\"pacman -S --needed --noconfirm tlp tlp-rdw\""},
      {"apk", {"apk add tlp"}, "\"apk add tlp\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packageManager);
    StandIns bin;
    for (const char* pm : packageManagers) bin.Add(pm);
    bin.Add("systemctl");
    kelvora::testing::CapturedOutput log;
    Manager manager = NewManager(utils::NewLoggerWithOutput(log.Fd()));

    auto installed = manager.Install(ctx_, system::Info{"ubuntu", "24.04", "amd64", c.packageManager});
    ASSERT_TRUE(installed.has_value()) << installed.error().Text();

    std::vector<std::string> calls = c.calls;
    calls.insert(calls.end(), {"systemctl enable tlp", "systemctl start tlp", "systemctl mask power-profiles-daemon"});
    EXPECT_THAT(bin.Calls(), ElementsAreArray(calls));

    std::vector<std::string> lines = {"level=INFO msg=\"Installing TLP\" component=tlp distro=ubuntu package_manager=" +
                                      std::string(c.packageManager)};
    if (c.calls.size() == 2) lines.push_back("level=INFO msg=\"Updating package lists\" component=tlp");
    lines.push_back("level=INFO msg=\"Installing TLP packages\" component=tlp command=" + c.command);
    lines.push_back("level=INFO msg=\"Enabling TLP service\" component=tlp");
    lines.push_back("level=INFO msg=\"TLP installation completed successfully\" component=tlp");
    EXPECT_THAT(LogLines(log.Text()), ElementsAreArray(lines));

    // The list shown before the question is what was run.
    EXPECT_THAT(manager.InstallCommands(system::Info{"ubuntu", "24.04", "amd64", c.packageManager}),
                ElementsAreArray(calls));
  }
}

TEST_F(InstallTest, CommandListWithoutSystemctlOrASupportedManager) {
  bin_.Add("apk");
  EXPECT_THAT(manager_.InstallCommands(system::Info{"alpine", "3.20", "x86_64", "apk"}),
              ElementsAre("apk add tlp", "systemctl enable tlp", "systemctl start tlp"));
  EXPECT_THAT(manager_.InstallCommands(system::Info{"gentoo", "2.15", "amd64", "portage"}), IsEmpty());
  EXPECT_THAT(bin_.Calls(), IsEmpty());
}

TEST_F(InstallTest, UnsupportedPackageManagerRunsNothing) {
  for (const char* name : {"portage", "unknown", "APT", ""}) {
    SCOPED_TRACE(name);
    StandIns bin;
    for (const char* pm : packageManagers) bin.Add(pm);
    bin.Add("systemctl");
    auto installed = Install(name);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().Text(), "unsupported package manager: " + std::string(name));
    EXPECT_THAT(bin.Calls(), IsEmpty());
  }
}

TEST_F(InstallTest, AlreadyInstalledComesFirst) {
  AddAll();
  bin_.Add("tlp");
  auto installed = Install("portage");
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().Text(), "TLP is already installed");
  EXPECT_THAT(bin_.Calls(), IsEmpty());
  EXPECT_THAT(LogLines(log_.Text()),
              ElementsAre("level=INFO msg=\"Installing TLP\" component=tlp distro=ubuntu package_manager=portage"));
}

TEST_F(InstallTest, FailingUpdateWarnsAndInstallStillRuns) {
  AddAll();
  bin_.Add("apt", "[ \"$1\" = update ] && { echo 'E: network down' >&2; exit 100; }; exit 0");
  auto installed = Install("apt");
  ASSERT_TRUE(installed.has_value()) << installed.error().Text();
  EXPECT_THAT(bin_.Calls(), ElementsAre("apt update", "apt install -y tlp tlp-rdw", "systemctl enable tlp",
                                        "systemctl start tlp", "systemctl mask power-profiles-daemon"));
  std::vector<std::string> lines = LogLines(log_.Text());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2],
            "level=WARN msg=\"Failed to update package lists\" component=tlp error=\"exit status 100: E: network down\"");
}

// The package manager's own last lines say why: they are part of the error.
TEST_F(InstallTest, FailingInstallStopsBeforeTheServiceStepsWithTheManagersMessage) {
  AddAll();
  bin_.Add("apt",
           "[ \"$1\" = update ] && exit 100\n"
           "echo 'Reading package lists...'\n"
           "printf 'W: one\\nE: Unable to locate package tlp\\n' >&2\n"
           "exit 100");
  auto installed = Install("apt");
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().Text(), "failed to install TLP: exit status 100: W: one\nE: Unable to locate package tlp");
  EXPECT_THAT(bin_.Calls(), ElementsAre("apt update", "apt install -y tlp tlp-rdw"));
  EXPECT_THAT(LogLines(log_.Text()),
              ElementsAre("level=INFO msg=\"Installing TLP\" component=tlp distro=ubuntu package_manager=apt",
                          "level=INFO msg=\"Updating package lists\" component=tlp",
                          "level=WARN msg=\"Failed to update package lists\" component=tlp error=\"exit status 100\"",
                          "level=INFO msg=\"Installing TLP packages\" component=tlp command=\"apt install -y tlp tlp-rdw\""));

  // Of a long account, the last 4 KiB from its first whole line on.
  bin_.Add("dnf", "i=0; while [ $i -lt 300 ]; do echo \"line $i of the account\" >&2; i=$((i+1)); done; exit 1");
  installed = Install("dnf");
  ASSERT_FALSE(installed.has_value());
  const std::string text = installed.error().Text();
  EXPECT_TRUE(text.starts_with("failed to install TLP: exit status 1: line ")) << text;
  EXPECT_TRUE(text.ends_with("\nline 299 of the account")) << text;
  EXPECT_LE(text.size(), std::string("failed to install TLP: exit status 1: ").size() + utils::ErrorOutputTailBytes);
  EXPECT_EQ(text.find("line 0 of"), std::string::npos);
}

TEST_F(InstallTest, FailingServiceStepsOnlyWarn) {
  AddAll();
  bin_.Add("systemctl", "exit 1");
  auto installed = Install("dnf");
  ASSERT_TRUE(installed.has_value()) << installed.error().Text();
  EXPECT_THAT(bin_.Calls(), ElementsAre("dnf install -y tlp tlp-rdw", "systemctl enable tlp", "systemctl start tlp",
                                        "systemctl mask power-profiles-daemon"));
  // The failed mask is a DEBUG line, below the minimum level.
  EXPECT_THAT(LogLines(log_.Text()),
              ElementsAre("level=INFO msg=\"Installing TLP\" component=tlp distro=ubuntu package_manager=dnf",
                          "level=INFO msg=\"Installing TLP packages\" component=tlp command=\"dnf install -y tlp tlp-rdw\"",
                          "level=INFO msg=\"Enabling TLP service\" component=tlp",
                          "level=WARN msg=\"Failed to enable TLP service\" component=tlp error=\"exit status 1\"",
                          "level=WARN msg=\"Failed to start TLP service\" component=tlp error=\"exit status 1\"",
                          "level=INFO msg=\"TLP installation completed successfully\" component=tlp"));
}

TEST_F(InstallTest, WithoutSystemctlBothServiceStepsWarnAndMaskIsSkipped) {
  bin_.Add("zypper");
  auto installed = Install("zypper");
  ASSERT_TRUE(installed.has_value()) << installed.error().Text();
  EXPECT_THAT(bin_.Calls(), ElementsAre("zypper install -y tlp tlp-rdw"));
  std::string notFound = "error=\"exec: \\\"systemctl\\\": executable file not found in $PATH\"";
  EXPECT_THAT(LogLines(log_.Text()),
              ElementsAre("level=INFO msg=\"Installing TLP\" component=tlp distro=ubuntu package_manager=zypper",
                          "level=INFO msg=\"Installing TLP packages\" component=tlp command=\"zypper install -y tlp tlp-rdw\"",
                          "level=INFO msg=\"Enabling TLP service\" component=tlp",
                          "level=WARN msg=\"Failed to enable TLP service\" component=tlp " + notFound,
                          "level=WARN msg=\"Failed to start TLP service\" component=tlp " + notFound,
                          "level=INFO msg=\"TLP installation completed successfully\" component=tlp"));
}

// The root check as an unprivileged user: a forked child drops to nobody for
// good and reports the result. The stand-ins' directory is opened to it, so a
// command it ran would be recorded.
TEST(InstallAsUserTest, RootCheckComesAfterTheTLPCheckAndBeforeAnyCommand) {
  struct Case {
    const char* name;
    bool withTLP;
    const char* packageManager;
    const char* error;
  };
  const Case cases[] = {
      {"apt without root", false, "apt", "root privileges required for TLP installation"},
      {"unsupported without root", false, "portage", "root privileges required for TLP installation"},
      {"already installed without root", true, "apt", "TLP is already installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns bin;
    for (const char* pm : packageManagers) bin.Add(pm);
    bin.Add("systemctl");
    if (c.withTLP) bin.Add("tlp");
    ASSERT_EQ(::chmod(bin.Dir().Root().c_str(), 0777), 0);
    kelvora::testing::CapturedOutput log;

    testutil::ChildReport report = testutil::RunInChild(
        [] { return utils::IsRoot() ? testutil::DropToNobody() : std::string(); },
        [&] {
          utils::Context ctx;
          Manager manager = NewManager(utils::NewLoggerWithOutput(log.Fd()));
          auto installed = manager.Install(ctx, system::Info{"debian", "12", "amd64", c.packageManager});
          return installed.has_value() ? std::string("success") : installed.error().Text();
        });
    if (!report.skipped.empty()) GTEST_SKIP() << report.skipped;
    ASSERT_TRUE(report.exited);
    EXPECT_EQ(report.text, c.error);
    EXPECT_THAT(bin.Calls(), IsEmpty());
    EXPECT_THAT(LogLines(log.Text()),
                ElementsAre("level=INFO msg=\"Installing TLP\" component=tlp distro=debian package_manager=" +
                            std::string(c.packageManager)));
  }
}

}  // namespace
}  // namespace kelvora::tlp
