#include "tlp/catalog.h"

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tlp/check.h"
#include "tlp/tlp_reference.h"

namespace kelvora::tlp {
namespace {

using testutil::LoadTLPReference;
using testutil::LoadTLPReferences;
using testutil::TLPReference;

// Whether `release` reads the parameter under its name.
bool readBy(const Parameter& p, Release release) { return p.Since <= release && !(p.Until && *p.Until <= release); }

struct ParameterLine {
  std::string file;
  std::string name;
  std::string value;  // without its quotes
};

// Every parameter line ("#NAME=value" or "NAME=value") of a file of TLP's
// format.
std::vector<ParameterLine> parameterLines(const TLPReference& ref, const std::string& file) {
  static const std::regex line(R"(^#? ?([A-Z_]+[0-9]*)=(.*)$)");
  std::vector<ParameterLine> out;
  std::istringstream in(ref.Read(file));
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    std::string value = m[2];
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out.push_back({file, m[1], value});
  }
  return out;
}

// The template's parameter lines, then the intrinsic defaults.
std::vector<ParameterLine> referenceParameters(const TLPReference& ref) {
  auto lines = parameterLines(ref, "etc/tlp.conf");
  EXPECT_GT(lines.size(), 100u) << "etc/tlp.conf of TLP " << ref.version << " reads as almost empty";
  auto defaults = parameterLines(ref, "usr/share/tlp/defaults.conf");
  EXPECT_FALSE(defaults.empty()) << "usr/share/tlp/defaults.conf of TLP " << ref.version << " holds no parameter";
  lines.insert(lines.end(), defaults.begin(), defaults.end());
  return lines;
}

std::set<std::pair<std::string, std::string>> referenceRenames(const TLPReference& ref) {
  // The rename rule's own pattern: OLD_NAME, white space, NEW_NAME.
  static const std::regex line(R"(^([A-Z_]+[0-9]*)\s+([A-Z_]+[0-9]*)\s*$)");
  std::set<std::pair<std::string, std::string>> out;
  std::istringstream in(ref.Read("usr/share/tlp/rename.conf"));
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out.emplace(m[1], m[2]);
  }
  return out;
}

// Each release's template and defaults: every parameter is in the catalog,
// marked as read by that release.
TEST(CatalogReferenceTest, EveryParameterOfEachReleasesTemplateAndDefaultsIsInTheCatalog) {
  for (const TLPReference& ref : LoadTLPReferences()) {
    SCOPED_TRACE("TLP " + ref.version);
    std::set<std::string> missing, unavailable;
    for (const ParameterLine& line : referenceParameters(ref)) {
      const Parameter* p = FindParameter(line.name);
      if (p == nullptr) {
        missing.insert(line.name);
      } else if (!readBy(*p, ref.release)) {
        unavailable.insert(line.name);
      }
    }
    EXPECT_TRUE(missing.empty()) << "not in the catalog: " << ::testing::PrintToString(missing);
    EXPECT_TRUE(unavailable.empty()) << "in TLP " << ref.version << "'s files but not marked as read by "
                                     << ReleaseText(ref.release) << ": " << ::testing::PrintToString(unavailable);
  }
}

TEST(CatalogReferenceTest, EachReleasesOwnExampleValuesAreAccepted) {
  for (const TLPReference& ref : LoadTLPReferences()) {
    SCOPED_TRACE("TLP " + ref.version);
    for (const ParameterLine& line : referenceParameters(ref)) {
      const Parameter* p = FindParameter(line.name);
      if (p == nullptr) continue;  // reported by the test above
      EXPECT_TRUE(Accepts(p->Values, line.value))
          << line.name << "=\"" << line.value << "\" of " << line.file << ", but the catalog expects "
          << Describe(p->Values);
    }
  }
}

TEST(CatalogReferenceTest, RenamesAreThoseOfEachReleasesRenameTable) {
  for (const TLPReference& ref : LoadTLPReferences()) {
    SCOPED_TRACE("TLP " + ref.version);
    std::set<std::pair<std::string, std::string>> catalog;
    for (const Parameter& p : Parameters()) {
      if (!p.RenamedTo.empty() && p.Until && *p.Until <= ref.release) {
        catalog.emplace(std::string(p.Stem), std::string(p.RenamedTo));
      }
    }
    auto tlp = referenceRenames(ref);
    EXPECT_FALSE(tlp.empty()) << "usr/share/tlp/rename.conf of TLP " << ref.version << " holds no rename";
    EXPECT_EQ(catalog, tlp);
  }
}

// What a release's deprecated.conf says was removed, the catalog marks as no
// longer read by that release; what it calls deprecated is still read.
TEST(CatalogReferenceTest, RemovalsAreThoseOfEachReleasesDeprecatedTable) {
  static const std::regex line(R"(^([A-Z_]+[0-9]*)\s+#\s+(.*)$)");
  for (const TLPReference& ref : LoadTLPReferences()) {
    SCOPED_TRACE("TLP " + ref.version);
    if (!std::filesystem::exists(ref.Path("usr/share/tlp/deprecated.conf"))) continue;  // before 1.8
    std::istringstream in(ref.Read("usr/share/tlp/deprecated.conf"));
    int seen = 0;
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (!std::regex_match(l, m, line)) continue;
      ++seen;
      const Parameter* p = FindParameter(m[1].str());
      ASSERT_NE(p, nullptr) << m[1];
      const bool removed = m[2].str().starts_with("Parameter was removed");
      EXPECT_EQ(readBy(*p, ref.release), !removed) << m[1] << ": " << m[2];
    }
    EXPECT_GT(seen, 0);
  }
}

// Guards against a name made up in the table: each parameter a release reads
// is named somewhere in its files (template, defaults or code).
TEST(CatalogReferenceTest, EveryParameterEachReleaseReadsIsNamedInItsFiles) {
  for (const TLPReference& ref : LoadTLPReferences()) {
    SCOPED_TRACE("TLP " + ref.version);
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ref.root)) {
      if (!entry.is_regular_file() || entry.path().extension() == ".gz") continue;
      all += testing::ReadWholeFile(entry.path().string());
      all += '\n';
    }
    auto isNameChar = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
    auto named = [&](const std::string& name) {
      for (std::size_t pos = all.find(name); pos != std::string::npos; pos = all.find(name, pos + 1)) {
        bool before = pos > 0 && isNameChar(all[pos - 1]);
        bool after = pos + name.size() < all.size() && isNameChar(all[pos + name.size()]);
        if (!before && !after) return true;
      }
      return false;
    };
    std::vector<std::string> unnamed;
    for (const Parameter& p : Parameters()) {
      if (!readBy(p, ref.release)) continue;
      for (const std::string& name : p.Names()) {
        if (!named(name)) unnamed.push_back(name);
      }
    }
    EXPECT_TRUE(unnamed.empty()) << "TLP " << ref.version << " does not name: " << ::testing::PrintToString(unnamed);
  }
}

TEST(CatalogTest, TableIsConsistent) {
  std::set<std::string> seen;
  for (const Parameter& p : Parameters()) {
    SCOPED_TRACE(std::string(p.Stem));
    for (const std::string& name : p.Names()) {
      EXPECT_TRUE(seen.insert(name).second) << "listed twice: " << name;
      EXPECT_TRUE(IsTLPName(name)) << name << " is no name TLP reads";
      EXPECT_EQ(FindParameter(name), &p);
    }
    if (p.Until) {
      EXPECT_LE(p.Since, *p.Until);  // equal for a name 1.3 already renamed
    }
    EXPECT_TRUE(p.RenamedTo.empty() || p.Until) << "a rename without the release that made it";
    if (!p.RenamedTo.empty()) {
      const Parameter* to = FindParameter(p.RenamedTo);
      ASSERT_NE(to, nullptr) << "renamed to an unknown name " << p.RenamedTo;
      EXPECT_TRUE(readBy(*to, *p.Until)) << p.RenamedTo << " is not read by " << ReleaseText(*p.Until);
    }
    const ValueSpec& v = p.Values;
    if (v.Kind == ValueKind::Word || v.Kind == ValueKind::WordList) {
      EXPECT_FALSE(v.Words.empty());
    }
    if (v.Kind == ValueKind::Integer || v.Kind == ValueKind::IntegerList) {
      EXPECT_LE(v.Min, v.Max);
    }
  }
}

TEST(CatalogTest, NumberedFamiliesStandForEachOfTheirNumbersOnly) {
  const Parameter* start = FindParameter("START_CHARGE_THRESH_BAT0");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(FindParameter("START_CHARGE_THRESH_BAT1"), start);
  EXPECT_EQ(start->Names(), (std::vector<std::string>{"START_CHARGE_THRESH_BAT0", "START_CHARGE_THRESH_BAT1"}));
  for (const char* name : {"START_CHARGE_THRESH_BAT", "START_CHARGE_THRESH_BAT2", "START_CHARGE_THRESH_BAT00",
                           "START_CHARGE_THRESH_BAT01", "START_CHARGE_THRESH_BATX"}) {
    EXPECT_EQ(FindParameter(name), nullptr) << name;
  }
}

TEST(CatalogTest, ParseReleaseReadsMajorAndMinor) {
  struct Case {
    const char* text;
    std::optional<Release> want;
  };
  const Case cases[] = {
      {"1.5.0", Release{1, 5}}, {"1.6.1", Release{1, 6}}, {"1.10", Release{1, 10}},
      {"1.9.0-beta.1", Release{1, 9}}, {"2.0", Release{2, 0}}, {"", std::nullopt},
      {"1", std::nullopt}, {"1.", std::nullopt}, {"v1.5", std::nullopt}, {"TLP 1.5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseRelease(c.text), c.want);
  }
  EXPECT_LT((Release{1, 9}), (Release{1, 10}));
  EXPECT_EQ(ReleaseText(Release{1, 10}), "1.10");
}

TEST(CatalogTest, AcceptsWhatEachKindOfValueAllows) {
  struct Case {
    const char* name;
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {"CPU_SCALING_GOVERNOR_ON_AC", "schedutil", true},
      {"CPU_SCALING_GOVERNOR_ON_AC", "userspace", true},
      {"CPU_SCALING_GOVERNOR_ON_AC", "turbo", false},
      {"CPU_SCALING_GOVERNOR_ON_AC", "Powersave", false},
      {"CPU_SCALING_GOVERNOR_ON_AC", "powersave ondemand", false},
      {"CPU_SCALING_GOVERNOR_ON_AC", "", true},  // unconfigured
      {"DEVICES_TO_DISABLE_ON_STARTUP", "bluetooth wifi", true},
      {"DEVICES_TO_DISABLE_ON_STARTUP", " wwan  nfc ", true},
      {"DEVICES_TO_DISABLE_ON_STARTUP", "bluetooth gps", false},
      {"CPU_MAX_PERF_ON_BAT", "0", true},
      {"CPU_MAX_PERF_ON_BAT", "100", true},
      {"CPU_MAX_PERF_ON_BAT", "101", false},
      {"CPU_MAX_PERF_ON_BAT", "-1", false},
      {"CPU_MAX_PERF_ON_BAT", "50%", false},
      {"CPU_MAX_PERF_ON_BAT", " 50", false},
      {"CPU_SCALING_MAX_FREQ_ON_AC", "99999999999999999999", false},  // beyond any integer
      {"CPU_SCALING_MAX_FREQ_ON_AC", "3400000", true},
      {"DISK_APM_LEVEL_ON_BAT", "128 keep _ 255", true},
      {"DISK_APM_LEVEL_ON_BAT", "0", false},
      {"DISK_APM_LEVEL_ON_BAT", "128 max", false},
      {"DISK_SPINDOWN_TIMEOUT_ON_AC", "0 0", true},
      {"USB_DENYLIST", "1111:2222 3333:4444", true},
      {"USB_DENYLIST", "046d:c52b", true},
      {"USB_DENYLIST", "046D:C52B", false},  // sysfs writes lower case
      {"USB_ALLOWLIST", "logitech-receiver", false},
      {"USB_ALLOWLIST", "0x046d:0xc52b", false},
      {"USB_WHITELIST", "046d:c52", false},
      {"TLP_MSG_COLORS", "91 93 1 92", true},
      {"TLP_MSG_COLORS", "red", false},
      {"STOP_CHARGE_THRESH_BAT1", "80", true},
      {"STOP_CHARGE_THRESH_BAT1", "180", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=\"" + c.value + "\"");
    const Parameter* p = FindParameter(c.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Accepts(p->Values, c.value), c.accepted);
  }
}

TEST(CatalogTest, DescribeSaysWhatIsAccepted) {
  auto describe = [](const char* name) { return Describe(FindParameter(name)->Values); };
  EXPECT_EQ(describe("WOL_DISABLE"), "one of: Y, N");
  EXPECT_EQ(describe("TLP_PS_IGNORE"), "one or more of: AC, USB, BAT, separated by blanks");
  EXPECT_EQ(describe("CPU_MIN_PERF_ON_AC"), "a whole number from 0 to 100");
  EXPECT_EQ(describe("SOUND_POWER_SAVE_ON_BAT"), "a whole number of 0 or more");
  EXPECT_EQ(describe("DISK_APM_LEVEL_ON_AC"), "whole numbers from 1 to 255 or keep or _, separated by blanks");
  EXPECT_EQ(describe("TLP_MSG_COLORS"), "whole numbers from 0 to 255, separated by blanks");
  EXPECT_EQ(describe("USB_ALLOWLIST"),
            "USB IDs (vendor:product, four lower-case hex digits each, as 046d:c52b), separated by blanks");
}

// Facts of TLP's releases that the reference packages (1.5, 1.8, 1.10)
// cannot pin: TLP_PROFILE_AC came with 1.10 (1.9's profiles were chosen
// otherwise), TLP_DISABLE_DEFAULTS with 1.9; and the old energy-policy word
// powersave is what the kernel calls power.
TEST(CatalogTest, ReleasesBetweenTheReferencesAndTheKernelsWords) {
  const Parameter* profile = FindParameter("TLP_PROFILE_AC");
  ASSERT_NE(profile, nullptr);
  EXPECT_FALSE(readBy(*profile, Release{1, 9}));
  EXPECT_TRUE(readBy(*profile, Release{1, 10}));
  const Parameter* disable = FindParameter("TLP_DISABLE_DEFAULTS");
  ASSERT_NE(disable, nullptr);
  EXPECT_FALSE(readBy(*disable, Release{1, 8}));
  EXPECT_TRUE(readBy(*disable, Release{1, 9}));
  EXPECT_EQ(KernelEnergyPolicy("powersave"), std::optional<std::string_view>("power"));
  EXPECT_EQ(KernelEnergyPolicy("balance_power"), std::optional<std::string_view>("balance_power"));
}

}  // namespace
}  // namespace kelvora::tlp
