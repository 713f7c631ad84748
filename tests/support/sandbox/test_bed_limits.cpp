// The one unit by which kelvora_test_bed differs from the shipped program:
// before main, it sets the time limits that the test bed gives in
// TestBedLimitsVariable (support/time_limits.h), so that an end-to-end test
// of a limit need not wait the real one out. The variable is removed before
// main, so that no program the run starts sees it.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai/client.h"
#include "support/time_limits.h"
#include "system/detector.h"
#include "tlp/commands.h"
#include "transport/http_client.h"
#include "utils/process.h"
#include "utils/signals.h"

namespace kelvora::testing {
namespace {

// Every time limit of the program.
utils::TimeLimit* const limits[] = {
    &tlp::ProbeTimeLimit,
    &tlp::ReloadTimeLimit,
    &ai::ConnectionTestTimeLimit,
    &ai::ConfigurationTimeLimit,
    &transport::DefaultExchangeTimeout,
    &system::LsbReleaseTimeLimit,
    &utils::TimeLimitGrace,
    &utils::OutputDrainTime,
    &utils::InterruptMessageTimeLimit,
};

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "kelvora_test_bed: %s: %s\n", std::string(TestBedLimitsVariable).c_str(), why.c_str());
  std::_Exit(TestBedLimitsRefused);
}

void setOne(std::string_view entry) {
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) refuse("no NAME=MILLISECONDS in '" + std::string(entry) + "'");
  const std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
  long long ms = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (ec != std::errc() || end != value.data() + value.size() || ms <= 0) {
    refuse("not a number of milliseconds above 0: '" + std::string(entry) + "'");
  }
  for (utils::TimeLimit* limit : limits) {
    if (limit->Name() == name) return TimeLimitSeam::Set(*limit, std::chrono::milliseconds(ms));
  }
  refuse("no time limit is named '" + std::string(name) + "'");
}

const bool takenFromTestBed = [] {
  const std::string variable(TestBedLimitsVariable);
  const char* given = std::getenv(variable.c_str());
  if (given == nullptr) return false;
  std::string_view rest = given;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    setOne(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  ::unsetenv(variable.c_str());
  return true;
}();

}  // namespace
}  // namespace kelvora::testing
