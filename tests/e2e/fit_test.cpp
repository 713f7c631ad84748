// Settings that fit the machine, through whole runs of the binary on the
// fixture machines: what a machine does not offer is named at the review and
// left out of the file; what has no effect there gets a note and stays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/e2e/harness.h"
#include "support/e2e/screens.h"
#include "support/machines.h"

namespace kelvora::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A run on the fixture machine named by the test's parameter.
class Fit : public EndToEnd {
 protected:
  void Build(const std::string& name) {
    host_ = std::make_unique<HostSnapshot>();
    programs_ = BuiltPrograms();
    MachineOptions options;
    options.fixtureInventory = false;
    machine_ = std::make_unique<Machine>(programs_, options);
    testing::WriteFixtureMachine(testing::FixtureMachineNamed(name), machine_->Layer());
    auto sandbox = Sandbox::Make(machine_->Layer());
    if (!sandbox && Sandbox::Unsupported(sandbox.error())) GTEST_SKIP() << sandbox.error().Text();
    ASSERT_TRUE(sandbox) << "sandbox: " << sandbox.error().Text();
    sandbox_.emplace(std::move(*sandbox));
  }
  void SetUp() override {}
};

// On the intel_pstate laptop, ondemand and the thresholds of a battery that
// has none are named and left out, and the disk APM level of its SSD gets a
// note; on the acpi-cpufreq desktop with a hard disk the same reply passes.
TEST_F(Fit, WhatTheMachineDoesNotOfferIsNamedAndLeftOut) {
  Build("IntelLaptop");
  StartService("machine-values");
  // The current file's own governor on AC, which the reply's left-out one no
  // longer replaces, is offered to be kept: "n".
  Answers answers;
  answers.review = "n\ny";
  RunResult r = Run(answers);
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_THAT(r.out, HasSubstr("\n\u26a0\ufe0f  TLP WILL NOT TAKE THESE SETTINGS AS WRITTEN:\n"
                               "   - CPU_SCALING_GOVERNOR_ON_AC = ondemand: this machine offers: performance powersave\n"
                               "   - START_CHARGE_THRESH_BAT0 = 75: battery BAT0 has no charge thresholds to set\n"
                               "   - STOP_CHARGE_THRESH_BAT0 = 80: battery BAT0 has no charge thresholds to set\n"
                               "These settings will be left out of the file.\n"
                               "\nNotes on these settings:\n"
                               "   - DISK_APM_LEVEL_ON_BAT = 128: no effect here: no disk of this machine is a "
                               "rotational SATA disk\n"));
  const std::string file = EtcFile("tlp.conf").value_or("");
  WrittenFile written = ParseWrittenFile(file);
  EXPECT_FALSE(written.settings.contains("CPU_SCALING_GOVERNOR_ON_AC")) << file;
  EXPECT_FALSE(written.settings.contains("START_CHARGE_THRESH_BAT0")) << file;
  EXPECT_EQ(written.settings["DISK_APM_LEVEL_ON_BAT"], "128");
  EXPECT_EQ(written.settings["CPU_SCALING_GOVERNOR_ON_BAT"], "powersave");
  EXPECT_THAT(file, HasSubstr("# left out: CPU_SCALING_GOVERNOR_ON_AC=ondemand (this machine offers: performance "
                              "powersave)\n"));
}

TEST_F(Fit, TheDesktopTakesTheSameReply) {
  Build("Desktop");
  StartService("machine-values");
  Answers answers;
  answers.review = "n\ny";  // the fixture file's governor on AC is not kept
  RunResult r = Run(answers);
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("TLP WILL NOT TAKE")));
  EXPECT_THAT(r.out, Not(HasSubstr("no effect here")));
  WrittenFile written = ParseWrittenFile(EtcFile("tlp.conf").value_or(""));
  EXPECT_EQ(written.settings["CPU_SCALING_GOVERNOR_ON_AC"], "ondemand");
}

}  // namespace
}  // namespace kelvora::e2e
