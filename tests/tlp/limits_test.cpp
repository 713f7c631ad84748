// TLP's commands that never answer, each ended at its time limit (here a
// short one: testing::ScopedTimeLimit) and counted as failed as its caller
// tells: the probes (`tlp --version`, `systemctl is-active` and `is-enabled`,
// the other power managers' services, `tlp-stat -c`) and `tlp start`. The end-
// to-end tests wait the real limits out once (RealLimit/TrustLimit.*).
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/time_limits.h"
#include "tlp/commands.h"
#include "tlp/manager.h"
#include "tlp_test_util.h"
#include "utils/context.h"
#include "utils/log_format.h"
#include "utils/logger.h"

namespace kelvora::tlp {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using testutil::StandIns;

class LimitsTest : public ::testing::Test {
 protected:
  // How long `call` took, by the monotonic clock.
  static milliseconds Timed(const std::function<void()>& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  }

  StandIns bin_;
  kelvora::testing::TempDir root_;
  kelvora::testing::CapturedOutput log_;
  utils::Context ctx_;
  Manager manager_ = NewManager(utils::NewLoggerWithOutput(log_.Fd()), root_.Root());
};

TEST_F(LimitsTest, AHungProbeCountsAsFailedAtTheProbeLimit) {
  const milliseconds limit(300);
  kelvora::testing::ScopedTimeLimit probe(ProbeTimeLimit, limit);
  // exec turns the shell into the sleep itself, so ending the command leaves no sleeping child
  // behind. 600 seconds is far beyond the limit, so a call that returns early must have been cut
  // off.
  for (const char* name : {"tlp", "systemctl", "tlp-stat"}) bin_.Add(name, "exec /bin/sleep 600");
  struct Case {
    std::string name;
    std::function<void()> call;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"the version and the service: unknown, not active",
       [&] {
         auto status = manager_.GetStatus(ctx_);
         // Inside the lambda a failed assertion leaves only the lambda; the checks on calls and
         // time below still run. A hung version query does not make the status fail: TLP counts as
         // installed with its version empty.
         ASSERT_TRUE(status.has_value()) << status.error().Text();
         EXPECT_TRUE(status->Installed);
         EXPECT_EQ(status->Version, "");
         EXPECT_FALSE(status->Active);
       },
       {"tlp --version", "systemctl is-active tlp"}},
      {"the other power managers: none named",
       [&] { EXPECT_THAT(manager_.ActivePowerManagers(ctx_), ::testing::IsEmpty()); },
       {"systemctl is-active power-profiles-daemon.service tuned.service tuned-ppd.service auto-cpufreq.service "
        "laptop-mode.service com.system76.PowerDaemon.service system76-power.service"}},
      {"the service at boot: not told", [&] { EXPECT_EQ(manager_.ServiceEnabled(), std::nullopt); },
       {"systemctl is-enabled tlp"}},
      {"the settings TLP uses: the limit's error",
       [&] {
         // Unlike the three cases above, this one hands the timeout to its caller as an error
         // instead of turning it into a plain answer.
         auto used = manager_.UsedSettings(ctx_);
         ASSERT_FALSE(used.has_value());
         EXPECT_EQ(used.error().Text(), "timed out after 300ms");
       },
       {"tlp-stat -c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded calls pile up over the cases, so only those after this count are compared: it
    // is 0, then 2, 3 and 4.
    const std::size_t before = bin_.Calls().size();
    const milliseconds took = Timed(c.call);
    const std::vector<std::string> calls = bin_.Calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.calls);
    // Each call waited out its limit, and not much longer.
    const auto probes = static_cast<int>(c.calls.size());
    // The limit applies to each command, one after the other. The first case runs two, so it takes
    // at least 600 ms and less than 4600 ms; the seven services are asked about in one command and
    // cost one limit.
    EXPECT_GE(took, limit * probes);
    EXPECT_LT(took, (limit + milliseconds(2000)) * probes);
  }
}

TEST_F(LimitsTest, AHungTLPStartHasFailedAtItsLimitWithTheFileInPlace) {
  const milliseconds limit(300);
  kelvora::testing::ScopedTimeLimit start(ReloadTimeLimit, limit);
  // The message is written before the hang, to show that output from before the limit is kept and
  // reaches ReloadMessage.
  bin_.Add("tlp", "echo 'Applying...' >&2; exec /bin/sleep 600");
  root_.WriteFile("etc/tlp.conf", "OLD=1\n");
  utils::Result<ApplyResult> installed;
  const milliseconds took = Timed([&] { installed = manager_.InstallConfigFile(ctx_, "NEW=1\n"); });
  // Two results are kept apart: writing the file succeeded, so the outer one holds a value, while
  // the hung start is told in ReloadError. The new file stays, and OLD=1 is not put back.
  ASSERT_TRUE(installed.has_value()) << installed.error().Text();
  ASSERT_FALSE(installed->Reloaded());
  EXPECT_EQ(installed->ReloadError->Text(), "timed out after 300ms");
  EXPECT_EQ(installed->ReloadMessage, "Applying...");
  EXPECT_EQ(kelvora::testing::ReadWholeFile(root_.Path("etc/tlp.conf")), "NEW=1\n");
  // One command means one limit, so the whole call has to take between 300 and 2300 ms.
  EXPECT_THAT(bin_.Calls(), ElementsAre("tlp start"));
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + milliseconds(2000));
}

}  // namespace
}  // namespace kelvora::tlp
