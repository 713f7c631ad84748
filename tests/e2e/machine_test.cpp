// Whole runs on each fixture machine: what the configuration request tells
// the service about the machine and the answers (and what it never tells),
// and how the rule-based fallback fits what the machine offers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/e2e/harness.h"
#include "support/machines.h"

namespace kelvora::e2e {
namespace {

using Settings = std::map<std::string, std::string>;

const std::string testPrompt =
    "Respond with a JSON object containing 'status': 'OK' to confirm the connection is working.";

const std::string aspmLine = "PCIe ASPM policies offered: default performance powersave powersupersave\n";
const std::string everyGovernorLine =
    "CPU governors offered: conservative ondemand userspace powersave performance schedutil\n";
const std::string preferencesLine =
    "Energy-performance preferences offered: default performance balance_performance balance_power power\n";

struct MachineCase {
  std::string name;  // of the fixture machine
  // The request's lines from "System:" on, for the answers below, with the
  // stand-in TLP 1.10.2.
  std::string facts;
  // The fallback for a development machine whose battery should last for
  // years: the governor on AC and the charge thresholds.
  std::string acGovernor;
  Settings thresholds;
};

std::string facts(const std::string& system, const std::string& machine) {
  return "System: " + system +
         "\n"
         "Profile: balanced, Use: development, Mode: efficient\n"
         "Battery priority: longevity\n"
         "Special requirements: Minimize fan noise, Maximum WiFi performance\n"
         "TLP release: 1.10.2\n" +
         machine +
         "\n"
         "Use only settings that TLP 1.10.2 knows, and only values this machine offers as listed above; where a list "
         "is unknown, leave its settings out.\n\n";
}

std::vector<MachineCase> machineCases() {
  return {
      {"IntelLaptop",
       facts("Laptop, ubuntu, 4 cores",
             "CPU frequency driver: intel_pstate (active)\n"
             "CPU governors offered: performance powersave\n" +
                 preferencesLine + "Platform profiles offered: unknown\n" + aspmLine +
                 "Batteries: BAT0 (charge thresholds: none)\n"
                 "Disks: SATA SSD\n"
                 "Wi-Fi: present\n"),
       "powersave",
       {}},
      {"Desktop",
       facts("Desktop, debian, 3 cores",
             "CPU frequency driver: acpi-cpufreq\n" + everyGovernorLine +
                 "Energy-performance preferences offered: unknown\n"
                 "Platform profiles offered: unknown\n" +
                 aspmLine +
                 "Batteries: none found\n"
                 "Disks: SATA HDD, SATA SSD\n"
                 "Wi-Fi: none\n"),
       "ondemand",
       {}},
      {"AMDLaptop",
       facts("Laptop, fedora, 4 cores",
             "CPU frequency driver: amd-pstate-epp (active)\n"
             "CPU governors offered: performance powersave\n" +
                 preferencesLine + "Platform profiles offered: quiet balanced performance\n" + aspmLine +
                 "Batteries: BAT1 (charge thresholds: none)\n"
                 "Disks: NVMe SSD, USB HDD\n"
                 "Wi-Fi: present\n"),
       "powersave",
       {}},
      {"ThresholdLaptop",
       facts("Laptop, arch, 4 cores",
             "CPU frequency driver: intel_cpufreq (passive)\n" + everyGovernorLine +
                 "Energy-performance preferences offered: unknown\n"
                 "Platform profiles offered: low-power balanced performance\n" +
                 aspmLine +
                 "Batteries: BAT0 (charge thresholds: start and stop), BAT1 (charge thresholds: start and stop)\n"
                 "Disks: SATA SSD\n"
                 "Wi-Fi: present\n"),
       "ondemand",
       {{"START_CHARGE_THRESH_BAT0", "75"},
        {"STOP_CHARGE_THRESH_BAT0", "80"},
        {"START_CHARGE_THRESH_BAT1", "75"},
        {"STOP_CHARGE_THRESH_BAT1", "80"}}},
      {"NVMeDesktop",
       facts("Desktop, opensuse-tumbleweed, 4 cores",
             "CPU frequency driver: amd-pstate (guided)\n" + everyGovernorLine +
                 "Energy-performance preferences offered: unknown\n"
                 "Platform profiles offered: unknown\n" +
                 aspmLine +
                 "Batteries: none found\n"
                 "Disks: NVMe SSD, NVMe SSD\n"
                 "Wi-Fi: present\n"),
       "ondemand",
       {}},
  };
}

void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.name; }

// The runs of this file start on the fixture machine of the case instead of
// the fixture laptop.
class MachineRun : public EndToEnd, public ::testing::WithParamInterface<MachineCase> {
 protected:
  void SetUp() override {
    host_ = std::make_unique<HostSnapshot>();
    programs_ = BuiltPrograms();
    MachineOptions options;
    options.fixtureInventory = false;
    machine_ = std::make_unique<Machine>(programs_, options);
    testing::WriteFixtureMachine(testing::FixtureMachineNamed(GetParam().name), machine_->Layer());
    auto sandbox = Sandbox::Make(machine_->Layer());
    if (!sandbox && Sandbox::Unsupported(sandbox.error())) {
      GTEST_SKIP() << "end-to-end runs need mount and network namespaces and an overlay of /etc: "
                   << sandbox.error().Text();
    }
    ASSERT_TRUE(sandbox) << "sandbox: " << sandbox.error().Text();
    sandbox_.emplace(std::move(*sandbox));
    sandbox_->RemoveFile("/etc/default/tlp");
  }
};

// Balanced, development, longevity, efficient, fan noise and Wi-Fi.
Answers everyAnswerGiven() {
  Answers answers;
  answers.preferences = {"a", "b", "c", "c", "a e", "y"};
  return answers;
}

TEST_P(MachineRun, TheRequestHoldsTheAnswersAndTheFactsAndNoIdentifier) {
  const MachineCase& c = GetParam();
  StartService("good");
  RunResult r = Run(everyAnswerGiven());
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;

  auto requests = service_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The connection test is the same on every machine.
  EXPECT_EQ(requests[0].Prompt(), testPrompt);
  const std::string prompt = requests[1].Prompt();
  const std::size_t from = prompt.find("System: ");
  const std::size_t to = prompt.find("Return JSON with this structure:\n");
  ASSERT_NE(from, std::string::npos) << prompt;
  ASSERT_NE(to, std::string::npos) << prompt;
  EXPECT_EQ(prompt.substr(from, to - from), c.facts);

  const testing::FixtureMachine& machine = testing::FixtureMachineNamed(c.name);
  ASSERT_FALSE(machine.Identifiers.empty());
  for (const RecordedRequest& q : requests) {
    for (const std::string& identifier : machine.Identifiers) {
      SCOPED_TRACE(identifier);
      EXPECT_EQ(q.Body.find(identifier), std::string::npos);
      EXPECT_EQ(q.Path.find(identifier), std::string::npos);
      for (const auto& [name, value] : q.Headers) EXPECT_EQ(value.find(identifier), std::string::npos) << name;
    }
  }
}

TEST_P(MachineRun, TheFallbackFitsTheMachine) {
  const MachineCase& c = GetParam();
  StartService("no-json");
  Answers answers;
  answers.preferences = {"", "b", "c", "", "", "y"};  // development, longevity
  answers.review = "n\ny";  // the fixture file's governors are not kept
  RunResult r = Run(answers);
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;

  auto written = EtcFile("tlp.conf");
  ASSERT_TRUE(written);
  // The rules for these answers, but for what the machine cannot take.
  Settings want = {{"TLP_ENABLE", "1"},
                   {"TLP_WARN_LEVEL", "3"},
                   {"CPU_SCALING_GOVERNOR_ON_AC", c.acGovernor},
                   {"CPU_SCALING_GOVERNOR_ON_BAT", "powersave"},
                   {"DISK_APM_LEVEL_ON_BAT", "128"},
                   {"DISK_SPINDOWN_TIMEOUT_ON_BAT", "0"},
                   {"DISK_APM_LEVEL_ON_AC", "254"},
                   {"DISK_SPINDOWN_TIMEOUT_ON_AC", "0"},
                   {"WIFI_PWR_ON_AC", "off"},
                   {"WIFI_PWR_ON_BAT", "on"},
                   {"USB_AUTOSUSPEND", "1"}};
  want.insert(c.thresholds.begin(), c.thresholds.end());
  EXPECT_EQ(ParseWrittenFile(*written).settings, want) << *written;
}

INSTANTIATE_TEST_SUITE_P(EveryFixtureMachine, MachineRun, ::testing::ValuesIn(machineCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvora::e2e
