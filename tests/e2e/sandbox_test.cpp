// The sandbox itself: what the binary sees inside, and that nothing it writes
// there reaches the machine.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/e2e/harness.h"
#include "support/laptop.h"
#include "support/test_support.h"

namespace kelvora::e2e {
namespace {

using Sandboxed = EndToEnd;

TEST_F(Sandboxed, ProgramsInsideSeeTheFixtureMachine) {
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
  EXPECT_EQ(EtcFile("default/tlp"), std::nullopt);
  auto osRelease = EtcFile("os-release");
  ASSERT_TRUE(osRelease);
  EXPECT_NE(osRelease->find("ID=ubuntu\n"), std::string::npos);
  auto hosts = EtcFile("hosts");
  ASSERT_TRUE(hosts);
  EXPECT_NE(hosts->find("127.0.0.1 api.groq.com openrouter.ai generativelanguage.googleapis.com"), std::string::npos);
  EXPECT_EQ(EtcFile("ssl/certs/ca-certificates.crt"), ::kelvora::testing::ReadWholeFile(machine_->Path("certs/ca.pem")));
  EXPECT_EQ(sandbox_->ReadFile("/proc/cpuinfo"), ::kelvora::testing::LaptopCPUInfo());
  EXPECT_EQ(sandbox_->ReadFile("/sys/class/power_supply/BAT0/capacity"), "87\n");
  // The machine's other /proc files are still there.
  EXPECT_TRUE(sandbox_->ReadFile("/proc/self/status"));
}

TEST_F(Sandboxed, WritesUnderEtcStayInside) {
  ASSERT_TRUE(sandbox_->WriteFile("/etc/tlp.conf", "changed\n"));
  ASSERT_TRUE(sandbox_->WriteFile("/etc/tlp.conf.backup.1", "backup\n"));
  ASSERT_TRUE(sandbox_->WriteFile("/etc/default/tlp", "new\n"));
  EXPECT_EQ(EtcFile("tlp.conf"), "changed\n");
  EXPECT_EQ(TLPEntries(), (std::vector<std::string>{"tlp.conf", "tlp.conf.backup.1"}));
  EXPECT_EQ(EtcFile("default/tlp"), "new\n");
  // The layer on the machine's side is as written, and the machine's own /etc
  // is checked by the fixture on the way out.
  EXPECT_EQ(::kelvora::testing::ReadWholeFile(machine_->Path("etc/tlp.conf")), InitialTLPConf);
  EXPECT_FALSE(std::filesystem::exists(machine_->Path("etc/tlp.conf.backup.1")));
}

TEST_F(Sandboxed, OnlyLoopbackIsReachableAndOnlyStandInsAreOnPath) {
  // A shell with the sandbox's PATH finds the stand-ins and nothing of the
  // machine's own (no real package manager can run).
  Session shell(*sandbox_,
                {"/bin/sh", "-c",
                 "command -v tlp; command -v apt; command -v cat || echo no-cat; "
                 "/usr/bin/curl -s --max-time 5 -o /dev/null http://1.1.1.1/; echo curl=$?"},
                Session::Mode::Pipes, "", true);
  Exit e = shell.Wait();
  EXPECT_TRUE(e.Success()) << e.Describe();
  // curl's 7: it could not connect (the address is on no network).
  EXPECT_EQ(shell.Output(), sandbox_->BinDir() + "/tlp\n" + sandbox_->BinDir() + "/apt\nno-cat\ncurl=7\n");
}

}  // namespace
}  // namespace kelvora::e2e
