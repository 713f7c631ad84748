// The test bed's seam on the program's time limits (utils/time_limit.h): a
// test in process shortens one with ScopedTimeLimit; an end-to-end run asks
// the test bed's build of the program (kelvora_test_bed) for shorter ones in
// the variable below, which that build reads before main and the shipped
// program never does.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/time_limit.h"

namespace kelvora::testing {

struct TimeLimitSeam {
  static void Set(utils::TimeLimit& limit, std::chrono::milliseconds value) { limit.value_ = value; }
};

// `limit` is `value` for the rest of the scope.
class ScopedTimeLimit {
 public:
  ScopedTimeLimit(utils::TimeLimit& limit, std::chrono::milliseconds value) : limit_(limit), was_(limit.Get()) {
    TimeLimitSeam::Set(limit_, value);
  }
  ~ScopedTimeLimit() { TimeLimitSeam::Set(limit_, was_); }
  ScopedTimeLimit(const ScopedTimeLimit&) = delete;
  ScopedTimeLimit& operator=(const ScopedTimeLimit&) = delete;

 private:
  utils::TimeLimit& limit_;
  std::chrono::milliseconds was_;
};

// The limits kelvora_test_bed is to run with: "NAME=MILLISECONDS", comma
// separated, by the limits' names (TimeLimit::Name). A name it does not know,
// or a value that is not a whole number of milliseconds above 0, ends it
// before main with status TestBedLimitsRefused.
inline constexpr std::string_view TestBedLimitsVariable = "KELVORA_TEST_BED_TIME_LIMITS";
inline constexpr int TestBedLimitsRefused = 125;

}  // namespace kelvora::testing
