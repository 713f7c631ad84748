#include "utils/logger.h"

#include "utils/cleanup.h"
#include "utils/secrets.h"

#include <time.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "utils/fd.h"
#include "utils/log_format.h"
#include "utils/text.h"

namespace kelvora::utils {

// The output and the lock every logger derived from one root shares.
struct Logger::Sink {
  explicit Sink(int fd) : fd(fd) {}
  int fd;
  std::mutex mu;
};

namespace {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// Bytes that a bare text may hold: printable ASCII except the blank, "=" and
// the double quote. The backslash is allowed.
bool bareASCII(unsigned char b) { return b > ' ' && b < 0x7F && b != '=' && b != '"'; }

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!bareASCII(b)) return true;
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (!d.valid || IsSpace(d.rune) || !IsPrint(d.rune)) return true;
    i += d.size;
  }
  return false;
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (!d.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      // Only one byte is skipped, so decoding resumes at the very next byte and valid text after a
      // stray one survives. A lone byte 0x80 becomes \x80.
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    i += d.size;
    if (r == U'"' || r == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case U'\a': out += "\\a"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\v': out += "\\v"; break;
      default:
        if (r < U' ' || r == 0x7F) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
  }
  out.push_back('"');
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out += s;
  }
}

// The key is quoted by the same rule as the value, so a blank or "=" inside it can't split the
// pair.
void appendAttr(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(' ');
  appendText(out, key);
  out.push_back('=');
  appendText(out, value);
}

std::string localTimeText() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  ::localtime_r(&now.tv_sec, &local);
  char buf[64];
  std::size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

}  // namespace

std::string Attr::Render() const {
  if (const auto* text = std::get_if<std::string_view>(&value_)) return std::string(*text);
  if (const auto* number = std::get_if<int64_t>(&value_)) return std::to_string(*number);
  const Error* err = std::get<const Error*>(value_);
  return err != nullptr ? err->Text() : std::string();
}

// The copy shares the sink but has its own attribute list, so this logger is unchanged. Deriving
// twice yields two component attributes, in order of derivation.
Logger Logger::WithComponent(std::string_view component) const {
  Logger derived = *this;
  derived.fixed_.emplace_back("component", std::string(component));
  return derived;
}

std::string Logger::FormatLine(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Read once, so that a call attribute named "time" repeats exactly the same text even if the
  // second turns over meanwhile.
  const std::string now = localTimeText();
  std::string line;
  line.reserve(64 + msg.size());
  line += "time=";
  appendQuoted(line, now);
  line += " level=";
  line += levelName(level);
  appendAttr(line, "msg", msg);
  for (const auto& [key, value] : fixed_) appendAttr(line, key, value);
  for (const Attr& attr : attrs) {
    // A call attribute named "time" shows the record's time, like the first.
    if (attr.Key() == "time") {
      appendAttr(line, attr.Key(), now);
    } else {
      appendAttr(line, attr.Key(), attr.Render());
    }
  }
  line.push_back('\n');
  return line;
}

void Logger::write(const std::string& shown) const {
  // A logger that has been moved from has no sink, and its records are dropped.
  if (!sink_) return;
  // Whatever a line holds, a secret in it is never written.
  const std::string line = WithoutSecrets(shown);
  // Taken after the secrets are removed, so loggers sharing the sink wait only for the output
  // itself.
  std::lock_guard<std::mutex> lock(sink_->mu);
  // After a prompt left unanswered, the line starts on a line of its own.
  if (TakeScreenLineOpen()) {
    (void)WriteAll(sink_->fd, "\n" + line);
    return;
  }
  (void)WriteAll(sink_->fd, line);  // a failed write is ignored
}

Logger NewLogger() { return NewLoggerWithOutput(STDOUT_FILENO); }

// Each call makes a new Sink with its own mutex. Loggers that must not interleave on one
// descriptor have to be copied or derived from one root.
Logger NewLoggerWithOutput(int fd) { return Logger(std::make_shared<Logger::Sink>(fd)); }

std::string FormatLogLine(const Logger& logger, Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  return logger.FormatLine(level, msg, attrs);
}

std::string Quote(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

std::string QuoteIfNeeded(std::string_view text) {
  std::string out;
  appendText(out, text);
  return out;
}

}  // namespace kelvora::utils
