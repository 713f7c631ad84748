/*
 * Checks what the gatherers read about a machine's chassis, vendor and disks, using small fake
 * file trees. A test writes the files it needs under its own temporary directory, passes that
 * directory as the root to gatherHardwareInfo or gatherStorageInfo, and compares the result with
 * literal values. Disk tests start from proc/partitions, which supplies names, sizes and order,
 * and then add entries under sys to change which names count as whole devices and what is known of
 * them. Nothing is shared between tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/laptop.h"
#include "support/test_support.h"
#include "system/gatherers.h"

namespace kelvora::system {
namespace {

using testing::TempDir;

// Keeps the order of the input, so a comparison with a literal list checks the order of the
// devices as well as which ones were listed.
std::vector<std::string> deviceNames(const std::vector<types::StorageInfo>& devices) {
  std::vector<std::string> names;
  for (const auto& d : devices) names.push_back(d.Device);
  return names;
}

// Samples codes with a name of their own, then codes on both sides of the table: 0 and -3 below
// it, 30 and 35 above. Those outside get the same text as code 2, so a caller cannot tell them
// apart from a machine that reports 2.
TEST(ChassisTest, TableAndOutsideCodes) {
  struct Case {
    int64_t code;
    const char* want;
  };
  const std::vector<Case> cases = {
      {1, "Other"},     {2, "Unknown"},       {3, "Desktop"},          {9, "Laptop"},
      {10, "Notebook"}, {15, "Space-saving"}, {24, "Sealed-case PC"},  {29, "Blade Enclosing"},
      {0, "Unknown"},   {-3, "Unknown"},      {30, "Unknown"},         {35, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(getChassisType(c.code), c.want);
  }
}

TEST(HardwareInfoTest, DMIIdentity) {
  struct Case {
    const char* name;
    const char* chassisType;  // nullptr: no file
    const char* want;
  };
  // Two kinds of missing answer are kept apart. Text that is no number gives "Unknown", while an
  // absent or empty file gives an empty string. The number must start at the first character: " 9"
  // is not read as 9, which would have been "Laptop".
  const std::vector<Case> cases = {
      {"notebook", "10\n", "Notebook"},
      {"not a number", "ten\n", "Unknown"},
      {"padded number does not parse", " 9\n", "Unknown"},
      {"empty file", "", ""},
      {"no file", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps the chassis_type file of one case from being found by
    // the "no file" case.
    TempDir dir;
    if (c.chassisType != nullptr) dir.WriteFile("sys/class/dmi/id/chassis_type", c.chassisType);
    EXPECT_EQ(gatherHardwareInfo(dir.Root()).Chassis, c.want);
  }

  // This tree has no chassis file and no proc/partitions, so the device lists must come back empty
  // while the two names are still filled in.
  TempDir dir;
  // Vendor and product are taken untrimmed.
  dir.WriteFile("sys/class/dmi/id/sys_vendor", "Dell Inc. \n");
  dir.WriteFile("sys/class/dmi/id/product_name", "XPS 13 9310\n");
  types::HardwareInfo hw = gatherHardwareInfo(dir.Root());
  EXPECT_EQ(hw.Manufacturer, "Dell Inc. ");
  EXPECT_EQ(hw.ProductName, "XPS 13 9310");
  EXPECT_TRUE(hw.StorageDevices.empty());
  EXPECT_TRUE(hw.GPUs.empty());
  EXPECT_TRUE(hw.NetworkCards.empty());
}

TEST(StorageInfoTest, PartitionsFileWithoutSys) {
  TempDir dir;
  dir.WriteFile("proc/partitions",
                "major minor  #blocks  name\n"
                "\n"
                "   8        0  500107608 sda\n"
                "   8        1  500106584 sda1\n"
                "   7        0      56820 loop0\n"
                "  11        0    1048575 sr0\n");
  // The header, the blank line and loop0 yield no device, and sda1 is dropped by its name because
  // this tree has no sys entries to ask.
  auto devices = gatherStorageInfo(dir.Root());
  ASSERT_EQ(devices.size(), 2u);
  // Sizes are whole units of 1048576 blocks, rounded down: 500107608 / 1048576 is about 476.9 and
  // gives 476. sr0 is one block short of a full unit and gives 0, yet it is still listed.
  EXPECT_EQ(devices[0], (types::StorageInfo{"/dev/sda", "", 476, "", false, ""}));
  EXPECT_EQ(devices[1], (types::StorageInfo{"/dev/sr0", "", 0, "", false, ""}));
}

// With no sys entry to consult, the name alone decides. A trailing digit mostly means a partition,
// which also drops nvme0n1, mmcblk0 and md127, although sr0 and md0 are kept. The later tests show
// sys entries bringing such names back.
TEST(StorageInfoTest, NameRulesWhenSysSaysNothing) {
  const std::vector<std::string> names = {"sda",  "sda1", "vda",   "vda2", "xvda", "dm-0",  "zram0",
                                          "sr0",  "md0",  "loop0", "ram0", "md127", "nvme0n1", "mmcblk0"};
  std::string partitions = "major minor  #blocks  name\n\n";
  for (const std::string& name : names) partitions += "   8   0   2097152 " + name + "\n";
  TempDir dir;
  dir.WriteFile("proc/partitions", partitions);
  EXPECT_EQ(deviceNames(gatherStorageInfo(dir.Root())),
            (std::vector<std::string>{"/dev/sda", "/dev/vda", "/dev/xvda", "/dev/sr0", "/dev/md0"}));
}

TEST(StorageInfoTest, LaptopListsWholeNVMeAndEMMCDevices) {
  TempDir dir;
  testing::WriteLaptop(dir);
  auto devices = gatherStorageInfo(dir.Root());
  ASSERT_EQ(devices.size(), 2u) << ::testing::PrintToString(deviceNames(devices));
  // Type and model come from the laptop's sys files. Both names end in a digit, so by name alone
  // neither device would be listed.
  EXPECT_EQ(devices[0], (types::StorageInfo{"/dev/nvme0n1", "NVMe", 931, "Samsung SSD 980 PRO 1TB", false, "nvme"}));
  EXPECT_EQ(devices[1], (types::StorageInfo{"/dev/mmcblk0", "SSD", 29, "", false, "mmc"}));
}

// Sets each sys entry against what the name suggests, so a gatherer that looked at the name first
// would give a different list. The expected order is that of the lines in proc/partitions.
TEST(StorageInfoTest, SysDecidesOverTheNameShape) {
  TempDir dir;
  dir.WriteFile("proc/partitions",
                "   9      127   8388608 md127\n"
                "   8       16  20971520 sdb\n"
                " 259        0  20971520 nvme1n1\n"
                "   8       17  20971520 sdb1\n");
  // md127 ends in a digit but its entry has no "partition" file.
  dir.WriteFile("sys/class/block/md127/dev", "9:127\n");
  // An entry that says "partition" is skipped whatever its name looks like.
  dir.WriteFile("sys/class/block/sdb/partition", "1\n");
  // /sys/block lists whole devices only.
  dir.WriteFile("sys/block/nvme1n1/queue/rotational", "0\n");
  // sdb1 is known to /sys as a whole device: it is listed.
  dir.MakeDir("sys/class/block/sdb1");
  EXPECT_EQ(deviceNames(gatherStorageInfo(dir.Root())),
            (std::vector<std::string>{"/dev/md127", "/dev/nvme1n1", "/dev/sdb1"}));
}

TEST(StorageInfoTest, VirtualDevicesAreSkippedEvenWhenSysListsThem) {
  TempDir dir;
  dir.WriteFile("proc/partitions",
                " 253 0 1024 dm-1\n 252 0 1024 zram1\n   1 0 1024 ram15\n   7 0 1024 loop12\n   8 0 1048576 vdb\n");
  // All five names get the same sys/block entry, so the kind of name is the one thing that can
  // separate vdb from the rest. Here the name outranks sys, the reverse of what happens with
  // partitions.
  for (const char* name : {"dm-1", "zram1", "ram15", "loop12", "vdb"}) {
    dir.WriteFile(std::string("sys/block/") + name + "/queue/rotational", "0\n");
  }
  EXPECT_EQ(deviceNames(gatherStorageInfo(dir.Root())), (std::vector<std::string>{"/dev/vdb"}));
}

TEST(StorageInfoTest, RotationalFlagAndModel) {
  struct Case {
    const char* name;
    const char* device;
    const char* rotational;  // nullptr: no file
    const char* model;       // nullptr: no file
    types::StorageInfo want;
  };
  // A flag of 1 means HDD, and it wins over an nvme name. Any other flag tried here means solid
  // state, shown as "NVMe" for an nvme name and "SSD" otherwise. Without a flag the type stays
  // empty rather than being guessed. Models lose blanks on both sides.
  const std::vector<Case> cases = {
      {"solid state", "sda", "0\n", "Samsung SSD 870   \n", {"/dev/sda", "SSD", 1, "Samsung SSD 870", false, ""}},
      {"spinning", "sda", "1\n", "  WDC WD10EZEX \n", {"/dev/sda", "HDD", 1, "WDC WD10EZEX", true, ""}},
      {"no rotational file", "sda", nullptr, nullptr, {"/dev/sda", "", 1, "", false, ""}},
      {"empty rotational file", "sda", "", nullptr, {"/dev/sda", "", 1, "", false, ""}},
      {"flag other than 1", "sda", "2\n", nullptr, {"/dev/sda", "SSD", 1, "", false, ""}},
      {"nvme name", "nvme0n1", "0\n", nullptr, {"/dev/nvme0n1", "NVMe", 1, "", false, "nvme"}},
      {"rotating nvme name is an HDD", "nvme0n1", "1\n", nullptr, {"/dev/nvme0n1", "HDD", 1, "", true, "nvme"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.WriteFile("proc/partitions", std::string("   8 0 1048576 ") + c.device + "\n");
    // nvme0n1 needs this entry to be listed at all, since its final digit would otherwise make it
    // look like a partition. The directory has no "partition" file, which marks a whole device.
    dir.MakeDir(std::string("sys/class/block/") + c.device);
    const std::string sys = std::string("sys/block/") + c.device;
    if (c.rotational != nullptr) dir.WriteFile(sys + "/queue/rotational", c.rotational);
    if (c.model != nullptr) dir.WriteFile(sys + "/device/model", c.model);
    auto devices = gatherStorageInfo(dir.Root());
    // A wrong count ends the test here, before devices[0] is read from what may be an empty list.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0], c.want);
  }
}

TEST(StorageInfoTest, OddLines) {
  TempDir dir;
  dir.WriteFile("proc/partitions",
                "major minor  #blocks  name\n"
                "   8 0 1048576\n"          // three words
                "   8 0 lots sdc\n"         // size does not parse
                "   8 0 2097152 sdd extra\n"  // a fifth word is ignored
                "   8 0 1048576 ..\n"       // no device name
                "   8 0 1048576 cciss/c0d0\n");
  // The kernel writes "/" in a name as "!" under /sys.
  dir.WriteFile("sys/block/cciss!c0d0/queue/rotational", "1\n");
  // Six lines give three devices. A size that does not parse costs sdc its size, which becomes 0,
  // but not its place in the list. The line with three words and the one named ".." are dropped.
  auto devices = gatherStorageInfo(dir.Root());
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0], (types::StorageInfo{"/dev/sdc", "", 0, "", false, ""}));
  EXPECT_EQ(devices[1], (types::StorageInfo{"/dev/sdd", "", 2, "", false, ""}));
  // The name keeps its "/" in the device path, while the HDD result proves that the flag was found
  // under the "!" spelling.
  EXPECT_EQ(devices[2], (types::StorageInfo{"/dev/cciss/c0d0", "HDD", 1, "", true, ""}));
}

TEST(StorageInfoTest, NoOrUnreadablePartitionsFile) {
  TempDir dir;
  EXPECT_TRUE(gatherStorageInfo(dir.Root()).empty());
  // A directory where a file is expected makes reading fail even for a user with full rights,
  // which removing permissions would not do. A failed read and a missing file both give an empty
  // list.
  dir.MakeDir("proc/partitions");
  EXPECT_TRUE(gatherStorageInfo(dir.Root()).empty());
  dir.WriteFile("sys/class/dmi/id/chassis_type", "3\n");
  types::HardwareInfo hw = gatherHardwareInfo(dir.Root());
  EXPECT_EQ(hw.Chassis, "Desktop");
  EXPECT_TRUE(hw.StorageDevices.empty());
}

}  // namespace
}  // namespace kelvora::system
