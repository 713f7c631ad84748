#include "support/machines.h"

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace kelvora::testing {
namespace {

// What the firmware, the distribution and the boot loader know of the
// machine: the host name, the serial numbers and UUIDs, the root file
// system's UUID on the kernel command line.
struct Identity {
  std::string hostName;
  std::string osRelease;
  std::string chassisType;
  std::string vendor;
  std::string product;
  std::string productSerial;
  std::string productUUID;
  std::string boardSerial;
  std::string machineID;
  std::string rootUUID;
};

struct Processors {
  int count;            // listed in /sys; those online are in /proc/cpuinfo
  int offline = -1;     // a CPU taken offline: no cpufreq, not in cpuinfo
  std::string vendor;   // vendor_id
  std::string model;    // model name
  std::string driver;   // scaling_driver
  std::string governors;    // scaling_available_governors as the kernel writes it
  std::string preferences;  // energy_performance_available_preferences; "" none
  std::string governor;     // scaling_governor
};

struct Disk {
  std::string name;        // "nvme0n1", "sda"
  std::string path;        // its directory below /sys: "devices/.../nvme/nvme0/nvme0n1"
  std::string deviceLink;  // its "device" link ("../../nvme0")
  std::string deviceDir;   // where that link leads, below /sys
  std::string model;       // as the kernel pads it
  std::string serial;      // NVMe: the controller's serial; SCSI: in the wwid
  bool rotational;
  long long blocks;  // 1 KiB
};

class Builder {
 public:
  explicit Builder(std::string name) { m_.Name = std::move(name); }

  void file(const std::string& rel, const std::string& content) { m_.Files.emplace_back(rel, content); }
  void line(const std::string& rel, const std::string& text) { file(rel, text + "\n"); }
  void link(const std::string& rel, const std::string& target) { m_.Links.emplace_back(rel, target); }
  void identifier(const std::string& text) { m_.Identifiers.push_back(text); }

  void identity(const Identity& id) {
    line("etc/hostname", id.hostName);
    line("proc/sys/kernel/hostname", id.hostName);
    line("etc/machine-id", id.machineID);
    file("etc/os-release", id.osRelease);
    const std::string dmi = "sys/class/dmi/id/";
    line(dmi + "chassis_type", id.chassisType);
    line(dmi + "sys_vendor", id.vendor);
    line(dmi + "product_name", id.product);
    line(dmi + "product_serial", id.productSerial);
    line(dmi + "product_uuid", id.productUUID);
    line(dmi + "board_serial", id.boardSerial);
    line(dmi + "chassis_serial", id.productSerial);
    for (const std::string* text :
         {&id.hostName, &id.productSerial, &id.productUUID, &id.boardSerial, &id.machineID, &id.rootUUID}) {
      identifier(*text);
    }
  }

  void kernel(const std::string& release, const std::string& options, const std::string& rootUUID) {
    line("proc/version", "Linux version " + release + " (builder@localhost) #1 SMP PREEMPT_DYNAMIC");
    line("proc/sys/kernel/osrelease", release);
    line("proc/cmdline", "BOOT_IMAGE=/boot/vmlinuz-" + release + " root=UUID=" + rootUUID + " ro " + options);
    file("proc/meminfo",
         "MemTotal:       16063992 kB\nMemFree:         9432112 kB\nMemAvailable:   12118444 kB\n"
         "SwapTotal:       8388604 kB\nSwapFree:        8388604 kB\n");
  }

  // cpuN/cpufreq is a link to its policy, as the kernel makes it.
  void processors(const Processors& p) {
    std::string cpuinfo;
    const std::string cpu = "sys/devices/system/cpu/";
    for (int i = 0; i < p.count; ++i) {
      const std::string n = std::to_string(i);
      if (i == p.offline) {
        line(cpu + "cpu" + n + "/online", "0");
        continue;
      }
      cpuinfo += "processor\t: " + n + "\nvendor_id\t: " + p.vendor + "\nmodel name\t: " + p.model +
                 "\ncpu MHz\t\t: 1800.000\n\n";
      if (i > 0) line(cpu + "cpu" + n + "/online", "1");
      link(cpu + "cpu" + n + "/cpufreq", "../cpufreq/policy" + n);
      const std::string policy = cpu + "cpufreq/policy" + n + "/";
      line(policy + "scaling_driver", p.driver);
      file(policy + "scaling_available_governors", p.governors);
      line(policy + "scaling_governor", p.governor);
      line(policy + "cpuinfo_max_freq", "4700000");
      line(policy + "cpuinfo_min_freq", "400000");
      if (!p.preferences.empty()) {
        file(policy + "energy_performance_available_preferences", p.preferences);
        line(policy + "energy_performance_preference", "balance_performance");
      }
    }
    file("proc/cpuinfo", cpuinfo);
    line(cpu + "online", p.offline < 0 ? "0-" + std::to_string(p.count - 1) : "0-" + std::to_string(p.offline - 1));
  }

  void aspm(const std::string& policy) { file("sys/module/pcie_aspm/parameters/policy", policy); }

  // A battery of the machine itself; `thresholds` adds the kernel's files
  // for the charge thresholds and the charge behaviour.
  void battery(const std::string& name, const std::string& serial, bool thresholds) {
    const std::string dir = "sys/devices/LNXSYSTM:00/LNXSYBUS:00/PNP0C0A:00/power_supply/" + name + "/";
    link("sys/class/power_supply/" + name, "../../devices/LNXSYSTM:00/LNXSYBUS:00/PNP0C0A:00/power_supply/" + name);
    for (auto [attribute, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"type", "Battery"}, {"present", "1"}, {"status", "Discharging"}, {"capacity", "81"},
             {"energy_full", "50120000"}, {"energy_full_design", "57000000"}, {"energy_now", "40600000"},
             {"power_now", "7430000"}, {"technology", "Li-poly"}, {"cycle_count", "214"},
             {"manufacturer", "Celxpert"}, {"model_name", "5B10W51867"}}) {
      line(dir + attribute, value);
    }
    line(dir + "serial_number", serial);
    identifier(serial);
    if (thresholds) {
      line(dir + "charge_control_start_threshold", "0");
      line(dir + "charge_control_end_threshold", "100");
      line(dir + "charge_behaviour", "[auto] inhibit-charge force-discharge");
    }
  }

  // The battery of a wireless game pad: its name holds the pad's address.
  void peripheralBattery(const std::string& address) {
    const std::string name = "hid-" + address + "-battery";
    const std::string dir = "sys/devices/virtual/misc/uhid/0005:054C:0CE6.0004/power_supply/" + name + "/";
    link("sys/class/power_supply/" + name, "../../devices/virtual/misc/uhid/0005:054C:0CE6.0004/power_supply/" + name);
    line(dir + "type", "Battery");
    line(dir + "scope", "Device");
    line(dir + "present", "1");
    line(dir + "capacity", "60");
    line(dir + "charge_control_end_threshold", "100");  // never TLP's business
    identifier(address);
  }

  void adapter(const std::string& name, const std::string& online) {
    const std::string dir = "sys/devices/LNXSYSTM:00/LNXSYBUS:00/ACPI0003:00/power_supply/" + name + "/";
    link("sys/class/power_supply/" + name, "../../devices/LNXSYSTM:00/LNXSYBUS:00/ACPI0003:00/power_supply/" + name);
    line(dir + "type", "Mains");
    line(dir + "online", online);
  }

  // A network interface at `device` (below /sys); a wireless one has a
  // "wireless" directory, or only its radio's link when `phyLink` is set.
  void network(const std::string& name, const std::string& device, const std::string& mac, bool wireless,
               bool phyLink = false) {
    const std::string dir = device + "/net/" + name;
    link("sys/class/net/" + name, "../../" + dir);
    line("sys/" + dir + "/address", mac);
    line("sys/" + dir + "/type", "1");
    line("sys/" + dir + "/operstate", "up");
    identifier(mac);
    if (!wireless) return;
    if (phyLink) {
      link("sys/" + dir + "/phy80211", "../../ieee80211/phy0");
      line("sys/" + device + "/ieee80211/phy0/macaddress", mac);
    } else {
      m_.Dirs.push_back("sys/" + dir + "/wireless");
    }
  }

  void loopback() {
    link("sys/class/net/lo", "../../devices/virtual/net/lo");
    line("sys/devices/virtual/net/lo/address", "00:00:00:00:00:00");
    line("sys/devices/virtual/net/lo/type", "772");
  }

  // The disks and one partition of each, in /proc/partitions and /sys.
  void disks(const std::vector<Disk>& disks) {
    std::string partitions = "major minor  #blocks  name\n\n";
    char row[160];
    for (const Disk& d : disks) {
      const bool nvme = d.name.starts_with("nvme");
      const std::string part = d.name + (nvme ? "p1" : "1");
      const int major = nvme ? 259 : 8;
      std::snprintf(row, sizeof row, " %3d %8d %10lld %s\n", major, 0, d.blocks, d.name.c_str());
      partitions += row;
      std::snprintf(row, sizeof row, " %3d %8d %10lld %s\n", major, 1, d.blocks - 1024, part.c_str());
      partitions += row;

      link("sys/block/" + d.name, "../" + d.path);
      link("sys/class/block/" + d.name, "../../" + d.path);
      link("sys/class/block/" + part, "../../" + d.path + "/" + part);
      line("sys/" + d.path + "/queue/rotational", d.rotational ? "1" : "0");
      line("sys/" + d.path + "/size", std::to_string(d.blocks * 2));
      line("sys/" + d.path + "/" + part + "/partition", "1");
      link("sys/" + d.path + "/device", d.deviceLink);
      line("sys/" + d.deviceDir + "/model", d.model);
      if (nvme) {
        line("sys/" + d.deviceDir + "/serial", d.serial);
      } else {
        line("sys/" + d.deviceDir + "/vendor", "ATA     ");
        line("sys/" + d.deviceDir + "/wwid", "t10.ATA     " + d.model + " " + d.serial);
      }
      identifier(d.model.substr(0, d.model.find_last_not_of(' ') + 1));
      identifier(d.serial);
    }
    file("proc/partitions", partitions);
  }

  void noBatteries() { m_.Dirs.push_back("sys/class/power_supply"); }

  FixtureMachine take() { return std::move(m_); }
  types::PowerFacts& power() { return m_.Power; }
  std::vector<types::StorageInfo>& expectedDisks() { return m_.Disks; }

 private:
  FixtureMachine m_;
};

types::BatteryCareInfo care(std::string name, std::string tlpName, std::optional<bool> thresholds) {
  types::BatteryCareInfo b;
  b.Name = std::move(name);
  b.TLPName = std::move(tlpName);
  b.Thresholds = thresholds;
  return b;
}

types::StorageInfo storage(std::string device, std::string type, int64_t size, std::string model, std::string bus) {
  types::StorageInfo s;
  s.Device = std::move(device);
  s.Type = std::move(type);
  s.Size = size;
  s.Model = std::move(model);
  s.Rotational = s.Type == "HDD";
  s.Bus = std::move(bus);
  return s;
}

const std::string activePstateGovernors = "performance powersave \n";
const std::string everyGovernor = "conservative ondemand userspace powersave performance schedutil \n";
const std::vector<std::string> everyGovernorList = {"conservative", "ondemand",    "userspace",
                                                    "powersave",    "performance", "schedutil"};
const std::string preferences = "default performance balance_performance balance_power power \n";
const std::vector<std::string> preferenceList = {"default", "performance", "balance_performance", "balance_power",
                                                 "power"};
const std::vector<std::string> aspmList = {"default", "performance", "powersave", "powersupersave"};

const std::string nvmePath = "devices/pci0000:00/0000:00:06.0/0000:02:00.0/nvme/nvme0/nvme0n1";
const std::string nvmeController = "devices/pci0000:00/0000:00:06.0/0000:02:00.0/nvme/nvme0";
const std::string sataPath = "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
const std::string sataDevice = "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";

FixtureMachine intelLaptop() {
  Builder b("IntelLaptop");
  b.identity({"elitebook-ops-17",
              "NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"24.04\"\n",
              "10",
              "HP",
              "HP EliteBook 840 G10 Notebook PC",
              "5CG3412XYZ",
              "6b3a1f0e-8d52-4c1a-9e77-0b9c2f4d8a11",
              "PKDNA0C8J3B1QZ",
              "d41f5a0c9e2b4b7f8a63c1e05b9d7f24",
              "0f3c9a7e-5b21-4d8e-a6c4-93e1f0b2d758"});
  b.kernel("6.8.0-45-generic", "quiet splash", "0f3c9a7e-5b21-4d8e-a6c4-93e1f0b2d758");
  b.processors({4, -1, "GenuineIntel", "13th Gen Intel(R) Core(TM) i7-1365U", "intel_pstate", activePstateGovernors,
                preferences, "powersave"});
  b.line("sys/devices/system/cpu/intel_pstate/status", "active");
  b.line("sys/devices/system/cpu/intel_pstate/no_turbo", "0");
  b.aspm("[default] performance powersave powersupersave \n");
  b.battery("BAT0", "41207-HPQ-8831", false);
  b.adapter("AC", "1");
  b.loopback();
  b.network("wlp0s20f3", "devices/pci0000:00/0000:00:14.3", "3c:91:80:5e:2a:7d", true);
  b.disks({{"sda", sataPath, "../../../0:0:0:0", sataDevice, "SAMSUNG MZNLN256", "S3TANX0K508123", false, 250059096}});

  b.power() = {"intel_pstate", "active", {"performance", "powersave"}, preferenceList, {}, aspmList,
               {care("BAT0", "BAT0", false)}, true};
  b.expectedDisks() = {storage("/dev/sda", "SSD", 238, "SAMSUNG MZNLN256", "sata")};
  return b.take();
}

FixtureMachine desktop() {
  Builder b("Desktop");
  b.identity({"tower-basement",
              "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n",
              "3",
              "Gigabyte Technology Co., Ltd.",
              "B85M-D3H",
              "To be filled by O.E.M. 88231",
              "03c00218-044d-05e3-9d06-7a0700080009",
              "MB-1404A8123761",
              "7be1c2e4a90d4f3bb1d5a26e0c3f9e81",
              "b2e71c40-66f1-4f0e-9d3a-5c8e21a7f4d9"});
  b.kernel("6.1.0-25-amd64", "quiet intel_pstate=disable", "b2e71c40-66f1-4f0e-9d3a-5c8e21a7f4d9");
  b.processors({4, 3, "GenuineIntel", "Intel(R) Core(TM) i5-4590 CPU @ 3.30GHz", "acpi-cpufreq", everyGovernor, "",
                "schedutil"});
  b.aspm("default performance [powersave] powersupersave \n");
  b.noBatteries();
  b.loopback();
  b.network("enp3s0", "devices/pci0000:00/0000:00:1c.2/0000:03:00.0", "94:de:80:6a:1b:c4", false);
  b.disks({{"sda", sataPath, "../../../0:0:0:0", sataDevice, "WDC WD20EZRZ-00Z", "WD-WCC4M0XK1234", true, 1953514584},
           {"sdb", "devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sdb", "../../../1:0:0:0",
            "devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0", "CT500MX500SSD1  ", "1904E1E5A6B7",
            false, 488386584}});

  b.power() = {"acpi-cpufreq", "", everyGovernorList, {}, {}, aspmList, {}, false};
  b.expectedDisks() = {storage("/dev/sda", "HDD", 1863, "WDC WD20EZRZ-00Z", "sata"),
                       storage("/dev/sdb", "SSD", 465, "CT500MX500SSD1", "sata")};
  return b.take();
}

FixtureMachine amdLaptop() {
  Builder b("AMDLaptop");
  b.identity({"zephyrus-g14-kj",
              "NAME=\"Fedora Linux\"\nID=fedora\nVERSION_ID=40\n",
              "10",
              "ASUSTeK COMPUTER INC.",
              "ROG Zephyrus G14 GA402XV",
              "N6NRKD00349817B",
              "a7f2c9e1-3d4b-4e8a-b6f0-1c2d3e4f5a6b",
              "R913NBCV00X3KJD",
              "2c8e4b1f7a9d4e6c8b0a1d3f5e7c9b2a",
              "e4d3c2b1-a0f9-4e8d-b7c6-5a4b3c2d1e0f"});
  b.kernel("6.10.6-200.fc40.x86_64", "rhgb quiet amd_pstate=active", "e4d3c2b1-a0f9-4e8d-b7c6-5a4b3c2d1e0f");
  b.processors({4, -1, "AuthenticAMD", "AMD Ryzen 9 7940HS w/ Radeon 780M Graphics", "amd-pstate-epp",
                activePstateGovernors, preferences, "powersave"});
  b.line("sys/devices/system/cpu/amd_pstate/status", "active");
  b.line("sys/firmware/acpi/platform_profile_choices", "quiet balanced performance");
  b.line("sys/firmware/acpi/platform_profile", "balanced");
  b.aspm("[default] performance powersave powersupersave \n");
  b.battery("BAT1", "ASUS-BT-00731942", false);
  b.peripheralBattery("3c:28:6d:11:42:e9");
  b.adapter("ACAD", "0");
  b.loopback();
  b.network("wlan0", "devices/pci0000:00/0000:00:02.2/0000:03:00.0", "f4:26:79:c3:0a:5e", true, true);
  b.disks({{"nvme0n1", nvmePath, "../../nvme0", nvmeController, "Micron 2400 MTFDKBA1T0QFM", "22493C8A1F0B", false,
            1000204632},
           {"sda", "devices/pci0000:00/0000:00:08.1/0000:65:00.3/usb2/2-1/2-1:1.0/host0/target0:0:0/0:0:0:0/block/sda",
            "../../../0:0:0:0", "devices/pci0000:00/0000:00:08.1/0000:65:00.3/usb2/2-1/2-1:1.0/host0/target0:0:0/0:0:0:0",
            "Extreme Pro     ", "AA010215221712570891", true, 62522712}});

  b.power() = {"amd-pstate-epp", "active", {"performance", "powersave"}, preferenceList,
               {"quiet", "balanced", "performance"}, aspmList, {care("BAT1", "BAT1", false)}, true};
  b.expectedDisks() = {storage("/dev/nvme0n1", "NVMe", 953, "Micron 2400 MTFDKBA1T0QFM", "nvme"),
                       storage("/dev/sda", "HDD", 59, "Extreme Pro", "usb")};
  return b.take();
}

FixtureMachine thresholdLaptop() {
  Builder b("ThresholdLaptop");
  b.identity({"thinkpad-lab-3",
              "NAME=\"Arch Linux\"\nID=arch\nBUILD_ID=rolling\n",
              "10",
              "LENOVO",
              "20L5CTO1WW",
              "PF1ABCDE",
              "5e9d0c84-2b7a-11b2-a85c-8f3b2e1d4c6a",
              "L1HF83B02KX",
              "9a8b7c6d5e4f40318293a4b5c6d7e8f9",
              "1d2e3f40-5a6b-4c7d-8e9f-a0b1c2d3e4f5"});
  b.kernel("6.10.10-arch1-1", "intel_pstate=passive", "1d2e3f40-5a6b-4c7d-8e9f-a0b1c2d3e4f5");
  b.processors({4, -1, "GenuineIntel", "Intel(R) Core(TM) i5-8350U CPU @ 1.70GHz", "intel_cpufreq", everyGovernor, "",
                "schedutil"});
  b.line("sys/devices/system/cpu/intel_pstate/status", "passive");
  b.line("sys/firmware/acpi/platform_profile_choices", "low-power balanced performance");
  b.line("sys/devices/platform/thinkpad_acpi/uevent", "DRIVER=thinkpad_acpi");
  b.aspm("[default] performance powersave powersupersave \n");
  b.battery("BAT0", "SMP-00A7712", true);
  b.battery("BAT1", "SMP-00B8823", true);
  b.adapter("AC", "1");
  b.loopback();
  b.network("wlp3s0", "devices/pci0000:00/0000:00:1c.6/0000:03:00.0", "a0:c5:89:2f:7e:10", true);
  b.network("enp0s31f6", "devices/pci0000:00/0000:00:1f.6", "8c:16:45:9d:3a:b2", false);
  b.disks({{"sda", sataPath, "../../../0:0:0:0", sataDevice, "Samsung SSD 860 ", "S3Z9NB0K812345X", false, 488386584}});

  types::BatteryCareInfo bat0 = care("BAT0", "BAT0", true);
  bat0.StartThreshold = true;
  bat0.StartFile = "/sys/class/power_supply/BAT0/charge_control_start_threshold";
  bat0.StopFile = "/sys/class/power_supply/BAT0/charge_control_end_threshold";
  types::BatteryCareInfo bat1 = bat0;
  bat1.Name = bat1.TLPName = "BAT1";
  bat1.StartFile = "/sys/class/power_supply/BAT1/charge_control_start_threshold";
  bat1.StopFile = "/sys/class/power_supply/BAT1/charge_control_end_threshold";
  b.power() = {"intel_cpufreq", "passive", everyGovernorList, {}, {"low-power", "balanced", "performance"}, aspmList,
               {bat0, bat1}, true};
  b.expectedDisks() = {storage("/dev/sda", "SSD", 465, "Samsung SSD 860", "sata")};
  return b.take();
}

FixtureMachine nvmeDesktop() {
  Builder b("NVMeDesktop");
  b.identity({"render-node-2",
              "NAME=\"openSUSE Tumbleweed\"\nID=\"opensuse-tumbleweed\"\nVERSION_ID=\"20240915\"\n",
              "3",
              "Micro-Star International Co., Ltd.",
              "MS-7D75",
              "K9F0000123",
              "f1e2d3c4-b5a6-4978-8695-a4b3c2d1e0ff",
              "07D7511_M71E123456",
              "0e1d2c3b4a5948372615f4e3d2c1b0a9",
              "c0ffee00-1234-4abc-8def-0123456789ab"});
  b.kernel("6.10.9-1-default", "splash=silent amd_pstate=guided", "c0ffee00-1234-4abc-8def-0123456789ab");
  b.processors({4, -1, "AuthenticAMD", "AMD Ryzen 9 7950X 16-Core Processor", "amd-pstate", everyGovernor, "",
                "schedutil"});
  b.line("sys/devices/system/cpu/amd_pstate/status", "guided");
  b.aspm("[default] performance powersave powersupersave \n");
  b.noBatteries();
  b.loopback();
  b.network("enp14s0", "devices/pci0000:00/0000:00:02.1/0000:0e:00.0", "04:7c:16:d2:88:01", false);
  b.network("wlp15s0", "devices/pci0000:00/0000:00:02.2/0000:0f:00.0", "2c:3b:70:e1:5f:9a", true);
  b.disks({{"nvme0n1", nvmePath, "../../nvme0", nvmeController, "Samsung SSD 990 PRO 2TB", "S73WNJ0W612345A", false,
            1953514584},
           {"nvme1n1", "devices/pci0000:00/0000:00:01.2/0000:02:00.0/nvme/nvme1/nvme1n1", "../../nvme1",
            "devices/pci0000:00/0000:00:01.2/0000:02:00.0/nvme/nvme1", "WD_BLACK SN850X 4000GB", "23171W800123",
            false, 3907018584}});

  b.power() = {"amd-pstate", "guided", everyGovernorList, {}, {}, aspmList, {}, true};
  b.expectedDisks() = {storage("/dev/nvme0n1", "NVMe", 1863, "Samsung SSD 990 PRO 2TB", "nvme"),
                       storage("/dev/nvme1n1", "NVMe", 3726, "WD_BLACK SN850X 4000GB", "nvme")};
  return b.take();
}

}  // namespace

const std::vector<FixtureMachine>& FixtureMachines() {
  static const std::vector<FixtureMachine> machines = {intelLaptop(), desktop(), amdLaptop(), thresholdLaptop(),
                                                       nvmeDesktop()};
  return machines;
}

const FixtureMachine& FixtureMachineNamed(std::string_view name) {
  for (const FixtureMachine& m : FixtureMachines()) {
    if (m.Name == name) return m;
  }
  throw std::invalid_argument("no fixture machine " + std::string(name));
}

void WriteFixtureMachine(const FixtureMachine& machine, const std::string& root) {
  for (const std::string& dir : machine.Dirs) fs::create_directories(root + "/" + dir);
  for (const auto& [rel, content] : machine.Files) WriteWholeFile(root + "/" + rel, content);
  for (const auto& [rel, target] : machine.Links) {
    const fs::path link = root + "/" + rel;
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
  }
}

}  // namespace kelvora::testing
