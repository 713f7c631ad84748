#include "tlp/release_traits.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tlp/catalog.h"
#include "tlp/check.h"
#include "tlp/merged_config.h"

namespace kelvora::tlp {
namespace {

constexpr Release r1_5{1, 5}, r1_8{1, 8}, r1_10{1, 10};

// What each release's reader makes of one line: nothing (skipped), or
// NAME=VALUE with "+=" for an append.
TEST(ParseConfigLineTest, EachReleasesGrammar) {
  struct Case {
    const char* line;
    std::optional<std::string> v1_5, v1_8, v1_10;
  };
  const std::optional<std::string> skipped;
  const Case cases[] = {
      {"TLP_ENABLE=1", "TLP_ENABLE=1", "TLP_ENABLE=1", "TLP_ENABLE=1"},
      {"DISK_DEVICES=\"nvme0n1 sda\"", "DISK_DEVICES=nvme0n1 sda", "DISK_DEVICES=nvme0n1 sda",
       "DISK_DEVICES=nvme0n1 sda"},
      {"DISK_DEVICES=nvme0n1 sda   ", "DISK_DEVICES=nvme0n1 sda", "DISK_DEVICES=nvme0n1 sda",
       "DISK_DEVICES=nvme0n1 sda"},
      {"USB_DENYLIST+=\"1111:2222\"", "USB_DENYLIST+=1111:2222", "USB_DENYLIST+=1111:2222",
       "USB_DENYLIST+=1111:2222"},
      {"START_CHARGE_THRESH_BAT0=75", "START_CHARGE_THRESH_BAT0=75", "START_CHARGE_THRESH_BAT0=75",
       "START_CHARGE_THRESH_BAT0=75"},
      {"TLP_ENABLE=", "TLP_ENABLE=", "TLP_ENABLE=", "TLP_ENABLE="},
      // A comment after the value: 1.5 skips the line, later releases cut it.
      {"CPU_BOOST_ON_AC=1 # mains", skipped, "CPU_BOOST_ON_AC=1", "CPU_BOOST_ON_AC=1"},
      {"CPU_BOOST_ON_AC=\"1\" # \"quoted\"", skipped, skipped, "CPU_BOOST_ON_AC=1"},
      {"TLP_DEBUG=\"a#b\"", skipped, skipped, skipped},
      // Quotes: the older readers want both or none, 1.10 takes each alone.
      {"TLP_DEBUG=\"bat", skipped, skipped, "TLP_DEBUG=bat"},
      {"TLP_DEBUG=bat\"", skipped, skipped, "TLP_DEBUG=bat"},
      // Brackets only from 1.10 on.
      {"TLP_DEBUG=[x]", skipped, skipped, "TLP_DEBUG=[x]"},
      // What no release takes.
      {"tlp_enable=1", skipped, skipped, skipped},
      {"TLP_ENABLE = 1", skipped, skipped, skipped},
      {"  TLP_ENABLE=1", skipped, skipped, skipped},
      {"START_CHARGE_THRESH_BAT0X=75", skipped, skipped, skipped},
      {"DISK_DEVICES=a,b", skipped, skipped, skipped},
      {"DISK_DEVICES='sda'", skipped, skipped, skipped},
      {"# TLP_ENABLE=1", skipped, skipped, skipped},
      {"export TLP_ENABLE=1", skipped, skipped, skipped},
  };
  auto text = [](const std::optional<ConfigLine>& l) -> std::optional<std::string> {
    if (!l) return std::nullopt;
    return l->Name + (l->Append ? "+=" : "=") + l->Value;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(text(ParseConfigLine(c.line, r1_5)), c.v1_5) << "1.5";
    EXPECT_EQ(text(ParseConfigLine(c.line, r1_8)), c.v1_8) << "1.8";
    EXPECT_EQ(text(ParseConfigLine(c.line, r1_10)), c.v1_10) << "1.10";
    // An unknown release reads as the oldest the catalog is held to.
    EXPECT_EQ(text(ParseConfigLine(c.line, std::nullopt)), c.v1_5) << "unknown";
  }
}

// The row of a release is the last at or before it: a release between rows,
// or after the last, reads as the row before it; one before the first as the
// first; an unknown one as the assumed release.
TEST(ReleaseTraitsTest, TheRowOfARelease) {
  struct Case {
    std::optional<Release> release;
    Release row;
  };
  const Case cases[] = {
      {Release{1, 2}, Release{1, 3}}, {Release{1, 3}, Release{1, 3}}, {Release{1, 8}, Release{1, 8}},
      {Release{1, 10}, Release{1, 10}}, {Release{2, 0}, Release{1, 10}}, {std::nullopt, AssumedRelease},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release ? ReleaseText(*c.release) : "unknown");
    EXPECT_EQ(TraitsOf(c.release).Of, c.row);
  }
}

// The catalog names no release that the traits have no row of.
TEST(ReleaseTraitsTest, EveryReleaseOfTheCatalogHasARow) {
  for (const Parameter& p : Parameters()) {
    SCOPED_TRACE(std::string(p.Stem));
    EXPECT_EQ(TraitsOf(p.Since).Of, p.Since);
    if (p.Until) {
      EXPECT_EQ(TraitsOf(*p.Until).Of, *p.Until);
    }
  }
}

// A release is one more row: a made-up 1.11 whose reader takes no brackets
// again, reads /etc/default/tlp again, and keeps a default more when
// TLP_DISABLE_DEFAULTS=1 is set. The file choice, the merge and the check
// follow the row for 1.11 and later; without it 1.11 reads as 1.10.
TEST(ReleaseTraitsTest, ANewReleaseIsOneRow) {
  static constexpr std::string_view essentials[] = {"TLP_ENABLE", "TLP_WARN_LEVEL", "SOUND_POWER_SAVE_ON_AC"};
  const Release r1_11{1, 11};
  std::vector<ReleaseTraits> withRow(ReleaseTraitsTable().begin(), ReleaseTraitsTable().end());
  withRow.push_back({r1_11, CommentRule::OutsideQuotes, QuoteRule::EachAlone, false, true, true, essentials,
                     DropInOrder::FoldedGlob});
  EXPECT_EQ(TraitsOf(r1_11, withRow).Of, r1_11);
  EXPECT_EQ(TraitsOf(Release{1, 12}, withRow).Of, r1_11);
  EXPECT_EQ(TraitsOf(r1_10, withRow).Of, r1_10);
  EXPECT_EQ(TraitsOf(r1_11).Of, r1_10);

  testing::TempDir root;
  EXPECT_EQ(UserConfigPath(root.Root(), r1_11, withRow), "/etc/default/tlp");
  EXPECT_EQ(UserConfigPath(root.Root(), r1_11), "/etc/tlp.conf");

  TLPConfigFiles files;
  files.Installed = r1_11;
  files.Defaults = "TLP_ENABLE=1\nSOUND_POWER_SAVE_ON_AC=1\nWIFI_PWR_ON_AC=off\n";
  files.UserPath = "/etc/default/tlp";
  files.User = "TLP_DISABLE_DEFAULTS=1\nTLP_DEBUG=[bat] # brackets\n";
  const MergedConfig byRow = MergeConfig(files, files.User, withRow);
  EXPECT_TRUE(byRow.contains("SOUND_POWER_SAVE_ON_AC"));
  EXPECT_FALSE(byRow.contains("WIFI_PWR_ON_AC"));
  EXPECT_FALSE(byRow.contains("TLP_DEBUG"));
  const MergedConfig as1_10 = MergeConfig(files);
  EXPECT_FALSE(as1_10.contains("SOUND_POWER_SAVE_ON_AC"));
  ASSERT_TRUE(as1_10.contains("TLP_DEBUG"));
  EXPECT_EQ(as1_10.at("TLP_DEBUG").Value, "[bat]");

  const types::StringMap settings = {{"TLP_DEBUG", "[x]"}};
  auto findings = CheckSettings(settings, "1.11.0", nullptr, true, nullptr, withRow);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].Kind, FindingKind::Dropped);
  EXPECT_EQ(findings[0].Text,
            "TLP skips this line: its value holds \"[\"; TLP reads only letters, digits, blanks and - _ . :");
  EXPECT_TRUE(CheckSettings(settings, "1.11.0").empty());
}

}  // namespace
}  // namespace kelvora::tlp
