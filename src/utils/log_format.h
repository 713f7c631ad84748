// The logger's line format one piece at a time, and a logger writing where
// the caller says: for the tests, the benchmarks and the fuzz targets, which
// read the lines back. The program logs to standard output alone
// (NewLogger, logger.h).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "utils/logger.h"

namespace kelvora::utils {

// A logger writing to `fd`, which stays the caller's.
Logger NewLoggerWithOutput(int fd);

// The whole line `logger` writes for a record, "\n" included; the clock is
// read here.
std::string FormatLogLine(const Logger& logger, Level level, std::string_view msg, std::initializer_list<Attr> attrs);

// The quoting rule of the line format: `text` bare when it needs no quotes,
// otherwise in double quotes with Go-style escapes.
std::string QuoteIfNeeded(std::string_view text);

}  // namespace kelvora::utils
