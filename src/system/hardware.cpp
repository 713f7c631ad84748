// Machine identity from the firmware's DMI data and the whole block devices
// from /proc/partitions and /sys, with the bus each one hangs on.
#include <array>
#include <string_view>
#include <utility>

#include "system/gatherers.h"
#include "utils/files.h"
#include "utils/text.h"

namespace kelvora::system {
namespace {

constexpr std::string_view dmiDir = "/sys/class/dmi/id";
constexpr std::string_view partitionsPath = "/proc/partitions";
constexpr std::string_view classBlockDir = "/sys/class/block";
constexpr std::string_view blockDir = "/sys/block";

// SMBIOS chassis type codes 1 to 29, in code order.
constexpr std::array<std::string_view, 29> chassisTypes = {
    "Other",
    "Unknown",
    "Desktop",
    "Low Profile Desktop",
    "Pizza Box",
    "Mini Tower",
    "Tower",
    "Portable",
    "Laptop",
    "Notebook",
    "Hand Held",
    "Docking Station",
    "All In One",
    "Sub Notebook",
    "Space-saving",
    "Lunch Box",
    "Main Server Chassis",
    "Expansion Chassis",
    "Sub Chassis",
    "Bus Expansion Chassis",
    "Peripheral Chassis",
    "RAID Chassis",
    "Rack Mount Chassis",
    "Sealed-case PC",
    "Multi-system",
    "CompactPCI",
    "AdvancedTCA",
    "Blade",
    "Blade Enclosing",
};

// Block devices that hold no storage of their own: loop devices, RAM disks,
// compressed RAM swap and device-mapper targets.
bool isVirtualDevice(std::string_view name) {
  return name.find("loop") != std::string_view::npos || name.starts_with("ram") || name.starts_with("zram") ||
         name.starts_with("dm-");
}

// Whether the kernel name is a partition rather than a whole device. The
// kernel says so itself: every block device has an entry in /sys/class/block,
// a partition's holds a "partition" file, and /sys/block lists whole devices
// only. Only when /sys knows nothing of the name is it guessed from its shape:
// longer than three characters and ending in a digit, as sda1 or vda2.
bool isPartition(const std::string& root, const std::string& sysName, std::string_view name) {
  const std::string classEntry = root + std::string(classBlockDir) + "/" + sysName;
  if (utils::FileExists(classEntry + "/partition")) return true;
  if (utils::FileExists(classEntry) || utils::FileExists(root + std::string(blockDir) + "/" + sysName)) {
    return false;
  }
  return name.size() > 3 && utils::IsDigit(name.back());
}

bool digitsAfter(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) && utils::AllDigits(s.substr(prefix.size()));
}

// The bus a whole device hangs on. Its entry in /sys/block is a link into
// the device tree, which names the way there: ".../ata1/host0/..." for SATA,
// ".../usb2/2-1/..." for USB, ".../nvme/nvme0/nvme0n1", ".../mmc_host/...",
// ".../virtio1/block/vda"; the first of these on the way decides (a SATA disk
// in a USB enclosure is a USB disk). Without the link only a name that one
// driver alone gives tells it.
std::string busOf(const std::string& root, const std::string& sysName, std::string_view name) {
  if (auto target = utils::ResolveLinks(root + std::string(blockDir) + "/" + sysName)) {
    std::string_view path = *target;
    if (path.starts_with(root)) path.remove_prefix(root.size());
    while (!path.empty()) {
      const std::size_t slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      if (part == "nvme") return "nvme";
      if (digitsAfter(part, "usb")) return "usb";
      if (digitsAfter(part, "ata")) return "sata";
      if (part == "mmc_host") return "mmc";
      if (digitsAfter(part, "virtio")) return "virtio";
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
  }
  if (name.starts_with("nvme")) return "nvme";
  if (name.starts_with("mmcblk")) return "mmc";
  return "";
}

}  // namespace

std::string getChassisType(int64_t chassisType) {
  if (chassisType < 1 || chassisType > static_cast<int64_t>(chassisTypes.size())) return "Unknown";
  return std::string(chassisTypes[static_cast<size_t>(chassisType - 1)]);
}

std::vector<types::StorageInfo> gatherStorageInfo(const std::string& root) {
  std::vector<types::StorageInfo> devices;
  const std::string partitions = root + std::string(partitionsPath);
  if (!utils::FileExists(partitions)) return devices;
  auto lines = utils::ReadFileLines(partitions);
  if (!lines) return devices;

  for (const std::string& line : *lines) {
    // Columns: major, minor, size in 1 KiB blocks, name.
    const auto words = utils::Fields(line);
    if (words.size() < 4) continue;
    if (line.starts_with("major")) continue;  // the column header
    const std::string_view name = words[3];
    // "." and ".." name no device and would lead the /sys paths elsewhere.
    if (name == "." || name == "..") continue;
    if (isVirtualDevice(name)) continue;
    // The kernel lists a name holding "/" (cciss/c0d0) under /sys with "!" in
    // its place.
    std::string sysName(name);
    for (char& c : sysName) {
      if (c == '/') c = '!';
    }
    if (isPartition(root, sysName, name)) continue;

    types::StorageInfo device;
    device.Device = "/dev/" + std::string(name);
    device.Size = utils::ParseInt64(words[2]) / 1024 / 1024;
    const std::string sysDir = root + std::string(blockDir) + "/" + sysName;
    if (auto rotational = firstLineOf(sysDir + "/queue/rotational")) {
      device.Rotational = *rotational == "1";
      if (device.Rotational) {
        device.Type = "HDD";
      } else {
        device.Type = name.starts_with("nvme") ? "NVMe" : "SSD";
      }
    }
    if (auto model = firstLineOf(sysDir + "/device/model")) device.Model = utils::TrimSpace(*model);
    device.Bus = busOf(root, sysName, name);
    devices.push_back(std::move(device));
  }
  return devices;
}

types::HardwareInfo gatherHardwareInfo(const std::string& root) {
  types::HardwareInfo hardware;
  const std::string dmi = root + std::string(dmiDir);
  // A code that does not parse is 0, which names no chassis: "Unknown".
  if (auto code = firstLineOf(dmi + "/chassis_type")) hardware.Chassis = getChassisType(utils::ParseInt64(*code));
  if (auto vendor = firstLineOf(dmi + "/sys_vendor")) hardware.Manufacturer = std::move(*vendor);
  if (auto product = firstLineOf(dmi + "/product_name")) hardware.ProductName = std::move(*product);
  hardware.StorageDevices = gatherStorageInfo(root);
  return hardware;
}

}  // namespace kelvora::system
