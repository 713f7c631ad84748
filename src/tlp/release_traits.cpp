#include "tlp/release_traits.h"

#include <algorithm>

#include "utils/text.h"

namespace kelvora::tlp {
namespace {

using namespace releases;

constexpr std::string_view essentials[] = {"TLP_ENABLE", "TLP_WARN_LEVEL"};
// 1.10 keeps its profile switching as well.
constexpr std::string_view essentials1_10[] = {"TLP_ENABLE", "TLP_WARN_LEVEL", "TLP_AUTO_SWITCH", "TLP_PROFILE_AC",
                                               "TLP_PROFILE_BAT"};

constexpr CommentRule none = CommentRule::None, unquotedTail = CommentRule::BeforeUnquotedTail,
                      outsideQuotes = CommentRule::OutsideQuotes;
constexpr QuoteRule pair = QuoteRule::Pair, eachAlone = QuoteRule::EachAlone;
constexpr DropInOrder glob = DropInOrder::FoldedGlob;

// One row per release: its comment rule, quotes, brackets, whether it reads
// /etc/default/tlp, whether it knows TLP_DISABLE_DEFAULTS, the essentials
// that setting keeps, and its drop-in order.
constexpr ReleaseTraits table[] = {
    {V1_3, none, pair, false, true, false, {}, glob},
    {V1_4, none, pair, false, true, false, {}, glob},
    {V1_5, none, pair, false, true, false, {}, glob},
    {V1_6, unquotedTail, pair, false, true, false, {}, glob},
    {V1_7, unquotedTail, pair, false, true, false, {}, glob},
    {V1_8, unquotedTail, pair, false, true, false, {}, glob},
    {V1_9, unquotedTail, pair, false, true, true, essentials, glob},
    {V1_10, outsideQuotes, eachAlone, true, false, true, essentials1_10, glob},
};

bool isNameLetter(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool isPerlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimTrailing(std::string_view s) {
  while (!s.empty() && isPerlSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The line ends before the first "#" that no double quote follows.
std::string_view cutCommentUnquotedTail(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && line.find('"', i + 1) == std::string_view::npos) return line.substr(0, i);
  }
  return line;
}

// The line ends at the first "#" outside a pair of double quotes.
std::string_view cutCommentOutsideQuotes(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '"') {
      std::size_t close = line.find('"', i + 1);
      if (close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
    } else if (line[i] == '#') {
      return line.substr(0, i);
    }
    ++i;
  }
  return line;
}

std::string_view cutComment(std::string_view line, CommentRule rule) {
  switch (rule) {
    case CommentRule::None:
      return line;
    case CommentRule::BeforeUnquotedTail:
      return cutCommentUnquotedTail(line);
    case CommentRule::OutsideQuotes:
      return cutCommentOutsideQuotes(line);
  }
  return line;
}

// A name [A-Z_]+[0-9]* and the operator that follows it; the rest of the line
// after the operator.
struct Head {
  std::string_view name;
  bool append = false;
  std::string_view rest;
};
// The length of the name [A-Z_]+[0-9]* that `line` begins with; 0 for none.
std::size_t nameLength(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size() && isNameLetter(line[pos])) ++pos;
  if (pos == 0) return 0;
  while (pos < line.size() && utils::IsDigit(line[pos])) ++pos;
  return pos;
}

std::optional<Head> parseHead(std::string_view line) {
  std::size_t pos = nameLength(line);
  if (pos == 0) return std::nullopt;
  Head head{line.substr(0, pos), false, {}};
  if (line.substr(pos).starts_with("+=")) {
    head.append = true;
    pos += 2;
  } else if (line.substr(pos).starts_with("=")) {
    pos += 1;
  } else {
    return std::nullopt;
  }
  head.rest = line.substr(pos);
  return head;
}

// "?value"? with each quote on its own, then blanks.
std::optional<std::string_view> valueEachQuoteAlone(std::string_view rest, bool brackets) {
  if (rest.starts_with('"')) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && IsTLPValueChar(rest[end], brackets)) ++end;
  std::string_view tail = rest.substr(end);
  if (tail.starts_with('"')) tail.remove_prefix(1);
  if (!trimTrailing(tail).empty()) return std::nullopt;
  return rest.substr(0, end);
}

// The value bare, or "value" in double quotes, then blanks.
std::optional<std::string_view> valueQuotedAsAPair(std::string_view rest, bool brackets) {
  std::string_view bare = trimTrailing(rest);
  if (IsTLPValue(bare, brackets)) return bare;
  if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"' &&
      IsTLPValue(bare.substr(1, bare.size() - 2), brackets)) {
    return bare.substr(1, bare.size() - 2);
  }
  return std::nullopt;
}

// Perl's glob sorts its matches as File::Glob's GLOB_ALPHASORT does: byte by
// byte with ASCII letters folded to lower case, where a byte of 0x80 and above
// counts as the negative number a signed char holds; names equal so are in
// plain byte order ("A.conf" before "a.conf").
int foldedByte(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : static_cast<signed char>(c); }

bool globOrder(const std::string& a, const std::string& b) {
  // The end of a name counts as a NUL byte, which is above the folded bytes
  // from 0x80 on.
  auto at = [](const std::string& s, std::size_t i) { return i < s.size() ? foldedByte(s[i]) : 0; };
  for (std::size_t i = 0; i < a.size() || i < b.size(); ++i) {
    if (int diff = at(a, i) - at(b, i); diff != 0) return diff < 0;
  }
  return a < b;  // std::string compares bytes as unsigned, as strcmp does
}

}  // namespace

std::span<const ReleaseTraits> ReleaseTraitsTable() { return table; }

const ReleaseTraits& TraitsOf(std::optional<Release> release, std::span<const ReleaseTraits> releases) {
  const Release wanted = release.value_or(AssumedRelease);
  auto after = std::upper_bound(releases.begin(), releases.end(), wanted,
                                [](Release r, const ReleaseTraits& row) { return r < row.Of; });
  return after == releases.begin() ? releases.front() : *(after - 1);
}

void SortDropIns(std::vector<std::string>& names, DropInOrder order) {
  switch (order) {
    case DropInOrder::FoldedGlob:
      std::sort(names.begin(), names.end(), globOrder);
      return;
  }
}

bool IsTLPValueChar(char c, bool brackets) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || utils::IsDigit(c) || c == ' ' || c == '-' || c == '_' ||
         c == '.' || c == ':' || (brackets && (c == '[' || c == ']'));
}

bool IsTLPName(std::string_view key) { return !key.empty() && nameLength(key) == key.size(); }

bool IsTLPValue(std::string_view value, bool brackets) {
  return std::all_of(value.begin(), value.end(), [brackets](char c) { return IsTLPValueChar(c, brackets); });
}

std::optional<ConfigLine> ParseConfigLine(std::string_view line, const ReleaseTraits& reader) {
  line = trimTrailing(cutComment(line, reader.Comments));
  auto head = parseHead(line);
  if (!head) return std::nullopt;
  std::optional<std::string_view> value = reader.Quotes == QuoteRule::EachAlone
                                              ? valueEachQuoteAlone(head->rest, reader.Brackets)
                                              : valueQuotedAsAPair(head->rest, reader.Brackets);
  if (!value) return std::nullopt;
  return ConfigLine{std::string(head->name), head->append, std::string(*value)};
}

std::optional<ConfigLine> ParseConfigLine(std::string_view line, std::optional<Release> release) {
  return ParseConfigLine(line, TraitsOf(release));
}

}  // namespace kelvora::tlp
