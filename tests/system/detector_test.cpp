#include "system/detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/time_limits.h"
#include "system/gatherers.h"
#include "utils/context.h"

namespace kelvora::system {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteStandInCommand;

// Each test gets its own fixture root and a PATH holding only the stand-in
// commands it writes into bin/.
class DetectorTest : public ::testing::Test {
 protected:
  void StandIn(const std::string& name, const std::string& body = "exit 0") {
    WriteStandInCommand(bin_, name, body);
  }
  // An lsb_release that answers -si and -sr with the given lines (or exits
  // with `siStatus` / `srStatus` when they are not 0).
  void LSBRelease(const std::string& id, const std::string& release, int siStatus = 0, int srStatus = 0) {
    StandIn("lsb_release",
            "case \"$1\" in\n"
            "  -si) echo '" + id + "'; exit " + std::to_string(siStatus) + " ;;\n"
            "  -sr) echo '" + release + "'; exit " + std::to_string(srStatus) + " ;;\n"
            "esac\n"
            "exit 2");
  }

  TempDir dir_;
  std::string bin_ = dir_.MakeDir("bin");
  ScopedEnv path_{"PATH", bin_};
  utils::Context ctx_;
};

TEST_F(DetectorTest, ReadsOSRelease) {
  struct Case {
    const char* name;
    const char* osRelease;
    Info want;
  };
  const std::vector<Case> cases = {
      {"quoted version, no apt installed", "NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"22.04\"\n",
       {"ubuntu", "22.04", "", "apt"}},
      {"id keeps its case, table lower-cases", "ID=Fedora\nVERSION_ID=40\n", {"Fedora", "40", "", "dnf"}},
      {"no version at all", "ID=arch\nBUILD_ID=rolling\n", {"arch", "", "", "pacman"}},
      {"VERSION_ID wins over VERSION", "VERSION=\"12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n",
       {"debian", "12", "", "apt"}},
      {"VERSION alone, whole text", "ID=debian\nVERSION=\"12 (bookworm)\"\n", {"debian", "12 (bookworm)", "", "apt"}},
      {"the later ID counts", "ID=debian\nVERSION_ID=21.3\nID=linuxmint\n", {"linuxmint", "21.3", "", "apt"}},
      {"single quotes, blanks, comments and CRLF", "# ID=fedora\r\n  ID = 'gentoo'  \r\nVERSION_ID=2.15\r\n",
       {"gentoo", "2.15", "", "portage"}},
      {"tumbleweed", "ID=\"opensuse-tumbleweed\"\nVERSION_ID=\"20240101\"\n",
       {"opensuse-tumbleweed", "20240101", "", "zypper"}},
      {"leap", "ID=\"opensuse-leap\"\nVERSION_ID=\"15.6\"\n", {"opensuse-leap", "15.6", "", "zypper"}},
      {"alpine", "ID=alpine\nVERSION_ID=3.20.0\n", {"alpine", "3.20.0", "", "apk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.WriteFile("etc/os-release", c.osRelease);
    // lsb_release would give another answer: it must not be asked.
    LSBRelease("Wrong", "0");
    auto info = DetectSystem(ctx_, dir_.Root());
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    Info want = c.want;
    want.Architecture = std::string(BuildArchitecture());
    EXPECT_EQ(*info, want);
  }
}

TEST_F(DetectorTest, BuildArchitectureIsTheUsualShortName) {
#if defined(__x86_64__)
  EXPECT_EQ(BuildArchitecture(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(BuildArchitecture(), "arm64");
#else
  GTEST_SKIP() << "no expectation written for this processor";
#endif
}

TEST_F(DetectorTest, FallsBackToLSBReleaseWhenOSReleaseGivesNoID) {
  struct Case {
    const char* name;
    void (*prepare)(const TempDir&);
  };
  const std::vector<Case> cases = {
      {"no os-release", [](const TempDir&) {}},
      {"empty ID", [](const TempDir& d) { d.WriteFile("etc/os-release", "ID=\"\"\nVERSION_ID=9\n"); }},
      {"no ID line", [](const TempDir& d) { d.WriteFile("etc/os-release", "NAME=Something\n"); }},
      // A directory exists but cannot be read as lines.
      {"unreadable os-release", [](const TempDir& d) { d.MakeDir("etc/os-release"); }},
  };
  LSBRelease("Ubuntu", "22.04 LTS");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    c.prepare(root);
    auto info = DetectSystem(ctx_, root.Root());
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_EQ(info->Distribution, "ubuntu");
    EXPECT_EQ(info->Version, "22.04 LTS");  // case and inner blank kept
    EXPECT_EQ(info->PackageManager, "apt");
  }
}

TEST_F(DetectorTest, FailsWhenNeitherSourceAnswers) {
  struct Case {
    const char* name;
    bool lsb;
    int siStatus;
    int srStatus;
    const char* want;
  };
  const std::vector<Case> cases = {
      // Both reasons: why os-release told nothing, and why lsb_release did not.
      {"no lsb_release", false, 0, 0,
       "failed to detect Linux distribution: os-release file not found; lsb_release command not available"},
      {"lsb_release -si fails", true, 1, 0,
       "failed to detect Linux distribution: os-release file not found; failed to get distribution ID: exit status 1"},
      {"lsb_release -sr fails", true, 0, 3,
       "failed to detect Linux distribution: os-release file not found; failed to get distribution version: exit "
       "status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir bin;
    ScopedEnv path("PATH", bin.Root());
    if (c.lsb) {
      WriteStandInCommand(bin.Root(), "lsb_release",
                          "case \"$1\" in -si) echo Ubuntu; exit " + std::to_string(c.siStatus) +
                              " ;; -sr) echo 22.04; exit " + std::to_string(c.srStatus) + " ;; esac");
    }
    auto info = DetectSystem(ctx_, dir_.Root());  // dir_ has no etc/os-release
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().Text(), c.want);
  }
}

// An lsb_release that never answers has failed at its time limit (here a
// short one), and the detection with it.
TEST_F(DetectorTest, AHungLSBReleaseFailsAtItsLimit) {
  testing::ScopedTimeLimit shortened(LsbReleaseTimeLimit, std::chrono::milliseconds(300));
  StandIn("lsb_release", "exec /bin/sleep 600");
  const auto start = std::chrono::steady_clock::now();
  auto info = DetectSystem(ctx_, dir_.Root());  // dir_ has no etc/os-release
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().Text(),
            "failed to detect Linux distribution: os-release file not found; failed to get distribution ID: timed out "
            "after 300ms");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(2300));
}

TEST_F(DetectorTest, OSReleaseErrors) {
  Info info;
  auto missing = detectFromOSRelease(info, dir_.Root());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "os-release file not found");

  dir_.WriteFile("etc/os-release", "NAME=Debian\nVERSION_ID=12\nID=\n");
  auto noID = detectFromOSRelease(info, dir_.Root());
  ASSERT_FALSE(noID.has_value());
  EXPECT_EQ(noID.error().Text(), "could not determine distribution from os-release");
  EXPECT_EQ(info.Version, "12");

  TempDir other;
  const std::string path = other.MakeDir("etc/os-release");
  auto unreadable = detectFromOSRelease(info, other.Root());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Text(), "failed to read os-release: read " + path + ": is a directory");
}

TEST_F(DetectorTest, LSBReleaseLowerCasesOnlyTheID) {
  LSBRelease("  EndeavourOS  ", "Rolling");
  Info info;
  ASSERT_TRUE(detectFromLSBRelease(info).has_value());
  EXPECT_EQ(info.Distribution, "endeavouros");
  EXPECT_EQ(info.Version, "Rolling");
  EXPECT_EQ(detectPackageManager(info.Distribution), "pacman");
}

TEST_F(DetectorTest, PackageManagerFromTheTableOrTheProbe) {
  struct Case {
    const char* name;
    std::string distro;
    std::vector<std::string> onPath;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"dnf before yum", "nixos", {"yum", "dnf"}, "dnf"},
      {"yum only from the probe", "amzn", {"zypper", "yum"}, "yum"},
      {"all six: apt first", "void", {"apk", "pacman", "zypper", "yum", "dnf", "apt"}, "apt"},
      {"pacman before apk", "void", {"apk", "pacman"}, "pacman"},
      {"apk last", "void", {"apk"}, "apk"},
      {"portage is never probed", "funtoo", {"portage"}, "unknown"},
      {"none present", "nixos", {}, "unknown"},
      {"ids match as a whole", "ubuntu-core", {"apk"}, "apk"},
      {"known id with its manager", "fedora", {"yum", "dnf"}, "dnf"},
      {"known id in capitals", "ManJaro", {"apt", "pacman"}, "pacman"},
      {"CentOS 7 with yum alone", "centos", {"yum"}, "yum"},
      {"known id whose manager is missing takes the probe", "ubuntu", {"zypper", "dnf"}, "dnf"},
      {"known id and no manager at all: the table", "ubuntu", {}, "apt"},
      {"portage is taken from the table", "gentoo", {"apt"}, "portage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir bin;
    ScopedEnv path("PATH", bin.Root());
    for (const std::string& name : c.onPath) WriteStandInCommand(bin.Root(), name, "exit 0");
    EXPECT_EQ(detectPackageManager(c.distro), c.want);
  }
}

TEST_F(DetectorTest, UnknownIDThroughDetectSystem) {
  dir_.WriteFile("etc/os-release", "ID=nixos\nVERSION_ID=\"24.05\"\n");
  StandIn("yum");
  StandIn("dnf");
  auto info = DetectSystem(ctx_, dir_.Root());
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->Distribution, "nixos");
  EXPECT_EQ(info->PackageManager, "dnf");
}

}  // namespace
}  // namespace kelvora::system
