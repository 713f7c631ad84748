#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/client.h"
#include "ai/client_steps.h"
#include "support/test_support.h"
#include "types/types.h"
#include "utils/log_format.h"
#include "utils/logger.h"

namespace kelvora::ai {
namespace {

// Ends in two line breaks: the first closes the JSON line, the second makes the blank line before
// the closing request. Both belong to the span whose length the first test asserts.
constexpr std::string_view exampleStructure =
    "{\"description\": \"Config description\", \"settings\": {\"TLP_ENABLE\": \"1\", \"CPU_SCALING_GOVERNOR_ON_AC\": "
    "\"performance\", \"CPU_SCALING_GOVERNOR_ON_BAT\": \"powersave\", \"DISK_APM_LEVEL_ON_AC\": \"254\", "
    "\"DISK_APM_LEVEL_ON_BAT\": \"128\", \"WIFI_PWR_ON_AC\": \"off\", \"WIFI_PWR_ON_BAT\": \"on\", "
    "\"USB_AUTOSUSPEND\": \"1\"}, \"rationale\": {\"CPU_SCALING_GOVERNOR_ON_AC\": \"Max performance on AC\"}, "
    "\"warnings\": [\"Monitor temperatures\"]}\n"
    "\n";

// An intel_pstate laptop with TLP 1.6.1, answered balanced / development /
// longevity / adaptive with two special requirements.
const std::string workedExample =
    "Generate TLP configuration in JSON format.\n"
    "\n"
    "System: Laptop, ubuntu, 8 cores\n"
    "Profile: balanced, Use: development, Mode: adaptive\n"
    "Battery priority: longevity\n"
    "Special requirements: Minimize fan noise, Maximum WiFi performance\n"
    "TLP release: 1.6.1\n"
    "CPU frequency driver: intel_pstate (active)\n"
    "CPU governors offered: performance powersave\n"
    "Energy-performance preferences offered: default performance balance_performance balance_power power\n"
    "Platform profiles offered: low-power balanced performance\n"
    "PCIe ASPM policies offered: default performance powersave powersupersave\n"
    "Batteries: BAT0 (charge thresholds: start and stop)\n"
    "Disks: NVMe SSD, SATA HDD\n"
    "Wi-Fi: present\n"
    "\n"
    "Use only settings that TLP 1.6.1 knows, and only values this machine offers as listed above; where a list is "
    "unknown, leave its settings out.\n"
    "\n"
    "Return JSON with this structure:\n" +
    std::string(exampleStructure) + "Generate 8-10 TLP settings for this system.";

// A missing `thresholds` means unknown and is shown differently from false, which means none.
// `name` and `tlpName` are separate because the prompt prints "BATT as BAT0" when they differ, and
// "other battery" when `tlpName` is empty. The defaults describe a battery without a start
// threshold and without a fixed list of stop values.
types::BatteryCareInfo battery(std::string name, std::optional<bool> thresholds, std::string tlpName,
                               bool start = false, std::vector<std::string> stopLevels = {}) {
  types::BatteryCareInfo b;
  b.Name = std::move(name);
  b.Thresholds = thresholds;
  b.TLPName = std::move(tlpName);
  b.StartThreshold = start;
  b.StopLevels = std::move(stopLevels);
  return b;
}

types::StorageInfo disk(std::string device, std::string type, std::string bus) {
  types::StorageInfo d;
  d.Device = std::move(device);
  d.Type = std::move(type);
  // Reads d.Type, not `type`, which has been moved from by now. Only "HDD" counts as rotational;
  // an empty type does not.
  d.Rotational = d.Type == "HDD";
  d.Bus = std::move(bus);
  return d;
}

// The machine behind workedExample: each value here has its counterpart in that literal, so the
// two must be changed together.
types::SystemInfo laptop() {
  types::SystemInfo info;
  // emplace() creates the battery record so that Present can be set on it. A record without one is
  // described as "Desktop" in the test of unknown facts.
  info.Battery.emplace().Present = true;
  info.Distribution.ID = "ubuntu";
  info.CPU.Cores = 8;
  info.TLPStatus.Version = "1.6.1";
  info.Power.CPUDriver = "intel_pstate";
  // The mode is printed in brackets after the driver, as in "intel_pstate (active)".
  info.Power.CPUDriverMode = "active";
  info.Power.Governors = {"performance", "powersave"};
  info.Power.EnergyPerfPreferences = {"default", "performance", "balance_performance", "balance_power", "power"};
  info.Power.PlatformProfiles = {"low-power", "balanced", "performance"};
  info.Power.ASPMPolicies = {"default", "performance", "powersave", "powersupersave"};
  // The last argument sets the start threshold; together with known thresholds it gives "start and
  // stop" instead of "stop only".
  info.Power.Batteries = {battery("BAT0", true, "BAT0", true)};
  info.Power.WiFi = true;
  info.Hardware.StorageDevices = {disk("/dev/nvme0n1", "NVMe", "nvme"), disk("/dev/sda", "HDD", "sata")};
  return info;
}

// The special requirements are joined with a comma in the order given here.
types::UserPreferences answers() {
  types::UserPreferences p;
  p.PowerProfile = "balanced";
  p.UseCase = "development";
  p.BatteryPriority = "longevity";
  p.PerformanceMode = "adaptive";
  p.SpecialRequirements = {"Minimize fan noise", "Maximum WiFi performance"};
  return p;
}

// The line of the prompt that begins with `heading`, its line break
// included; "" when there is none.
std::string lineOf(const std::string& prompt, std::string_view heading) {
  // Searching for a line break plus the heading ties the match to the start of a line, so the same
  // words in mid-line are not taken. The very first line of the prompt has no break before it and
  // cannot be found this way.
  const std::size_t at = prompt.find("\n" + std::string(heading));
  if (at == std::string::npos) return "";
  // `at` is the break before the line, so the difference counts the line and its own break: in
  // "a\nbc\n" with heading "b", at is 1, the next break is at 4, and substr(2, 3) gives "bc\n". On
  // a last line without a break, find gives npos and substr stops at the end of the text.
  return prompt.substr(at + 1, prompt.find('\n', at + 1) - at);
}

class PromptTest : public ::testing::Test {
 protected:
  // Must stay declared before client_: members are built in this order and the client's logger
  // takes this descriptor. Destruction runs in reverse, so the descriptor outlives the client.
  testing::CapturedOutput out_;
  // The key, the endpoint and the model are distinctive on purpose: a later test searches the
  // prompt for each of them.
  Client client_{types::AIConfig{.Provider = "groq",
                                 .APIKey = "sk-very-secret-key",
                                 .Endpoint = "http://127.0.0.1:9/v1/chat/completions",
                                 .Model = "secret-model-name",
                                 .MaxTokens = 1500,
                                 .Temperature = 0.3},
                 utils::NewLoggerWithOutput(out_.Fd())};
};

TEST_F(PromptTest, WorkedExampleByteForByte) {
  std::string prompt = ClientSteps(client_).buildPrompt(laptop(), answers());
  EXPECT_EQ(prompt, workedExample);
  // The example structure stands between its heading and the closing
  // request, 406 bytes.
  const std::string heading = "Return JSON with this structure:\n";
  std::size_t from = prompt.find(heading) + heading.size();
  std::size_t to = prompt.find("Generate 8-10");
  EXPECT_EQ(to - from, 406u);
  EXPECT_NE(prompt.back(), '\n');
  // Nothing is logged while the prompt is built.
  EXPECT_EQ(out_.Text(), "");
}

// A machine of which nothing is known: every fact says so, and the record's
// empty values are never taken for "none offered".
TEST_F(PromptTest, UnknownFactsSayUnknown) {
  types::SystemInfo info;
  info.Distribution.ID = "debian";
  info.CPU.Cores = 2;
  types::UserPreferences p = answers();
  p.SpecialRequirements.clear();
  const std::string prompt = ClientSteps(client_).buildPrompt(info, p);
  const std::string from = "System: ";
  const std::string to = "Return JSON with this structure:\n";
  EXPECT_EQ(prompt.substr(prompt.find(from), prompt.find(to) - prompt.find(from)),
            "System: Desktop, debian, 2 cores\n"
            "Profile: balanced, Use: development, Mode: adaptive\n"
            "Battery priority: longevity\n"
            "Special requirements: none\n"
            "TLP release: unknown\n"
            "CPU frequency driver: unknown\n"
            "CPU governors offered: unknown\n"
            "Energy-performance preferences offered: unknown\n"
            "Platform profiles offered: unknown\n"
            "PCIe ASPM policies offered: unknown\n"
            "Batteries: none found\n"
            "Disks: none found\n"
            "Wi-Fi: unknown\n"
            "\n"
            "Use only settings that the installed TLP knows, and only values this machine offers as listed above; "
            "where a list is unknown, leave its settings out.\n"
            "\n");
}

TEST_F(PromptTest, EachFactAsItIsShown) {
  struct Case {
    const char* name;
    void (*change)(types::SystemInfo&);
    std::string line;
  };
  const Case cases[] = {
      {"driver without a mode",
       [](types::SystemInfo& i) {
         i.Power.CPUDriver = "acpi-cpufreq";
         i.Power.CPUDriverMode = "";
       },
       "CPU frequency driver: acpi-cpufreq\n"},
      {"batteries of every kind",
       [](types::SystemInfo& i) {
         i.Power.Batteries = {
             battery("BAT0", false, "BAT0"),
             battery("BAT1", std::nullopt, "BAT1"),
             battery("BATT", true, "BAT0"),
             battery("CMB0", true, "BAT0", false, {"0", "1"}),
             battery("macsmc-battery", false, ""),
         };
       },
       "Batteries: BAT0 (charge thresholds: none), BAT1 (charge thresholds: unknown), BATT as BAT0 (charge "
       "thresholds: stop only), CMB0 as BAT0 (charge thresholds: stop only, values 0 1), other battery (no TLP "
       "settings)\n"},
      {"disks by bus and media",
       [](types::SystemInfo& i) {
         i.Hardware.StorageDevices = {
             disk("/dev/sda", "SSD", "sata"),   disk("/dev/sdb", "HDD", "usb"),  disk("/dev/mmcblk0", "SSD", "mmc"),
             disk("/dev/vda", "HDD", "virtio"), disk("/dev/nvme0n1", "NVMe", ""), disk("/dev/sdc", "SSD", ""),
             disk("/dev/sr0", "", ""),
         };
       },
       "Disks: SATA SSD, USB HDD, MMC SSD, virtio HDD, NVMe SSD, SSD, disk\n"},
      {"no Wi-Fi", [](types::SystemInfo& i) { i.Power.WiFi = false; }, "Wi-Fi: none\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::SystemInfo info = laptop();
    c.change(info);
    std::string heading = c.line.substr(0, c.line.find(':') + 1);
    EXPECT_EQ(lineOf(ClientSteps(client_).buildPrompt(info, answers()), heading), c.line);
  }
}

TEST_F(PromptTest, CustomValuesOnlyWhenGiven) {
  types::UserPreferences p = answers();
  p.PowerProfile = "custom";
  EXPECT_EQ(lineOf(ClientSteps(client_).buildPrompt(laptop(), p), "Custom values"), "");
  EXPECT_NE(ClientSteps(client_).buildPrompt(laptop(), p).find("Profile: custom, Use: development, Mode: adaptive\n"),
            std::string::npos);

  // The answers as the TLP settings they name, values as typed; answers
  // under another key name no setting.
  p.CustomSettings = {{"cpu_governor_ac", "schedutil"}, {"disk_apm_battery", "100"}, {"usb_autosuspend", "0"}};
  EXPECT_EQ(lineOf(ClientSteps(client_).buildPrompt(laptop(), p), "Custom values"),
            "Custom values (keep them): CPU_SCALING_GOVERNOR_ON_AC=schedutil, DISK_APM_LEVEL_ON_BAT=100\n");
}

// Whatever else the inventory holds stays out: what names the machine, its
// parts or its owner, and nothing of the client.
TEST_F(PromptTest, HoldsNoIdentifierAndNothingOfTheClient) {
  types::SystemInfo info = laptop();
  info.CPU.Model = "cpu-model-7731";
  info.Battery->Manufacturer = "battery-maker-7731";
  info.Battery->Model = "battery-model-7731";
  info.Hardware.Manufacturer = "sys-vendor-7731";
  info.Hardware.ProductName = "product-7731";
  info.Hardware.StorageDevices[0].Model = "disk-model-7731";
  info.Hardware.StorageDevices[0].Device = "/dev/disk-7731";
  info.Kernel.Parameters = {{"root", "UUID=0f3c9a7e-7731"}};
  info.Kernel.Release = "kernel-7731";
  info.Power.Batteries[0].StartFile = "/sys/start-7731";
  info.Power.Batteries[0].StopFile = "/sys/stop-7731";
  info.TLPStatus.ConfigPath = "/etc/tlp-7731.conf";
  info.TLPStatus.CurrentConfig = {{"TLP_DEFAULT_MODE", "AC-7731"}};
  std::string prompt = ClientSteps(client_).buildPrompt(info, answers());
  for (const char* absent : {"7731", "sk-very-secret-key", "secret-model-name", "127.0.0.1"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(prompt.find(absent), std::string::npos);
  }
}

TEST_F(PromptTest, ValuesAreInsertedUnchanged) {
  types::SystemInfo info = laptop();
  info.Distribution.ID = " opensuse-tumbleweed \"x\"";
  info.CPU.Cores = 0;
  std::string prompt = ClientSteps(client_).buildPrompt(info, answers());
  // A count that could not be read is said to be unknown, never 0.
  EXPECT_NE(prompt.find("System: Laptop,  opensuse-tumbleweed \"x\", an unknown number of cores\n"),
            std::string::npos);
  info.CPU.Cores = 64;
  EXPECT_NE(ClientSteps(client_).buildPrompt(info, answers()).find(", 64 cores\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvora::ai
