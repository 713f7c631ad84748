/*
 * Checks the code that turns files under proc and sys into the hardware inventory, running it on
 * temporary roots that hold just what a test writes. Tests of single gatherers come first and
 * separate three situations: a source that is missing, one that cannot be read, and one with odd
 * content. The later tests run GatherSystemInfo, which joins the parts: failing CPU, memory or
 * battery sources leave their part empty, while a failed distribution detection fails the whole
 * call. A directory placed where a file is expected serves as the unreadable source.
 */
#include "system/inventory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/laptop.h"
#include "support/test_support.h"
#include "system/detector.h"
#include "system/gatherers.h"
#include "utils/context.h"

namespace kelvora::system {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// These prefixes have no leading slash, because they are joined to a temporary root, and end in
// one, so a file name can be appended directly.
constexpr const char* kCPUFreq = "sys/devices/system/cpu/cpu0/cpufreq/";
constexpr const char* kBat0 = "sys/class/power_supply/BAT0/";
constexpr const char* kBat1 = "sys/class/power_supply/BAT1/";

// Builds one processor block in the layout of /proc/cpuinfo, tabs included. The closing blank line
// lets blocks be joined as they are.
std::string cpuBlock(int n, const std::string& vendor, const std::string& model) {
  return "processor\t: " + std::to_string(n) + "\nvendor_id\t: " + vendor + "\ncpu family\t: 6\nmodel name\t: " +
         model + "\nflags\t\t: fpu vme de\n\n";
}

TEST(CPUInfoTest, CountsProcessorsAndTakesTheFirstBlock) {
  TempDir dir;
  std::string cpuinfo;
  for (int i = 0; i < 8; ++i) {
    // Later blocks carry different names, so a reader that let the last block win would report
    // "Other7" and "Model 7".
    cpuinfo += i == 0 ? cpuBlock(i, "AuthenticAMD", "AMD Ryzen 7 7840U")
                      : cpuBlock(i, "Other" + std::to_string(i), "Model " + std::to_string(i));
  }
  dir.WriteFile("proc/cpuinfo", cpuinfo);
  dir.WriteFile(std::string(kCPUFreq) + "scaling_governor", "schedutil\n");
  // The kernel gives kHz and the inventory holds MHz: 4700000 / 1000 = 4700. The minimum below
  // shows that the division truncates, as 400999 becomes 400 and not 401.
  dir.WriteFile(std::string(kCPUFreq) + "cpuinfo_max_freq", "4700000\n");
  dir.WriteFile(std::string(kCPUFreq) + "cpuinfo_min_freq", "400999\n");
  // Only cpu0 counts.
  dir.WriteFile("sys/devices/system/cpu/cpu1/cpufreq/cpuinfo_max_freq", "9900000\n");

  auto cpu = gatherCPUInfo(dir.Root());
  ASSERT_TRUE(cpu.has_value()) << cpu.error().Text();
  types::CPUInfo want;
  want.Model = "AMD Ryzen 7 7840U";
  want.Vendor = "AuthenticAMD";
  want.Cores = 8;
  want.MaxFrequency = 4700;
  want.MinFrequency = 400;
  want.Governor = "schedutil";
  want.Architecture = std::string(BuildArchitecture());
  EXPECT_EQ(*cpu, want);
}

TEST(CPUInfoTest, KeysAreTrimmedAndLowerCasedValuesTrimmed) {
  TempDir dir;
  // A line without ":" is skipped; a value may itself hold ":".
  dir.WriteFile("proc/cpuinfo",
                "  Processor  :0\n"
                "no colon here\n"
                "Model Name:   Cortex-A76: rev 1   \n"
                "Vendor_ID : ARM\n"
                "processor:\n");
  auto cpu = gatherCPUInfo(dir.Root());
  ASSERT_TRUE(cpu.has_value());
  // Counting goes by the key alone: "processor:" without a value still adds one, which makes two.
  EXPECT_EQ(cpu->Cores, 2);
  // The split is at the first colon, so the second one stays part of the model name.
  EXPECT_EQ(cpu->Model, "Cortex-A76: rev 1");
  EXPECT_EQ(cpu->Vendor, "ARM");
}

TEST(CPUInfoTest, FrequencyConversions) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // A trailing newline is accepted but a leading blank is not, so " 4700000" counts as no number
  // and gives 0. Division truncates toward zero: 999 gives 0 and -1500 gives -1, so negative
  // values are passed on and not clamped.
  const std::vector<Case> cases = {
      {"4700000\n", 4700}, {"999\n", 0}, {"abc\n", 0}, {" 4700000\n", 0}, {"", 0}, {"-1500\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    // No cpuinfo is written; its absence is no error, so the frequency can be tested alone.
    dir.WriteFile(std::string(kCPUFreq) + "cpuinfo_max_freq", c.text);
    auto cpu = gatherCPUInfo(dir.Root());
    ASSERT_TRUE(cpu.has_value());
    EXPECT_EQ(cpu->MaxFrequency, c.want);
  }
}

TEST(CPUInfoTest, MissingSources) {
  // A virtual machine without cpufreq and, here, without cpuinfo: nothing to
  // count, and still no error.
  TempDir dir;
  auto bare = gatherCPUInfo(dir.Root());
  ASSERT_TRUE(bare.has_value());
  types::CPUInfo want;
  // Architecture comes from the build and not from a file, so it is set even for an empty root.
  want.Architecture = std::string(BuildArchitecture());
  EXPECT_EQ(*bare, want);

  // cpufreq is read even when cpuinfo is missing.
  dir.WriteFile(std::string(kCPUFreq) + "scaling_governor", "performance\n");
  auto freqOnly = gatherCPUInfo(dir.Root());
  ASSERT_TRUE(freqOnly.has_value());
  EXPECT_EQ(freqOnly->Governor, "performance");
  EXPECT_EQ(freqOnly->Cores, 0);
}

TEST(CPUInfoTest, UnreadableCPUInfoIsAnError) {
  TempDir dir;
  // Unlike a missing cpuinfo, one that exists but cannot be read is an error, and the readable
  // governor below does not rescue the result.
  dir.MakeDir("proc/cpuinfo");
  dir.WriteFile(std::string(kCPUFreq) + "scaling_governor", "powersave\n");
  EXPECT_FALSE(gatherCPUInfo(dir.Root()).has_value());
}

TEST(MemoryInfoTest, ConvertsKilobytesToMebibytes) {
  struct Case {
    const char* name;
    const char* meminfo;
    types::MemoryInfo want;
  };
  // Values are total, available, used, total swap and used swap. In the first case 16318464 / 1024
  // = 15936 and 8159232 / 1024 = 7968, leaving 7968 used; 2097148 / 1024 truncates to 2047, and
  // swap in use comes to 1023. In the last case the line without a value is skipped and "MemTotal
  // 8192" counts despite its missing colon, replacing 4096, so the total is 8. "lots" is no
  // number, so available stays 0 and used equals the total.
  const std::vector<Case> cases = {
      {"full",
       "MemTotal:       16318464 kB\nMemFree:  100 kB\nMemAvailable:    8159232 kB\n"
       "SwapTotal:       2097148 kB\nSwapFree:        1048576 kB\n",
       {15936, 7968, 7968, 2047, 1023}},
      {"no MemAvailable: Used is Total", "MemTotal: 16318464 kB\n", {15936, 0, 15936, 0, 0}},
      {"no swap", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n", {2, 1, 1, 0, 0}},
      {"short lines, bad numbers, repeats",
       "MemTotal:\n\nMemTotal: 4096 kB\nMemAvailable: lots kB\nMemTotal 8192\nHugePages_Total:       0\n",
       {8, 0, 8, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.WriteFile("proc/meminfo", c.meminfo);
    auto mem = gatherMemoryInfo(dir.Root());
    ASSERT_TRUE(mem.has_value()) << mem.error().Text();
    EXPECT_EQ(*mem, c.want);
  }
}

TEST(MemoryInfoTest, MissingOrUnreadable) {
  TempDir dir;
  auto missing = gatherMemoryInfo(dir.Root());
  ASSERT_FALSE(missing.has_value());
  // The message names the usual path and not the temporary root.
  EXPECT_EQ(missing.error().Text(), "/proc/meminfo not found");

  dir.MakeDir("proc/meminfo");
  EXPECT_FALSE(gatherMemoryInfo(dir.Root()).has_value());
}

TEST(BatteryInfoTest, ReadsEveryAttribute) {
  TempDir dir;
  // The expected values below mirror what this helper writes, so the two have to change together.
  testing::WriteLaptop(dir);
  auto battery = gatherBatteryInfo(dir.Root());
  ASSERT_TRUE(battery.has_value()) << battery.error().Text();
  types::BatteryInfo want;
  want.Present = true;
  want.Status = "Discharging";
  want.Capacity = 87;
  want.EnergyFull = 52;  // 52,000,000 µWh
  want.EnergyNow = 45;   // 45,240,000 µWh, truncated
  want.PowerNow = 8;     // 8,300,000 µW
  want.Manufacturer = "SMP";
  want.Model = "5B10W13930";
  want.Technology = "Li-poly";
  want.CycleCount = 112;
  want.DesignCapacity = 57;
  EXPECT_EQ(*battery, want);
}

TEST(BatteryInfoTest, ChoosesBAT0ThenBAT1) {
  // The steps share one root and build on each other, adding batteries from the least preferred
  // name to the most preferred.
  TempDir dir;
  auto none = gatherBatteryInfo(dir.Root());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no battery found");

  // Another name is not considered.
  dir.WriteFile("sys/class/power_supply/BAT2/capacity", "10\n");
  EXPECT_FALSE(gatherBatteryInfo(dir.Root()).has_value());

  dir.WriteFile(std::string(kBat1) + "capacity", "64\n");
  auto bat1 = gatherBatteryInfo(dir.Root());
  ASSERT_TRUE(bat1.has_value());
  EXPECT_EQ(bat1->Capacity, 64);

  // An empty BAT0 directory still wins over BAT1.
  dir.MakeDir(kBat0);
  auto bat0 = gatherBatteryInfo(dir.Root());
  ASSERT_TRUE(bat0.has_value());
  EXPECT_TRUE(bat0->Present);
  EXPECT_EQ(bat0->Capacity, 0);
}

TEST(BatteryInfoTest, ChargeReportingBatteryLeavesEnergiesAtZero) {
  TempDir dir;
  dir.WriteFile(std::string(kBat0) + "status", "Charging\n");
  dir.WriteFile(std::string(kBat0) + "capacity", "55\n");
  // The charge files count µAh, not µWh, so their numbers must not end up in the energy fields.
  dir.WriteFile(std::string(kBat0) + "charge_full", "4000000\n");
  dir.WriteFile(std::string(kBat0) + "charge_now", "2200000\n");
  dir.WriteFile(std::string(kBat0) + "power_now", "800000\n");  // under 1 W
  dir.WriteFile(std::string(kBat0) + "cycle_count", "many\n");
  dir.WriteFile(std::string(kBat0) + "model_name", "\n");
  auto battery = gatherBatteryInfo(dir.Root());
  ASSERT_TRUE(battery.has_value());
  EXPECT_EQ(battery->Status, "Charging");
  EXPECT_EQ(battery->Capacity, 55);
  EXPECT_EQ(battery->EnergyFull, 0);
  EXPECT_EQ(battery->EnergyNow, 0);
  EXPECT_EQ(battery->DesignCapacity, 0);
  // 800000 µW is 0.8 W and truncates to 0, so a zero here does not mean that no power is drawn.
  EXPECT_EQ(battery->PowerNow, 0);
  // Text that is no number leaves the field at 0 and does not fail the battery as a whole.
  EXPECT_EQ(battery->CycleCount, 0);
  EXPECT_EQ(battery->Model, "");
}

// AC is connected when the machine runs on mains by the one rule
// (AdaptersTest): any adapter online, whatever its name, a USB Power
// Delivery source included; an adapter that tells nothing counts as none.
TEST(PowerSupplyInfoTest, ConnectedWhenAnAdapterIsOnline) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // under sys/class/power_supply
    bool want;
  };
  // In the ADP1 and AC case one adapter is offline and the other online, and one is enough. An
  // online file reading 1 does not count without a type beside it, since nothing then says that it
  // is an adapter.
  const std::vector<Case> cases = {
      {"none", {}, false},
      {"AC online", {{"AC/type", "Mains\n"}, {"AC/online", "1\n"}}, true},
      {"AC offline", {{"AC/type", "Mains\n"}, {"AC/online", "0\n"}}, false},
      {"ADP1 offline, AC online",
       {{"ADP1/type", "Mains\n"}, {"ADP1/online", "0\n"}, {"AC/type", "Mains\n"}, {"AC/online", "1\n"}},
       true},
      {"an adapter of another name", {{"ADP2/type", "Mains\n"}, {"ADP2/online", "1\n"}}, true},
      {"USB Power Delivery",
       {{"ucsi-source-psy-USBC000:001/type", "USB\n"},
        {"ucsi-source-psy-USBC000:001/usb_type", "C [PD] PD_PPS\n"},
        {"ucsi-source-psy-USBC000:001/online", "1\n"}},
       true},
      {"an online file without a type", {{"ADP0/online", "1\n"}}, false},
      {"empty online file", {{"ADP0/type", "Mains\n"}, {"ADP0/online", ""}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [rel, content] : c.files) dir.WriteFile("sys/class/power_supply/" + rel, content);
    // The result is a plain struct without an error state: having no adapter at all is a normal
    // answer.
    types::PowerSupplyInfo power = gatherPowerSupplyInfo(dir.Root());
    EXPECT_EQ(power.ACConnected, c.want);
    EXPECT_EQ(power.Online, c.want);
    // The type is "AC" in all these cases, even with no adapter or with a USB source, so it cannot
    // be used to tell them apart.
    EXPECT_EQ(power.Type, "AC");
  }
}

TEST(KernelInfoTest, VersionReleaseAndCommandLine) {
  TempDir dir;
  dir.WriteFile("proc/version", "Linux version 6.8.0-45-generic (buildd@lcy02) #45-Ubuntu SMP\n");
  dir.WriteFile("proc/sys/kernel/osrelease", "6.8.0-45-generic\n");
  dir.WriteFile("proc/cmdline", "BOOT_IMAGE=/vmlinuz root=/dev/sda2 ro quiet init=\"/bin/sh\" quiet=2 a=b=c\n");
  types::KernelInfo kernel = gatherKernelInfo(dir.Root());
  // Version is the third word of proc/version, whereas Release is read from osrelease; they agree
  // here because both files name the same kernel.
  EXPECT_EQ(kernel.Version, "6.8.0-45-generic");
  EXPECT_EQ(kernel.Release, "6.8.0-45-generic");
  // Words are split at their first "=", so "a=b=c" gives key a with value "b=c". A word without
  // "=" gets an empty value, and the double quotes around /bin/sh are removed.
  const types::StringMap want = {
      {"BOOT_IMAGE", "/vmlinuz"}, {"root", "/dev/sda2"}, {"ro", ""},
      {"quiet", "2"},  // the later word replaces the flag
      {"init", "/bin/sh"},        {"a", "b=c"},
  };
  EXPECT_EQ(kernel.Parameters, want);
}

TEST(KernelInfoTest, ShortOrMissingSources) {
  TempDir dir;
  EXPECT_EQ(gatherKernelInfo(dir.Root()), types::KernelInfo{});

  // Two words leave no third to use as the version, and the blank command line must give no
  // parameters, not one with an empty key.
  dir.WriteFile("proc/version", "Linux version\n");
  dir.WriteFile("proc/cmdline", "\n");
  EXPECT_EQ(gatherKernelInfo(dir.Root()), types::KernelInfo{});
}

class GatherSystemInfoTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Stays empty, so no lsb_release or package manager can be found. It must be declared before
  // path_, which reads its location.
  TempDir bin_;
  ScopedEnv path_{"PATH", bin_.Root()};
  utils::Context ctx_;
};

TEST_F(GatherSystemInfoTest, AssemblesTheLaptop) {
  testing::WriteLaptop(dir_);
  auto info = GatherSystemInfo(ctx_, dir_.Root());
  ASSERT_TRUE(info.has_value()) << info.error().Text();

  types::DistributionInfo distribution;
  distribution.ID = "ubuntu";
  distribution.Version = "24.04";
  // With no command on PATH, apt here is the table's answer for ubuntu.
  distribution.PackageManager = "apt";
  EXPECT_EQ(info->Distribution, distribution);

  EXPECT_EQ(info->CPU.Cores, 2);
  EXPECT_EQ(info->CPU.Vendor, "GenuineIntel");
  EXPECT_EQ(info->CPU.MaxFrequency, 4700);
  EXPECT_EQ(info->CPU.Architecture, BuildArchitecture());
  // Used is the difference of the first two figures: 15936 - 11718 = 4218.
  EXPECT_EQ(info->Memory, (types::MemoryInfo{15936, 11718, 4218, 2047, 1023}));
  ASSERT_TRUE(info->Battery.has_value());
  EXPECT_EQ(info->Battery->Capacity, 87);
  EXPECT_EQ(info->PowerSupply, (types::PowerSupplyInfo{false, "AC", false}));
  EXPECT_EQ(info->Kernel.Version, "6.8.0-45-generic");
  EXPECT_EQ(info->Kernel.Parameters.at("root"), "/dev/nvme0n1p2");
  EXPECT_EQ(info->Hardware.Chassis, "Notebook");
  EXPECT_EQ(info->Hardware.Manufacturer, "LENOVO");
  ASSERT_EQ(info->Hardware.StorageDevices.size(), 2u);
  EXPECT_EQ(info->Hardware.StorageDevices[0].Device, "/dev/nvme0n1");
  // Gathering leaves the TLP status at its default.
  EXPECT_EQ(info->TLPStatus, types::TLPStatus{});
}

TEST_F(GatherSystemInfoTest, FailingSourcesLeaveTheirPartEmpty) {
  // os-release only; cpuinfo and meminfo exist but cannot be read.
  dir_.WriteFile("etc/os-release", "ID=debian\n");
  dir_.MakeDir("proc/cpuinfo");
  dir_.MakeDir("proc/meminfo");
  // This file can be read, yet its value is dropped: the unreadable cpuinfo fails the CPU part,
  // and a failed part is left at its defaults instead of half filled.
  dir_.WriteFile(std::string(kCPUFreq) + "scaling_governor", "powersave\n");
  auto info = GatherSystemInfo(ctx_, dir_.Root());
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->CPU, types::CPUInfo{});  // Architecture and Governor included
  EXPECT_EQ(info->Memory, types::MemoryInfo{});
  EXPECT_FALSE(info->Battery.has_value());
  // The power supply part has no failing state, so its type is set even though the root has no
  // supplies.
  EXPECT_EQ(info->PowerSupply, (types::PowerSupplyInfo{false, "AC", false}));
  EXPECT_EQ(info->Kernel, types::KernelInfo{});
  EXPECT_EQ(info->Hardware, types::HardwareInfo{});
  EXPECT_EQ(info->Distribution.ID, "debian");
}

TEST_F(GatherSystemInfoTest, DetectionFailureFailsTheInventory) {
  testing::WriteLaptop(dir_);
  // Replaces the laptop's os-release with one that has no ID. The other sources stay complete, so
  // the failure is due to detection alone.
  dir_.WriteFile("etc/os-release", "NAME=Unnamed\n");
  auto info = GatherSystemInfo(ctx_, dir_.Root());
  ASSERT_FALSE(info.has_value());
  // Each layer puts its own prefix in front, and the two reasons of the detection are joined by a
  // semicolon.
  EXPECT_EQ(info.error().Text(),
            "failed to detect system: failed to detect Linux distribution: could not determine distribution from "
            "os-release; lsb_release command not available");
}

// The one test that reads this machine's own files: they must be gathered
// without error, whatever they hold.
TEST(GatherSystemInfoSmokeTest, ReadsThisMachine) {
  utils::Context ctx;
  // Without a root argument the real files are read, and PATH is the machine's own. The checks are
  // therefore limited to what does not depend on the hardware; the package manager, for instance,
  // is at least "unknown".
  auto info = GatherSystemInfo(ctx);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_FALSE(info->Distribution.ID.empty());
  EXPECT_FALSE(info->Distribution.PackageManager.empty());
  EXPECT_EQ(info->PowerSupply.Type, "AC");
}

}  // namespace
}  // namespace kelvora::system
