#include "support/laptop.h"

#include <initializer_list>
#include <utility>

namespace kelvora::testing {

std::string LaptopCPUInfo(int processors) {
  std::string out;
  for (int i = 0; i < processors; ++i) {
    out += "processor\t: " + std::to_string(i) +
           "\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 140\n"
           "model name\t: Intel(R) Core(TM) i7-1165G7 @ 2.80GHz\ncpu MHz\t\t: 2800.000\n"
           "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov\n\n";
  }
  return out;
}

void WriteLaptop(const TempDir& dir) {
  dir.WriteFile("etc/os-release",
                "NAME=\"Ubuntu\"\n"
                "VERSION=\"24.04.1 LTS (Noble Numbat)\"\n"
                "ID=ubuntu\n"
                "ID_LIKE=debian\n"
                "VERSION_ID=\"24.04\"\n");
  dir.WriteFile("proc/cpuinfo", LaptopCPUInfo());
  dir.WriteFile("proc/meminfo",
                "MemTotal:       16318464 kB\n"
                "MemFree:         8123456 kB\n"
                "MemAvailable:   12000000 kB\n"
                "SwapTotal:       2097148 kB\n"
                "SwapFree:        1048576 kB\n");
  // The files of one line each.
  for (auto [rel, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "powersave"},
           {"sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "4700000"},
           {"sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_min_freq", "400000"},
           {"sys/class/power_supply/BAT0/type", "Battery"},
           {"sys/class/power_supply/BAT0/present", "1"},
           {"sys/class/power_supply/BAT0/status", "Discharging"},
           {"sys/class/power_supply/BAT0/capacity", "87"},
           {"sys/class/power_supply/BAT0/energy_full", "52000000"},
           {"sys/class/power_supply/BAT0/energy_now", "45240000"},
           {"sys/class/power_supply/BAT0/power_now", "8300000"},
           {"sys/class/power_supply/BAT0/energy_full_design", "57000000"},
           {"sys/class/power_supply/BAT0/cycle_count", "112"},
           {"sys/class/power_supply/BAT0/manufacturer", "SMP"},
           {"sys/class/power_supply/BAT0/model_name", "5B10W13930"},
           {"sys/class/power_supply/BAT0/technology", "Li-poly"},
           // The kernel's own charge thresholds, at the firmware's defaults.
           {"sys/class/power_supply/BAT0/charge_control_start_threshold", "0"},
           {"sys/class/power_supply/BAT0/charge_control_end_threshold", "100"},
           {"sys/class/power_supply/AC/type", "Mains"},
           {"sys/class/power_supply/AC/online", "0"},
           {"proc/version", "Linux version 6.8.0-45-generic (buildd@lcy02-amd64-075) #45-Ubuntu SMP"},
           {"proc/sys/kernel/osrelease", "6.8.0-45-generic"},
           {"proc/cmdline", "BOOT_IMAGE=/vmlinuz root=/dev/nvme0n1p2 ro quiet splash"},
           {"sys/class/dmi/id/chassis_type", "10"},
           {"sys/class/dmi/id/sys_vendor", "LENOVO"},
           {"sys/class/dmi/id/product_name", "20XW004GUS"},
           {"sys/block/nvme0n1/queue/rotational", "0"},
           {"sys/block/nvme0n1/device/model", "Samsung SSD 980 PRO 1TB                 "},
           {"sys/block/mmcblk0/queue/rotational", "0"},
           {"sys/block/zram0/queue/rotational", "0"},
           {"sys/block/dm-0/queue/rotational", "0"},
       }) {
    dir.WriteFile(rel, std::string(value) + "\n");
  }

  dir.WriteFile("proc/partitions",
                "major minor  #blocks  name\n"
                "\n"
                " 259        0  976762584 nvme0n1\n"
                " 259        1     524288 nvme0n1p1\n"
                " 259        2  976237568 nvme0n1p2\n"
                " 179        0   31166976 mmcblk0\n"
                " 179        1   31162880 mmcblk0p1\n"
                " 253        0  976235520 dm-0\n"
                " 252        0    8388608 zram0\n"
                "   7        0      56820 loop0\n");
  // Every block device has its entry in /sys/class/block; a partition's holds
  // a "partition" file.
  for (const char* whole : {"nvme0n1", "mmcblk0", "dm-0", "zram0", "loop0"}) {
    dir.WriteFile(std::string("sys/class/block/") + whole + "/dev", "0:0\n");
  }
  for (const char* part : {"nvme0n1p1", "nvme0n1p2", "mmcblk0p1"}) {
    dir.WriteFile(std::string("sys/class/block/") + part + "/partition", "1\n");
  }
}

}  // namespace kelvora::testing
