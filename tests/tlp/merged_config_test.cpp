#include "tlp/merged_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tlp/catalog.h"
#include "tlp/tlp_reference.h"
#include "tlp/tlp_stat.h"

namespace kelvora::tlp {
namespace {

constexpr Release r1_5{1, 5}, r1_8{1, 8}, r1_10{1, 10};

std::string dump(const MergedConfig& merged) {
  std::string out;
  for (const auto& [name, s] : merged) {
    out += name + "=" + s.Value + " <";
    for (const SettingSource& src : s.Sources) out += (src.File.empty() ? "default" : src.File) + ":" + std::to_string(src.Line) + " ";
    out += ">\n";
  }
  return out;
}

// Defaults, then drop-ins in name order, then the file; renames in all but
// the defaults; appends after a blank; a later line wins.
TEST(MergeConfigTest, DefaultsDropInsAndTheFileInTLPsOrder) {
  TLPConfigFiles files;
  files.Installed = r1_8;
  files.Defaults = "TLP_ENABLE=1\nDISK_DEVICES=\"nvme0n1 sda\"\nUSB_DENYLIST=\"\"\n";
  files.Renames = {{"USB_BLACKLIST", "USB_DENYLIST"}};
  files.DropIns = {{"/etc/tlp.d/10-a.conf", "START_CHARGE_THRESH_BAT0=75\nUSB_BLACKLIST=1111:2222\n"},
                   {"/etc/tlp.d/20-b.conf", "USB_DENYLIST+=3333:4444\nSTOP_CHARGE_THRESH_BAT0=80\n"}};
  files.UserPath = "/etc/tlp.conf";
  files.User = "# mine\nDISK_DEVICES=nvme0n1\nSTOP_CHARGE_THRESH_BAT0=85 # hand-set\nCPU_HWP_ON_AC=power\n";
  EXPECT_EQ(dump(MergeConfig(files)),
            "CPU_HWP_ON_AC=power </etc/tlp.conf:4 >\n"
            "DISK_DEVICES=nvme0n1 </etc/tlp.conf:2 >\n"
            "START_CHARGE_THRESH_BAT0=75 </etc/tlp.d/10-a.conf:1 >\n"
            "STOP_CHARGE_THRESH_BAT0=85 </etc/tlp.conf:3 >\n"
            "TLP_ENABLE=1 <default:1 >\n"
            "USB_DENYLIST=1111:2222 3333:4444 </etc/tlp.d/10-a.conf:2 /etc/tlp.d/20-b.conf:1 >\n");
}

// TLP_DISABLE_DEFAULTS=1 (1.9 on) leaves out the defaults no file sets, but
// for the essential ones; 1.8 knows no such setting.
TEST(MergeConfigTest, DisabledDefaults) {
  TLPConfigFiles files;
  files.Defaults = "TLP_ENABLE=1\nTLP_AUTO_SWITCH=2\nWIFI_PWR_ON_AC=off\nSOUND_POWER_SAVE_ON_AC=1\n";
  files.UserPath = "/etc/tlp.conf";
  files.User = "TLP_DISABLE_DEFAULTS=1\nSOUND_POWER_SAVE_ON_AC=0\n";
  files.Installed = r1_10;
  EXPECT_EQ(dump(MergeConfig(files)),
            "SOUND_POWER_SAVE_ON_AC=0 </etc/tlp.conf:2 >\n"
            "TLP_AUTO_SWITCH=2 <default:2 >\n"
            "TLP_DISABLE_DEFAULTS=1 </etc/tlp.conf:1 >\n"
            "TLP_ENABLE=1 <default:1 >\n");
  files.Installed = r1_8;
  EXPECT_EQ(MergeConfig(files).size(), 5u);
  // 1.9 is the first release that knows it.
  files.Installed = Release{1, 9};
  EXPECT_EQ(MergeConfig(files).size(), 3u);
}

// Where a value comes from is the last file that set or appended to it.
TEST(MergeConfigTest, TheSourceOfAValueIsItsLastPlace) {
  TLPConfigFiles files;
  files.Defaults = "USB_DENYLIST=1111:2222\nWIFI_PWR_ON_AC=off\n";
  files.DropIns = {{"/etc/tlp.d/10-a.conf", "USB_DENYLIST+=3333:4444\nWIFI_PWR_ON_AC=on\n"}};
  files.UserPath = "/etc/tlp.conf";
  files.User = "USB_DENYLIST+=5555:6666\n";
  files.Installed = r1_10;
  const MergedConfig merged = MergeConfig(files);
  EXPECT_EQ(merged.at("USB_DENYLIST").SourceText(), "/etc/tlp.conf");
  EXPECT_EQ(merged.at("WIFI_PWR_ON_AC").SourceText(), "/etc/tlp.d/10-a.conf");
}

// The file TLP reads as its own: /etc/default/tlp only where the release
// still reads it and /etc/tlp.conf is absent.
TEST(UserConfigPathTest, ByReleaseAndWhatExists) {
  testing::TempDir root;
  EXPECT_EQ(UserConfigPath(root.Root(), r1_5), "/etc/default/tlp");
  EXPECT_EQ(UserConfigPath(root.Root(), Release{1, 9}), "/etc/default/tlp");
  EXPECT_EQ(UserConfigPath(root.Root(), std::nullopt), "/etc/default/tlp");
  EXPECT_EQ(UserConfigPath(root.Root(), r1_10), "/etc/tlp.conf");
  root.WriteFile("etc/tlp.conf", "TLP_ENABLE=1\n");
  EXPECT_EQ(UserConfigPath(root.Root(), r1_5), "/etc/tlp.conf");
  EXPECT_EQ(UserConfigPath(root.Root(), std::nullopt), "/etc/tlp.conf");
}

TEST(ReadTLPConfigFilesTest, TheFilesOfTheMachineInOrder) {
  testing::TempDir root;
  root.WriteFile("usr/share/tlp/defaults.conf", "TLP_ENABLE=1\n");
  root.WriteFile("usr/share/tlp/rename.conf", "# old new\nUSB_BLACKLIST   USB_DENYLIST\n");
  root.WriteFile("etc/tlp.d/20-b.conf", "B=1\n");
  root.WriteFile("etc/tlp.d/10-a.conf", "A=1\n");
  root.WriteFile("etc/tlp.d/30-c.conf.disabled", "C=1\n");
  root.MakeDir("etc/tlp.d/40-d.conf");
  root.WriteFile("etc/default/tlp", "# " + std::string(70000, 'x') + "\nOLD=1\n");
  auto files = ReadTLPConfigFiles(root.Root(), Release{1, 8});
  ASSERT_TRUE(files.has_value()) << files.error().Text();
  EXPECT_EQ(files->Defaults, "TLP_ENABLE=1\n");
  // 1.8's renames, as the catalog holds them (and as rename.conf gives them).
  EXPECT_EQ(files->Renames.at("USB_BLACKLIST"), "USB_DENYLIST");
  EXPECT_EQ(files->Renames, RenamesIn(Release{1, 8}));
  ASSERT_EQ(files->DropIns.size(), 2u);
  EXPECT_EQ(files->DropIns[0].Path, "/etc/tlp.d/10-a.conf");
  EXPECT_EQ(files->DropIns[1].Path, "/etc/tlp.d/20-b.conf");
  EXPECT_EQ(files->UserPath, "/etc/default/tlp");
  // A long comment line hides nothing.
  EXPECT_EQ(MergeConfig(*files).at("OLD").Value, "1");

  auto newer = ReadTLPConfigFiles(root.Root(), r1_10);
  ASSERT_TRUE(newer.has_value());
  EXPECT_EQ(newer->UserPath, "/etc/tlp.conf");
  EXPECT_FALSE(newer->User.has_value());
}

// A file TLP would read that cannot be read stops the reading, named as TLP
// names it, with the reason: its settings are never passed over.
TEST(ReadTLPConfigFilesTest, AFileThatCannotBeReadIsAnError) {
  struct Case {
    const char* name;
    const char* file;  // below the root
    const char* want;
  };
  const Case cases[] = {
      {"a drop-in over the limit", "etc/tlp.d/99-big.conf",
       "failed to read TLP's configuration: /etc/tlp.d/99-big.conf: file is larger than 16 MiB"},
      {"defaults that are a FIFO", "usr/share/tlp/defaults.conf",
       "failed to read TLP's configuration: /usr/share/tlp/defaults.conf: not a regular file"},
      {"the file a directory", "etc/tlp.conf", "failed to read TLP's configuration: /etc/tlp.conf: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    root.WriteFile("etc/tlp.conf", "TLP_ENABLE=1\n");
    root.WriteFile("etc/tlp.d/10-a.conf", "WIFI_PWR_ON_AC=on\n");
    const std::string file = c.file;
    if (file.ends_with("99-big.conf")) {
      root.WriteFile(file, std::string((std::size_t{17} << 20), '#'));
    } else if (file.ends_with("defaults.conf")) {
      root.MakeDir("usr/share/tlp");
      ASSERT_EQ(::mkfifo(root.Path(file).c_str(), 0644), 0);
    } else {
      ASSERT_EQ(std::remove(root.Path(file).c_str()), 0);
      root.MakeDir(file);
    }
    auto files = ReadTLPConfigFiles(root.Root(), r1_10);
    ASSERT_FALSE(files.has_value());
    EXPECT_EQ(files.error().Text(), c.want);
    EXPECT_FALSE(NeedsRoot(files.error()));
  }
}

}  // namespace
}  // namespace kelvora::tlp

namespace kelvora::tlp {
namespace {

// What a release's own tlp-readconfs (from its package, run by perl, not
// installed) prints for the files given, one "NAME=VALUE <SOURCES>" line per
// setting, with the paths of its constants pointed at them.
std::map<std::string, std::string> readconfs(const testutil::TLPReference& ref,
                                             const std::map<std::string, std::string>& paths) {
  std::string script = ref.Read("usr/share/tlp/tlp-readconfs");
  for (const auto& [from, to] : paths) {
    bool found = false;
    for (char quote : {'"', '\''}) {
      const std::string quoted = std::string("=> ") + quote + from + quote + ";";
      if (std::size_t at = script.find(quoted); at != std::string::npos) {
        script.replace(at, quoted.size(), "=> '" + to + "';");
        found = true;
      }
    }
    if (!found && from != "/etc/default/tlp" && from != "/usr/share/tlp/deprecated.conf") {
      ADD_FAILURE() << "tlp-readconfs of " << ref.version << " names no " << from;
    }
  }
  testing::TempDir dir;
  dir.WriteFile("tlp-readconfs", script);
  const std::string command = "perl '" + dir.Path("tlp-readconfs") + "' --notrace 2>&1";
  FILE* perl = ::popen(command.c_str(), "r");
  if (perl == nullptr) {
    ADD_FAILURE() << "cannot run perl";
    return {};
  }
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, perl)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(perl), 0) << out;
  std::map<std::string, std::string> settings;
  for (const auto& [name, reported] : ParseConfiguredSettings(out)) {
    settings[name] = reported.Value + " <" + reported.Source + ">";
  }
  return settings;
}

// The same from MergeConfig, sources written as TLP's reader writes them.
std::map<std::string, std::string> merged(const TLPConfigFiles& files) {
  std::map<std::string, std::string> out;
  for (const auto& [name, setting] : MergeConfig(files)) {
    std::string sources;
    for (const SettingSource& s : setting.Sources) {
      char line[8];
      std::snprintf(line, sizeof line, "%04d", s.Line);
      if (!sources.empty()) sources += " & ";
      sources += (s.File.empty() ? std::string("defaults.conf") : s.File) + " L" + line;
    }
    out[name] = setting.Value + " <" + sources + ">";
  }
  return out;
}

// Defaults, drop-ins and a hand-kept file full of what TLP's readers differ
// on, read by each release's own reader and by MergeConfig: the same
// settings, values and sources, setting by setting.
TEST(MergeConfigTest, AgreesWithEachReleasesOwnReader) {
  const std::string dropInA =
      "# a drop-in\n"
      "START_CHARGE_THRESH_BAT0=75\n"
      "USB_BLACKLIST=\"1111:2222\"\n"
      "DISK_DEVICES=\"nvme0n1\" # the only disk\n"
      "TLP_DEBUG=[bat]\n";
  const std::string dropInB =
      "USB_DENYLIST+=\"3333:4444\"\n"
      "CPU_BOOST_ON_AC=1 # mains\n"
      "WIFI_PWR_ON_AC=\"on\n";
  const std::string user =
      "# hand-kept\n"
      "TLP_ENABLE=1\n"
      "CPU_SCALING_GOVERNOR_ON_AC=powersave   \n"
      "CPU_SCALING_GOVERNOR_ON_BAT=\"powersave\" # \"quoted\" comment\n"
      "SOUND_POWER_SAVE_ON_BAT=1\t\n"
      "CPU_HWP_ON_AC=balance_power\n"
      "USB_DENYLIST+=5555:6666\n"
      "DISK_IOSCHED=\"mq-deadline none\"\n"
      "lower_case=1\n"
      "  INDENTED=1\n"
      "BAD_VALUE=a,b\n"
      "STOP_CHARGE_THRESH_BAT0=80\r\n"
      "SATA_LINKPWR_ON_BAT=\"med_power_with_dipm min_power\"\n"
      "TLP_DISABLE_DEFAULTS=1\n";
  for (const testutil::TLPReference& ref : testutil::LoadTLPReferences()) {
    SCOPED_TRACE("TLP " + ref.version);
    testing::TempDir dir;
    dir.WriteFile("tlp.d/10-a.conf", dropInA);
    dir.WriteFile("tlp.d/20-b.conf", dropInB);
    dir.WriteFile("tlp.d/30-c.conf.disabled", "TLP_ENABLE=0\n");
    dir.WriteFile("tlp.conf", user);
    const std::map<std::string, std::string> paths = {
        {"/etc/tlp.conf", dir.Path("tlp.conf")},
        {"/etc/tlp.d", dir.Path("tlp.d")},
        {"/usr/share/tlp/defaults.conf", ref.Path("usr/share/tlp/defaults.conf")},
        {"/usr/share/tlp/rename.conf", ref.Path("usr/share/tlp/rename.conf")},
        {"/usr/share/tlp/deprecated.conf", dir.Path("no-deprecated.conf")},
        {"/etc/default/tlp", dir.Path("missing")},
    };

    TLPConfigFiles files;
    files.Installed = ref.release;
    files.Defaults = ref.Read("usr/share/tlp/defaults.conf");
    // The catalog's renames, against TLP's reader of the release's own rename.conf.
    files.Renames = RenamesIn(ref.release);
    files.DropIns = {{dir.Path("tlp.d/10-a.conf"), dropInA}, {dir.Path("tlp.d/20-b.conf"), dropInB}};
    files.UserPath = dir.Path("tlp.conf");
    files.User = user;
    const auto byTLP = readconfs(ref, paths);
    // The defaults, at least those 1.10 keeps with TLP_DISABLE_DEFAULTS=1.
    EXPECT_GT(byTLP.size(), ref.release >= r1_10 ? 15u : 40u);
    EXPECT_EQ(merged(files), byTLP);
    // The readers differ where they should: 1.5 takes no comment after a
    // value, 1.10 alone a single quote and brackets.
    EXPECT_EQ(byTLP.contains("CPU_BOOST_ON_AC") && byTLP.at("CPU_BOOST_ON_AC").starts_with("1 <"),
              ref.release >= (Release{1, 6}));
    EXPECT_EQ(byTLP.contains("TLP_DEBUG") && byTLP.at("TLP_DEBUG").starts_with("[bat]"), ref.release >= r1_10);
  }
}

// Drop-ins whose names differ in case, in "_", "-" and ".", in digits and
// in a byte above ASCII: MergeConfig reads them in the order each release's
// own reader does (Perl's glob, letters folded: 10 9 _x a B Z), as an append
// to one setting from each file shows.
TEST(MergeConfigTest, DropInsInTheOrderOfEachReleasesReader) {
  const std::vector<std::string> names = {"B", "a", "Z", "_x", "9", "10", "A", "b", "a_b", "a-b", "Ab", "aB",
                                          "\xc3\xa9", "0", "x~"};
  for (const testutil::TLPReference& ref : testutil::LoadTLPReferences()) {
    SCOPED_TRACE("TLP " + ref.version);
    testing::TempDir root;
    for (std::size_t i = 0; i < names.size(); ++i) {
      root.WriteFile("etc/tlp.d/" + names[i] + ".conf", "DROPIN_ORDER+=f" + std::to_string(i) + "\n");
    }
    root.WriteFile("etc/tlp.conf", "TLP_ENABLE=1\n");
    root.WriteFile("usr/share/tlp/defaults.conf", ref.Read("usr/share/tlp/defaults.conf"));
    const auto byTLP = readconfs(ref, {{"/etc/tlp.conf", root.Path("etc/tlp.conf")},
                                       {"/etc/tlp.d", root.Path("etc/tlp.d")},
                                       {"/usr/share/tlp/defaults.conf", root.Path("usr/share/tlp/defaults.conf")},
                                       {"/usr/share/tlp/rename.conf", ref.Path("usr/share/tlp/rename.conf")},
                                       {"/usr/share/tlp/deprecated.conf", root.Path("none")},
                                       {"/etc/default/tlp", root.Path("none")}});
    ASSERT_TRUE(byTLP.contains("DROPIN_ORDER"));
    const std::string order = byTLP.at("DROPIN_ORDER").substr(0, byTLP.at("DROPIN_ORDER").find(" <"));

    auto files = ReadTLPConfigFiles(root.Root(), ref.release);
    ASSERT_TRUE(files.has_value()) << files.error().Text();
    EXPECT_EQ(MergeConfig(*files).at("DROPIN_ORDER").Value, order);
    std::vector<std::string> read;
    for (const ConfigText& dropIn : files->DropIns) read.push_back(dropIn.Path.substr(11));
    EXPECT_EQ(read, (std::vector<std::string>{"\xc3\xa9.conf", "0.conf", "10.conf", "9.conf", "_x.conf", "a-b.conf",
                                              "A.conf", "a.conf", "a_b.conf", "Ab.conf", "aB.conf", "B.conf",
                                              "b.conf", "x~.conf", "Z.conf"}));
  }
}

// What the review read is checked again before the file is replaced: each
// way a file of TLP's can change meanwhile is found, and named as TLP names
// it; a file read again unchanged is no change.
TEST(ChangedSinceReadTest, EveryWayAFileChangesIsFound) {
  struct Case {
    const char* name;
    std::function<void(const testing::TempDir&)> change;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"nothing", [](const testing::TempDir&) {}, std::nullopt},
      {"its content, same size",
       [](const testing::TempDir& root) {
         // Rewritten in place with the old times put back: only the content tells.
         struct stat st {};
         ::stat(root.Path("etc/tlp.conf").c_str(), &st);
         testing::WriteWholeFile(root.Path("etc/tlp.conf"), "TLP_ENABLE=0\n");
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, root.Path("etc/tlp.conf").c_str(), times, 0);
       },
       "/etc/tlp.conf"},
      {"its time",
       [](const testing::TempDir& root) {
         const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
         ::utimensat(AT_FDCWD, root.Path("etc/tlp.conf").c_str(), times, 0);
       },
       "/etc/tlp.conf"},
      {"another file in its place",
       [](const testing::TempDir& root) {
         root.WriteFile("etc/tlp.conf.new", "TLP_ENABLE=1\n");
         ::rename(root.Path("etc/tlp.conf.new").c_str(), root.Path("etc/tlp.conf").c_str());
       },
       "/etc/tlp.conf"},
      {"a drop-in added", [](const testing::TempDir& root) { root.WriteFile("etc/tlp.d/05-new.conf", "A=1\n"); },
       "/etc/tlp.d/05-new.conf"},
      {"a drop-in gone", [](const testing::TempDir& root) { ::unlink(root.Path("etc/tlp.d/10-a.conf").c_str()); },
       "/etc/tlp.d/10-a.conf"},
      {"a drop-in grown",
       [](const testing::TempDir& root) { root.WriteFile("etc/tlp.d/10-a.conf", "WIFI_PWR_ON_AC=on\nB=2\n"); },
       "/etc/tlp.d/10-a.conf"},
      {"the defaults",
       [](const testing::TempDir& root) { root.WriteFile("usr/share/tlp/defaults.conf", "TLP_ENABLE=0\n"); },
       "/usr/share/tlp/defaults.conf"},
      {"rename.conf made", [](const testing::TempDir& root) { root.WriteFile("usr/share/tlp/rename.conf", "A B\n"); },
       "/usr/share/tlp/rename.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    root.WriteFile("usr/share/tlp/defaults.conf", "TLP_ENABLE=1\n");
    root.WriteFile("etc/tlp.conf", "TLP_ENABLE=1\n");
    root.WriteFile("etc/tlp.d/10-a.conf", "WIFI_PWR_ON_AC=on\n");
    auto files = ReadTLPConfigFiles(root.Root(), r1_10);
    ASSERT_TRUE(files.has_value()) << files.error().Text();
    c.change(root);
    EXPECT_EQ(ChangedSinceRead(root.Root(), *files), c.want);
  }
}

// The check reads each file again through the file the reading held open,
// so that it opens none anew; past the files held, it opens them by name,
// and a file rewritten in place is found either way.
TEST(ChangedSinceReadTest, FilesPastThoseHeldOpenAreCheckedByName) {
  testing::TempDir root;
  root.WriteFile("etc/tlp.conf", "TLP_ENABLE=1\n");
  for (std::size_t i = 0; i < MaxHeldTLPFiles + 2; ++i) {
    root.WriteFile("etc/tlp.d/" + std::to_string(100 + i) + ".conf", "WIFI_PWR_ON_AC=on\n");
  }
  auto files = ReadTLPConfigFiles(root.Root(), r1_10);
  ASSERT_TRUE(files.has_value()) << files.error().Text();
  std::size_t held = 0;
  for (const FileStamp& stamp : files->Stamps) held += stamp.File != nullptr;
  EXPECT_EQ(held, MaxHeldTLPFiles);
  EXPECT_EQ(ChangedSinceRead(root.Root(), *files), std::nullopt);
  for (const std::string& name : {std::string("100.conf"), std::to_string(100 + MaxHeldTLPFiles + 1) + ".conf"}) {
    SCOPED_TRACE(name);
    auto again = ReadTLPConfigFiles(root.Root(), r1_10);
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    // Rewritten in place, the same size, with the old times put back.
    const std::string path = root.Path("etc/tlp.d/" + name);
    struct stat st {};
    ::stat(path.c_str(), &st);
    testing::WriteWholeFile(path, "WIFI_PWR_ON_AC=of\n");
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    EXPECT_EQ(ChangedSinceRead(root.Root(), *again), "/etc/tlp.d/" + name);
  }
}

// All of TLP's files of a run together are bounded, whatever links make one
// file count many times; past the bound the error names the file that
// passes it, and hidden drop-ins (.x.conf) are not TLP's.
TEST(ReadTLPConfigFilesTest, AllTheFilesTogetherAreBounded) {
  testing::TempDir root;
  root.WriteFile("etc/tlp.conf", "TLP_ENABLE=1\n");
  const std::string big = root.WriteFile("big", std::string(std::size_t{15} << 20, '#') + "\n");
  root.MakeDir("etc/tlp.d");
  for (int i = 10; i < 30; ++i) {
    ASSERT_EQ(::link(big.c_str(), root.Path("etc/tlp.d/" + std::to_string(i) + "-x.conf").c_str()), 0);
  }
  auto files = ReadTLPConfigFiles(root.Root(), r1_10);
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().Text(),
            "failed to read TLP's configuration: /etc/tlp.d/14-x.conf: TLP's files together are larger than 64 MiB");

  testing::TempDir hidden;
  hidden.WriteFile("etc/tlp.d/.x.conf", "HIDDEN=1\n");
  hidden.WriteFile("etc/tlp.d/x.conf", "SHOWN=1\n");
  auto read = ReadTLPConfigFiles(hidden.Root(), r1_10);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  ASSERT_EQ(read->DropIns.size(), 1u);
  EXPECT_EQ(read->DropIns.front().Path, "/etc/tlp.d/x.conf");
}

}  // namespace
}  // namespace kelvora::tlp
