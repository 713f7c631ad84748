#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <regex>

namespace kelvora::testing {

std::vector<std::string> LogLines(std::string_view text, LogsIn where) {
  static const std::regex timeAttribute(R"(^time="\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}" )");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (where == LogsIn::ScreenOutput) {
      size_t at = line.find("time=\"");
      if (at == std::string::npos) continue;
      line.erase(0, at);
    }
    std::smatch m;
    if (std::regex_search(line, m, timeAttribute)) {
      lines.push_back(m.suffix());
    } else {
      ADD_FAILURE() << "a log line without its time attribute: " << line;
      lines.push_back("NO TIME: " + line);
    }
  }
  return lines;
}

}  // namespace kelvora::testing
