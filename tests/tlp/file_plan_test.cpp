#include "tlp/file_plan.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kelvora::tlp {
namespace {

constexpr Release r1_9{1, 9}, r1_10{1, 10};

// A backup put back where TLP reads it changes what TLP uses, and TLP should
// then use its settings; put back where TLP does not read it, it changes
// nothing TLP uses. /etc/tlp.conf is read whenever it is there.
TEST(PlanRestoreTest, WhatTLPReadsOnceTheBackupIsInPlace) {
  struct Case {
    const char* name;
    Release release;
    std::optional<std::string> tlpConf, defaultTLP;
    std::string target;  // the file the backup goes back to
    bool readByTLP;
  };
  const Case cases[] = {
      {"its own file", r1_10, "TLP_ENABLE=1\n", std::nullopt, "/etc/tlp.conf", true},
      {"/etc/tlp.conf over the /etc/default/tlp that 1.9 reads", r1_9, std::nullopt, "TLP_ENABLE=1\n",
       "/etc/tlp.conf", true},
      {"/etc/default/tlp, which 1.9 reads", r1_9, std::nullopt, "TLP_ENABLE=1\n", "/etc/default/tlp", true},
      {"/etc/default/tlp beside the /etc/tlp.conf TLP reads", r1_9, "TLP_ENABLE=1\n", "TLP_ENABLE=1\n",
       "/etc/default/tlp", false},
      {"/etc/default/tlp, which 1.10 does not read", r1_10, std::nullopt, "TLP_ENABLE=1\n", "/etc/default/tlp",
       false},
  };
  const std::string backup = "TLP_ENABLE=0\nWIFI_PWR_ON_BAT=on\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    root.WriteFile("usr/share/tlp/defaults.conf", "TLP_ENABLE=1\nUSB_AUTOSUSPEND=1\n");
    if (c.tlpConf) root.WriteFile("etc/tlp.conf", *c.tlpConf);
    if (c.defaultTLP) root.WriteFile("etc/default/tlp", *c.defaultTLP);
    auto files = ReadTLPConfigFiles(root.Root(), c.release);
    ASSERT_TRUE(files.has_value()) << files.error().Text();
    const RestorePlan plan = PlanRestore(*files, c.target, backup);
    EXPECT_EQ(plan.ReadByTLP, c.readByTLP);
    EXPECT_EQ(plan.Before.at("TLP_ENABLE").Value, "1");
    if (c.readByTLP) {
      EXPECT_EQ(plan.After.at("TLP_ENABLE").Value, "0");
      EXPECT_EQ(plan.After.at("USB_AUTOSUSPEND").Value, "1");  // the defaults still under it
      EXPECT_EQ(plan.Expected, (types::StringMap{{"TLP_ENABLE", "0"}, {"WIFI_PWR_ON_BAT", "on"}}));
    } else {
      EXPECT_EQ(plan.After.at("TLP_ENABLE").Value, "1");
      EXPECT_FALSE(plan.After.contains("WIFI_PWR_ON_BAT"));
      EXPECT_TRUE(plan.Expected.empty());
    }
  }
}

}  // namespace
}  // namespace kelvora::tlp
