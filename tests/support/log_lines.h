// The logger's lines as the tests compare them: each without the time
// attribute it starts with, once the attribute's shape has been checked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvora::testing {

// Where the log lines stand.
enum class LogsIn {
  LoggerOutput,  // the logger's output alone: every line is a log line
  ScreenOutput,  // a run's standard output: a log line may follow a prompt on
                 // the same screen line, and lines that hold none are passed over
};

// The log lines of `text` ("level=INFO msg=..."). A log line whose time
// attribute is missing or not in the log format fails the test and is given
// back whole behind "NO TIME: ", so that comparisons show it.
std::vector<std::string> LogLines(std::string_view text, LogsIn where = LogsIn::LoggerOutput);

}  // namespace kelvora::testing
