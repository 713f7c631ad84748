// Logger writes one key=value line per record:
//   time="2025-03-14 09:26:53" level=INFO msg="Starting Kelvora" version=1.0.0
// Loggers derived with WithComponent share their root's output and lock, so
// each line reaches the output whole, in one write. The minimum level is INFO:
// a DEBUG call returns before anything is formatted.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "utils/error.h"

namespace kelvora::utils {

enum class Level { Debug, Info, Warn, Error };

// One attribute of a call: a key and a text, integer or error value. It only
// refers to its value, which must outlive the call.
class Attr {
 public:
  Attr(std::string_view key, std::string_view value) : key_(key), value_(value) {}
  Attr(std::string_view key, const std::string& value) : key_(key), value_(std::string_view(value)) {}
  Attr(std::string_view key, const char* value) : key_(key), value_(std::string_view(value)) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Attr(std::string_view key, T value) : key_(key), value_(static_cast<int64_t>(value)) {}
  Attr(std::string_view key, const Error& value) : key_(key), value_(&value) {}

  std::string_view Key() const { return key_; }
  std::string Render() const;

 private:
  std::string_view key_;
  std::variant<std::string_view, int64_t, const Error*> value_;
};

class Logger {
 public:
  // A logger whose fixed attributes are this one's followed by
  // component=`component`.
  Logger WithComponent(std::string_view component) const;

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Error, msg, attrs); }

 private:
  struct Sink;
  friend Logger NewLogger();
  // log_format.h
  friend Logger NewLoggerWithOutput(int fd);
  friend std::string FormatLogLine(const Logger& logger, Level level, std::string_view msg,
                                   std::initializer_list<Attr> attrs);
  explicit Logger(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
    if (level < minLevel_) return;  // nothing is formatted below the minimum
    write(FormatLine(level, msg, attrs));
  }
  void write(const std::string& line) const;
  // The whole line a record produces, "\n" included; the clock is read here.
  std::string FormatLine(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;

  std::shared_ptr<Sink> sink_;
  std::vector<std::pair<std::string, std::string>> fixed_;
  Level minLevel_ = Level::Info;
};

// A logger writing to standard output.
Logger NewLogger();

// `text` always in double quotes with those escapes, as Go's strconv.Quote
// writes it; error texts quote addresses and names this way.
std::string Quote(std::string_view text);

}  // namespace kelvora::utils
