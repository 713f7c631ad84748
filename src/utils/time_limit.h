// TimeLimit is one of the program's time limits: how long it waits for
// something (a program it runs, an AI service's answer) before the wait
// counts as failed. Each is a constant of the code that waits, with the
// reason for its value beside it. The program waits exactly that: nothing it
// reads (options, environment, files) changes a limit (--timeout gives the
// AI exchanges a limit of the run's own instead).
//
// Tests wait out a shorter one: in process through testing::ScopedTimeLimit
// (tests/support/time_limits.h), and in the end-to-end runs through the test
// bed's own build of the program, kelvora_test_bed, which sets the limits the
// test bed gives it before main. The shipped program is built without that
// code.
#pragma once

#include <chrono>
#include <string_view>

namespace kelvora::testing {
struct TimeLimitSeam;
}  // namespace kelvora::testing

namespace kelvora::utils {

class TimeLimit {
 public:
  constexpr TimeLimit(std::string_view name, std::chrono::milliseconds value) : name_(name), value_(value) {}
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  // The limit's name in the test bed ("tlp-start").
  constexpr std::string_view Name() const { return name_; }
  std::chrono::milliseconds Get() const { return value_; }
  operator std::chrono::milliseconds() const { return value_; }

  // The time point this limit after `from`.
  template <class Clock, class Duration>
  friend auto operator+(std::chrono::time_point<Clock, Duration> from, const TimeLimit& limit) {
    return from + limit.value_;
  }

 private:
  friend struct testing::TimeLimitSeam;
  std::string_view name_;
  std::chrono::milliseconds value_;
};

}  // namespace kelvora::utils
