#include "ai/json_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "ai/request_body.h"
#include "utils/text.h"

namespace kelvora::ai {
namespace {

// --- Mending.

constexpr std::string_view replacementEscape = "\\ufffd";
constexpr std::string_view replacementBytes = "\xEF\xBF\xBD";

// The code unit of the escape "\uXXXX" at `at`, if there is one.
std::optional<uint32_t> unicodeEscape(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
  std::optional<uint64_t> unit = utils::ParseHex(s.substr(at + 2, 4));
  if (!unit) return std::nullopt;
  return static_cast<uint32_t>(*unit);
}

bool highSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool lowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

bool numberChar(char c) {
  return utils::IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// A whole number token whose value is beyond a double's range. Only a token
// with an exponent or of more than 300 digits can be.
bool overflowingNumber(std::string_view token) {
  if (token.find_first_of("eE") == std::string_view::npos && token.size() <= 300) return false;
  std::string copy(token);
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size() && std::isinf(v);
}

class Mender {
 public:
  explicit Mender(std::string_view s) : s_(s) {}

  std::optional<std::string> Run() {
    std::size_t i = 0;
    while (i < s_.size()) {
      char c = s_[i];
      if (c == '"') {
        i = string(i + 1);
      } else if (c == '-' || utils::IsDigit(c)) {
        std::size_t end = i;
        while (end < s_.size() && numberChar(s_[end])) ++end;
        if (overflowingNumber(s_.substr(i, end - i))) replace(i, end, "{}");
        i = end;
      } else {
        ++i;
      }
    }
    if (!changed_) return std::nullopt;
    out_.append(s_.substr(copied_));
    return std::move(out_);
  }

 private:
  // Walks a string's contents from `i`; returns the position after its
  // closing quote (or the end of the text).
  std::size_t string(std::size_t i) {
    while (i < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i]);
      if (c == '"') return i + 1;
      if (c == '\\') {
        auto unit = unicodeEscape(s_, i);
        if (!unit) {
          i += 2;  // another escape; a malformed one is the reader's to report
          continue;
        }
        if (highSurrogate(*unit)) {
          auto next = unicodeEscape(s_, i + 6);
          if (next && lowSurrogate(*next)) {
            i += 12;
            continue;
          }
          replace(i, i + 6, replacementEscape);
        } else if (lowSurrogate(*unit)) {
          replace(i, i + 6, replacementEscape);
        }
        i += 6;
        continue;
      }
      if (c < 0x80) {
        ++i;
        continue;
      }
      utils::DecodedRune r = utils::DecodeRune(s_, i);
      if (!r.valid) replace(i, i + r.size, replacementBytes);
      i += r.size;
    }
    return i;
  }

  void replace(std::size_t from, std::size_t to, std::string_view with) {
    if (!changed_) {
      out_.reserve(s_.size() + 16);
      changed_ = true;
    }
    out_.append(s_.substr(copied_, from - copied_));
    out_.append(with);
    copied_ = to;
  }

  std::string_view s_;
  std::string out_;
  bool changed_ = false;
  std::size_t copied_ = 0;
};

// --- Reading paths.

// `mark` followed by `text`.
std::string marked(char mark, std::string_view text) {
  std::string out(1, mark);
  out.append(text);
  return out;
}

// A path as segments: ".name" for a member, "#N" for an element and "#*" for
// any element, so that no member name can pass for an element.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out.push_back(part == "#0" || part == "#*" ? std::string(part) : marked('.', part));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The key of a value found at the actual segments `p`: members by name,
// elements as "#N", joined with "/".
std::string keyOf(const std::vector<std::string>& p) {
  std::string key;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (i > 0) key += '/';
    key.append(p[i][0] == '.' ? std::string_view(p[i]).substr(1) : std::string_view(p[i]));
  }
  return key;
}

// Whether the watched segment `w` matches the actual segment `a`.
bool matches(const std::string& w, const std::string& a) {
  if (w == a) return true;
  if (w != "#*" || a[0] != '#') return false;
  std::optional<uint64_t> index = utils::ParseDecimal(std::string_view(a).substr(1));
  return index && *index < MaxWildcardElements;
}

// Keeps the values at the watched paths and nothing else: one frame per
// container on the way to a watched path (so no more frames than the deepest
// path has segments), and a mere count of the levels of anything skipped.
class PathReader {
 public:
  using json = nlohmann::json;

  explicit PathReader(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) watched_.push_back(segments(p));
  }

  std::map<std::string, JSONValue>& Found() { return found_; }
  const std::string& Error() const { return error_; }

  bool null() { return scalar(JSONKind::Null, {}); }
  bool boolean(bool value) { return scalar(JSONKind::Boolean, value ? "true" : "false"); }
  bool number_integer(json::number_integer_t value) { return scalar(JSONKind::Number, std::to_string(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(JSONKind::Number, std::to_string(value)); }
  bool number_float(json::number_float_t, const json::string_t& raw) { return scalar(JSONKind::Number, raw); }
  bool binary(json::binary_t&) { return scalar(JSONKind::Null, {}); }
  bool string(json::string_t& value) { return scalar(JSONKind::String, std::move(value)); }

  bool start_object(std::size_t) { return open(JSONKind::Object); }
  bool start_array(std::size_t) { return open(JSONKind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    if (skipped_ == 0) frames_.back().key = marked('.', name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = jsonErrorText(ex);
    return false;
  }

 private:
  struct Frame {
    std::vector<std::string> path;
    bool array = false;
    std::size_t next = 0;  // the index of the next element
    std::string key;       // the member being read
  };

  // The path of the value that starts now; advances the array's index.
  std::vector<std::string> valuePath() {
    if (frames_.empty()) return {};
    Frame& top = frames_.back();
    std::vector<std::string> p = top.path;
    if (top.array) {
      p.push_back(marked('#', std::to_string(top.next++)));
    } else {
      p.push_back(top.key);
    }
    return p;
  }

  // Whether the first segments of `watched` match all of `p`.
  static bool leadsTo(const std::vector<std::string>& watched, const std::vector<std::string>& p) {
    if (p.size() > watched.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (!matches(watched[i], p[i])) return false;
    return true;
  }

  bool exactly(const std::vector<std::string>& p) const {
    for (const auto& w : watched_)
      if (w.size() == p.size() && leadsTo(w, p)) return true;
    return false;
  }

  bool leadsToWatched(const std::vector<std::string>& p) const {
    for (const auto& w : watched_)
      if (leadsTo(w, p)) return true;
    return false;
  }

  // A value met again (a member given twice) replaces what was found of the
  // earlier one, below it too.
  void forget(const std::vector<std::string>& p) {
    if (p.empty()) {
      found_.clear();
      return;
    }
    const std::string key = keyOf(p);
    found_.erase(key);
    const std::string below = key + "/";
    for (auto it = found_.lower_bound(below); it != found_.end() && it->first.starts_with(below);)
      it = found_.erase(it);
  }

  bool scalar(JSONKind kind, std::string text) {
    if (skipped_ > 0) return true;
    std::vector<std::string> p = valuePath();
    if (!leadsToWatched(p)) return true;
    forget(p);
    if (exactly(p)) found_[keyOf(p)] = JSONValue{kind, std::move(text)};
    return true;
  }

  bool open(JSONKind kind) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    std::vector<std::string> p = valuePath();
    if (!leadsToWatched(p)) {
      skipped_ = 1;
      return true;
    }
    forget(p);
    if (exactly(p)) found_[keyOf(p)] = JSONValue{kind, {}};
    frames_.push_back(Frame{std::move(p), kind == JSONKind::Array, 0, {}});
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  std::vector<std::vector<std::string>> watched_;  // the paths as segments
  std::vector<Frame> frames_;
  std::size_t skipped_ = 0;
  std::map<std::string, JSONValue> found_;
  std::string error_;
};

// --- The object in a model's reply.

enum class answerField { None, Description, Settings, Rationale, Warnings };

// Letter case is ignored the way Unicode simple case folding ignores it: for
// the ASCII member names wanted here, that is ASCII case plus the two
// non-ASCII letters that fold onto ASCII ones, U+017F (long s) and U+212A
// (Kelvin sign).
bool equalFoldASCII(std::string_view name, std::string_view lowerWanted) {
  std::size_t pos = 0;
  for (char want : lowerWanted) {
    if (pos >= name.size()) return false;
    utils::DecodedRune r = utils::DecodeRune(name, pos);
    pos += r.size;
    char32_t c = r.valid ? r.rune : U'\uFFFD';
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    if (c == U'\u017F') c = U's';
    if (c == U'\u212A') c = U'k';
    if (c != static_cast<char32_t>(static_cast<unsigned char>(want))) return false;
  }
  return pos == name.size();
}

answerField fieldFor(std::string_view name) {
  static constexpr std::pair<std::string_view, answerField> fields[] = {
      {"description", answerField::Description},
      {"settings", answerField::Settings},
      {"rationale", answerField::Rationale},
      {"warnings", answerField::Warnings},
  };
  for (const auto& [wanted, field] : fields) {
    if (name == wanted) return field;
  }
  for (const auto& [wanted, field] : fields) {
    if (equalFoldASCII(name, wanted)) return field;
  }
  return answerField::None;
}

// Decodes the object event by event, so that members are taken in the order
// they stand (the rules: decodeAnswer, json_text.h). A value of the wrong JSON
// type does not stop the reading; it is remembered and the decoding fails at
// the end, so that a syntax error later in the text is the one reported. What
// is skipped is only counted, so memory follows what is kept, however deep the
// skipped values nest.
class answerReader {
 public:
  using json = nlohmann::json;

  explicit answerReader(ReplyAnswer& out) : out_(out) {}

  const std::string& TypeError() const { return typeError_; }
  const std::string& SyntaxError() const { return syntaxError_; }

  bool null() {
    switch (where()) {
      case place::RootValue:
        switch (rootField_) {
          case answerField::Settings: out_.Settings.clear(); break;
          case answerField::Rationale: out_.Rationale.clear(); break;
          case answerField::Warnings: out_.Warnings.clear(); break;
          case answerField::Description:  // null leaves a text as it was
          case answerField::None: break;
        }
        break;
      case place::MapValue:
        if (mapField_ == answerField::Settings) {
          out_.Settings.erase(key_);
        } else {
          mapFor()[key_] = "";
        }
        break;
      case place::ListValue: out_.Warnings.emplace_back(); break;
      case place::Top:
      case place::Skipped: break;
    }
    return true;
  }
  bool boolean(bool value) { return settingOr(value ? "1" : "0", "bool"); }
  bool number_integer(json::number_integer_t value) { return settingOr(std::to_string(value), "number"); }
  bool number_unsigned(json::number_unsigned_t value) { return settingOr(std::to_string(value), "number"); }
  bool number_float(json::number_float_t value, const json::string_t&) {
    // Finite: the reader refuses what a double cannot hold, and what is
    // beyond it was mended to an object before.
    auto text = formatJSONNumber(value);
    return settingOr(text ? *text : std::string(), "number");
  }
  bool binary(json::binary_t&) { return scalar("binary"); }

  bool string(json::string_t& value) {
    switch (where()) {
      case place::RootValue:
        if (rootField_ == answerField::Description) {
          out_.Description = std::move(value);
        } else if (rootField_ != answerField::None) {
          mismatch("string", rootPath(), expectedFor(rootField_));
        }
        break;
      case place::MapValue: mapFor()[key_] = std::move(value); break;
      case place::ListValue: out_.Warnings.push_back(std::move(value)); break;
      case place::Top:
      case place::Skipped: break;
    }
    return true;
  }

  bool start_object(std::size_t) {
    switch (where()) {
      case place::Top: stack_.push_back(frame::Root); break;
      case place::RootValue:
        if (rootField_ == answerField::Settings || rootField_ == answerField::Rationale) {
          mapField_ = rootField_;
          stack_.push_back(frame::Map);
        } else {
          if (rootField_ != answerField::None) mismatch("object", rootPath(), expectedFor(rootField_));
          ++skipped_;
        }
        break;
      case place::MapValue:
        mismatch("object", mapPath(), mapValueExpected());
        ++skipped_;
        break;
      case place::ListValue:
        mismatch("object", listPath(), "a string");
        ++skipped_;
        break;
      case place::Skipped: ++skipped_; break;
    }
    return true;
  }

  bool start_array(std::size_t) {
    switch (where()) {
      case place::Top: ++skipped_; break;  // cannot happen: the text starts with "{"
      case place::RootValue:
        if (rootField_ == answerField::Warnings) {
          out_.Warnings.clear();
          stack_.push_back(frame::List);
        } else {
          if (rootField_ != answerField::None) mismatch("array", rootPath(), expectedFor(rootField_));
          ++skipped_;
        }
        break;
      case place::MapValue:
        mismatch("array", mapPath(), mapValueExpected());
        ++skipped_;
        break;
      case place::ListValue:
        mismatch("array", listPath(), "a string");
        ++skipped_;
        break;
      case place::Skipped: ++skipped_; break;
    }
    return true;
  }

  bool key(json::string_t& name) {
    if (skipped_ > 0) return true;
    if (stack_.back() == frame::Root) {
      rootKey_ = name;
      rootField_ = fieldFor(name);
    } else if (stack_.back() == frame::Map) {
      key_ = std::move(name);
    }
    return true;
  }

  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    syntaxError_ = jsonErrorText(ex);
    return false;
  }

 private:
  enum class frame { Root, Map, List };
  enum class place { Top, RootValue, MapValue, ListValue, Skipped };

  place where() const {
    if (skipped_ > 0) return place::Skipped;
    if (stack_.empty()) return place::Top;
    switch (stack_.back()) {
      case frame::Root: return place::RootValue;
      case frame::Map: return place::MapValue;
      case frame::List: return place::ListValue;
    }
    return place::Skipped;
  }

  bool end() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  types::StringMap& mapFor() { return mapField_ == answerField::Settings ? out_.Settings : out_.Rationale; }

  const char* mapValueExpected() const {
    return mapField_ == answerField::Settings ? "a string, a number or a boolean" : "a string";
  }

  // A number or boolean: the text of a setting, a wrong type elsewhere.
  bool settingOr(std::string text, const char* kind) {
    if (where() == place::MapValue && mapField_ == answerField::Settings) {
      out_.Settings[key_] = std::move(text);
      return true;
    }
    return scalar(kind);
  }

  bool scalar(const char* kind) {
    switch (where()) {
      case place::RootValue:
        if (rootField_ != answerField::None) mismatch(kind, rootPath(), expectedFor(rootField_));
        break;
      case place::MapValue: mismatch(kind, mapPath(), mapValueExpected()); break;
      case place::ListValue:
        mismatch(kind, listPath(), "a string");
        out_.Warnings.emplace_back();
        break;
      case place::Top:
      case place::Skipped: break;
    }
    return true;
  }

  static const char* expectedFor(answerField field) {
    switch (field) {
      case answerField::Description: return "a string";
      case answerField::Settings:
      case answerField::Rationale: return "an object";
      case answerField::Warnings: return "an array";
      case answerField::None: break;
    }
    return "nothing";
  }

  std::string rootPath() const { return rootKey_; }
  std::string mapPath() const { return rootKey_ + "." + key_; }
  std::string listPath() const { return rootKey_ + "[" + std::to_string(out_.Warnings.size()) + "]"; }

  void mismatch(std::string_view kind, const std::string& path, std::string_view expected) {
    if (!typeError_.empty()) return;  // the first one is reported
    typeError_ = "cannot decode ";
    typeError_ += kind;
    typeError_ += " into \"";
    typeError_ += path;
    typeError_ += "\": ";
    typeError_ += expected;
    typeError_ += " is expected";
  }

  ReplyAnswer& out_;
  std::vector<frame> stack_;  // at most three deep: root, a map or list
  std::size_t skipped_ = 0;   // levels inside a value that is skipped
  std::string rootKey_;
  answerField rootField_ = answerField::None;
  answerField mapField_ = answerField::None;
  std::string key_;
  std::string typeError_;
  std::string syntaxError_;
};

}  // namespace

std::optional<std::string> readableJSON(std::string_view text) { return Mender(text).Run(); }

const char* jsonKindName(JSONKind kind) {
  switch (kind) {
    case JSONKind::Null: return "null";
    case JSONKind::Boolean: return "boolean";
    case JSONKind::Number: return "number";
    case JSONKind::String: return "string";
    case JSONKind::Array: return "array";
    case JSONKind::Object: return "object";
  }
  return "value";
}

std::string jsonErrorText(const std::exception& e) {
  // "[json.exception.parse_error.101] parse error at line 1, column 1: ..."
  std::string text = e.what();
  if (std::size_t close = text.find("] "); utils::StartsWith(text, "[json.exception.") && close != std::string::npos)
    text.erase(0, close + 2);
  return text;
}

utils::Result<std::map<std::string, JSONValue>> readJSONPaths(std::string_view text,
                                                              const std::vector<std::string>& paths) {
  std::optional<std::string> mended = readableJSON(text);
  std::string_view input = mended ? std::string_view(*mended) : text;
  PathReader reader(paths);
  if (!nlohmann::json::sax_parse(input.begin(), input.end(), &reader, nlohmann::json::input_format_t::json,
                                 /*strict=*/true)) {
    return utils::Fail(reader.Error());
  }
  return std::move(reader.Found());
}

std::string_view withoutThinkingBlock(std::string_view reply) {
  std::string_view rest = reply.substr(std::min(reply.size(), reply.find_first_not_of(" \t\r\n")));
  for (std::string_view tag : {"think", "thinking"}) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    if (!rest.starts_with(open)) continue;
    const std::size_t end = rest.find(close);
    if (end == std::string_view::npos) return reply;
    return rest.substr(end + close.size());
  }
  return reply;
}

std::optional<std::string_view> replyObject(std::string_view reply) {
  const std::size_t start = reply.find('{');
  const std::size_t end = reply.rfind('}');
  if (start == std::string_view::npos || end == std::string_view::npos || end < start) return std::nullopt;
  return reply.substr(start, end - start + 1);
}

std::expected<ReplyAnswer, std::string> decodeAnswer(std::string_view text) {
  std::optional<std::string> mended = readableJSON(text);
  if (mended) text = *mended;
  ReplyAnswer out;
  answerReader reader(out);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                      /*strict=*/true);
  if (!ok) return std::unexpected(reader.SyntaxError());
  if (!reader.TypeError().empty()) return std::unexpected(reader.TypeError());
  return out;
}

}  // namespace kelvora::ai
