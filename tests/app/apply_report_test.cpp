#include "app/apply_report.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvora::app {
namespace {

// What each battery will do with the approved thresholds, and its charge now
// when the kernel tells it.
TEST(ApplyReportTest, ThresholdLinesSayWhatEachBatteryWillDo) {
  system::KernelPowerState state;
  state.Charge = {{"BAT0", "87"}};
  const types::StringMap approved = {{"START_CHARGE_THRESH_BAT0", "75"},
                                     {"STOP_CHARGE_THRESH_BAT0", "80"},
                                     {"STOP_CHARGE_THRESH_BAT1", "90"},
                                     {"START_CHARGE_THRESH_BAT2", "40"},
                                     {"WIFI_PWR_ON_BAT", "on"}};
  EXPECT_EQ(ThresholdLines(approved, state),
            "BAT0 will stop charging at 80 % and start again below 75 %; it is at 87 % now\n"
            "BAT1 will stop charging at 90 %\n"
            "BAT2 will start charging below 40 %\n");
  EXPECT_EQ(ThresholdLines({{"TLP_ENABLE", "1"}}, state), "");
}

TEST(ApplyReportTest, OnlyADisabledServiceIsNamed) {
  EXPECT_EQ(ServiceNote(false),
            "TLP's service is not enabled: it will not apply these settings at boot. "
            "Enable it with: systemctl enable tlp\n");
  EXPECT_EQ(ServiceNote(true), "");
  EXPECT_EQ(ServiceNote(std::nullopt), "");
}

}  // namespace
}  // namespace kelvora::app
