// The sandbox itself: what the binary sees inside, and that nothing it writes
// there reaches the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/e2e/harness.h"
#include "support/laptop.h"
#include "support/test_support.h"
#include "support/time_limits.h"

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

// The binary's time limits are shortened only in the test bed's build of it,
// which refuses a limit it does not know; the shipped binary holds no trace
// of the variable.
TEST_F(Sandboxed, OnlyTheTestBedsBuildTakesShortLimits) {
  const std::string variable(::kelvora::testing::TestBedLimitsVariable);
  struct Case {
    std::string given, error;
  };
  const Case cases[] = {
      {"probe=1000,tlp-stop=1000", "no time limit is named 'tlp-stop'"},
      {"probe=1s", "not a number of milliseconds above 0: 'probe=1s'"},
      {"probe=0", "not a number of milliseconds above 0: 'probe=0'"},
      {"probe", "no NAME=MILLISECONDS in 'probe'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    ProgramResult r = RunProgram(*sandbox_, {programs_.kelvoraTestBed, "--version"}, {variable + "=" + c.given});
    EXPECT_TRUE(r.exit.exited && r.exit.code == ::kelvora::testing::TestBedLimitsRefused) << r.exit.Describe();
    EXPECT_EQ(r.err, "kelvora_test_bed: " + variable + ": " + c.error + "\n");
    EXPECT_EQ(r.out, "");
  }
  ProgramResult taken = RunProgram(*sandbox_, {programs_.kelvoraTestBed, "--version"}, {variable + "=probe=1000"});
  EXPECT_TRUE(taken.exit.Success()) << taken.exit.Describe() << taken.err;
  EXPECT_EQ(taken.out, RunProgram(*sandbox_, {programs_.kelvora, "--version"}).out);

  auto holdsVariable = [&variable](const std::string& program) {
    std::string bytes(std::filesystem::file_size(program), '\0');
    std::ifstream file(program, std::ios::binary);
    EXPECT_TRUE(file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) << program;
    return bytes.find(variable) != std::string::npos;
  };
  EXPECT_TRUE(holdsVariable(programs_.kelvoraTestBed));
  EXPECT_FALSE(holdsVariable(programs_.kelvora));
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

// A machine whose /etc holds TLP files of its own: they are planted in a
// directory laid below the layer as the machine's /etc would be, and none of
// them shows inside unless the layer provides it; the machine's other files
// do, and the planted tree is left as it was.
TEST_F(Sandboxed, MachinesOwnTLPFilesAreHiddenInside) {
  ::kelvora::testing::TempDir host;
  const std::vector<std::pair<std::string, std::string>> planted = {
      {"tlp.conf", "TLP_ENABLE=0\n"},
      {"tlp.conf.backup.1700000000", "CPU_SCALING_GOVERNOR_ON_AC=powersave\n"},
      {"tlp.d/10-host.conf", "START_CHARGE_THRESH_BAT0=40\n"},
      {"tlp.d/20-fixture.conf", "STOP_CHARGE_THRESH_BAT0=50\n"},
      {"default/tlp", "TLP_ENABLE=0\n"},
      {"default/tlp.dpkg-old", "TLP_ENABLE=0\n"},
      {"tlp-extra/notes", "x\n"},
      {"host-only.conf", "kept\n"},
  };
  for (const auto& [rel, content] : planted) host.WriteFile(rel, content);
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(host.Root())) {
      files[entry.path().string()] = entry.is_regular_file() ? ::kelvora::testing::ReadWholeFile(entry.path()) : "dir";
    }
    return files;
  };
  auto before = snapshot();

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> layer;  // the fixture's own TLP files below etc/
    std::vector<std::string> etc, tlpD, defaults;           // TLP entries seen inside
  };
  const Case cases[] = {
      {"the fixture's tlp.conf alone", {{"tlp.conf", "TLP_ENABLE=1\n"}}, {"tlp.conf"}, {}, {}},
      {"a fixture drop-in directory",
       {{"tlp.conf", "TLP_ENABLE=1\n"}, {"tlp.d/20-fixture.conf", "STOP_CHARGE_THRESH_BAT0=90\n"}},
       {"tlp.conf", "tlp.d"},
       {"20-fixture.conf"},
       {}},
      {"no TLP files at all", {}, {}, {}, {}},
      {"the fixture's /etc/default/tlp", {{"default/tlp", "TLP_ENABLE=1\n"}}, {}, {}, {"tlp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachineOptions options;
    options.tlpConf.reset();
    Machine machine(programs_, options);
    for (const auto& [rel, content] : c.layer) machine.WriteLayerFile("etc/" + rel, content);
    SandboxOptions sandboxing;
    sandboxing.etcBelow = {host.Root()};
    auto sandbox = Sandbox::Make(machine.Layer(), sandboxing);
    ASSERT_TRUE(sandbox) << sandbox.error().Text();
    auto tlpNames = [&](const std::string& dir) {
      std::vector<std::string> names;
      for (const auto& name : sandbox->ListDir(dir).value_or(std::vector<std::string>{})) {
        if (name.starts_with("tlp")) names.push_back(name);
      }
      return names;
    };
    EXPECT_EQ(tlpNames("/etc"), c.etc);
    EXPECT_EQ(tlpNames("/etc/default"), c.defaults);
    EXPECT_EQ(sandbox->ListDir("/etc/tlp.d").value_or(std::vector<std::string>{}), c.tlpD);
    for (const auto& [rel, content] : c.layer) EXPECT_EQ(sandbox->ReadFile("/etc/" + rel), content) << rel;
    // What is not TLP's shows through.
    EXPECT_EQ(sandbox->ReadFile("/etc/host-only.conf"), "kept\n");
    EXPECT_TRUE(sandbox->ReadFile("/etc/hosts"));
  }
  // The try-out shows the machine's own files.
  Machine machine(programs_);
  SandboxOptions shown;
  shown.etcBelow = {host.Root()};
  shown.machineTLPFiles = true;
  auto sandbox = Sandbox::Make(machine.Layer(), shown);
  ASSERT_TRUE(sandbox) << sandbox.error().Text();
  EXPECT_EQ(sandbox->ReadFile("/etc/tlp.conf.backup.1700000000"), "CPU_SCALING_GOVERNOR_ON_AC=powersave\n");
  EXPECT_EQ(sandbox->ReadFile("/etc/default/tlp"), "TLP_ENABLE=0\n");
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace kelvora::e2e
