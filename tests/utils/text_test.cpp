#include "utils/text.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvora::utils {
namespace {

TEST(DecodeRuneTest, FollowsTheStrictUTF8Rules) {
  struct Case {
    const char* name;
    std::string input;
    char32_t rune;
    std::size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "A", U'A', 1, true},
      {"two bytes", "\xC3\xA9", 0xE9, 2, true},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"largest rune", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"overlong two bytes", "\xC0\x80", RuneError, 1, false},
      {"overlong C1", "\xC1\xBF", RuneError, 1, false},
      {"overlong three bytes", "\xE0\x80\x80", RuneError, 1, false},
      {"overlong four bytes", "\xF0\x80\x80\x80", RuneError, 1, false},
      {"surrogate", "\xED\xA0\x80", RuneError, 1, false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", RuneError, 1, false},
      {"F5 lead byte", "\xF5\x80\x80\x80", RuneError, 1, false},
      {"lone continuation", "\x80", RuneError, 1, false},
      {"truncated", "\xE2\x82", RuneError, 1, false},
      {"bad continuation", "\xE2\x28\xA1", RuneError, 1, false},
      {"encoded U+FFFD is valid", "\xEF\xBF\xBD", RuneError, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedRune d = DecodeRune(c.input, 0);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.valid, c.valid);
    EXPECT_EQ(ValidUTF8(c.input), c.valid);
  }
}

TEST(DecodeRuneTest, DecodesAtAnOffsetAndPastTheEnd) {
  std::string s = "a\xC3\xA9";
  EXPECT_EQ(DecodeRune(s, 1).rune, 0xE9u);
  DecodedRune end = DecodeRune(s, 3);
  EXPECT_EQ(end.size, 0u);
  EXPECT_FALSE(end.valid);
  EXPECT_FALSE(ValidUTF8("ok\xFF"));
  EXPECT_TRUE(ValidUTF8(""));
}

TEST(AppendRuneTest, EncodesAndReplacesImpossibleRunes) {
  struct Case {
    char32_t rune;
    std::string want;
  };
  const Case cases[] = {
      {U'z', "z"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.rune));
    std::string out = "<";
    AppendRune(out, c.rune);
    EXPECT_EQ(out, "<" + c.want);
  }
}

TEST(IsSpaceTest, KnowsTheUnicodeWhiteSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680},
                     char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028}, char32_t{0x2029}, char32_t{0x202F},
                     char32_t{0x205F}, char32_t{0x3000}}) {
    SCOPED_TRACE(static_cast<unsigned>(r));
    EXPECT_TRUE(IsSpace(r));
  }
  // Zero-width and Mongolian vowel separator are not white space.
  for (char32_t r : {U'a', char32_t{0}, char32_t{0x1C}, char32_t{0x200B}, char32_t{0x180E}, char32_t{0xFEFF}}) {
    SCOPED_TRACE(static_cast<unsigned>(r));
    EXPECT_FALSE(IsSpace(r));
  }
}

TEST(IsPrintTest, LettersMarksNumbersPunctuationSymbolsAndTheBlank) {
  struct Case {
    char32_t rune;
    bool want;
  };
  const Case cases[] = {
      {U' ', true},        {U'a', true},        {U'~', true},         {0xE9, true},        {0x20AC, true},
      {0x0301, true},      {0x1F600, true},     {0x4E2D, true},       {0xFFFD, true},      {0x10FFFD, false},
      {U'\t', false},      {0x7F, false},       {0x85, false},        {0xA0, false},       {0xAD, false},
      {0x2028, false},     {0x3000, false},     {0x200B, false},      {0xE000, false},     {0x0378, false},
      {0xE0001, false},    {0x110000, false},   {0x21, true},         {0xA1, true},        {0xAC, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.rune));
    EXPECT_EQ(IsPrint(c.rune), c.want);
  }
}

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"only blanks", " \t\r\n ", ""},
      {"inner spaces stay", "  a b  ", "a b"},
      {"no-break and ideographic spaces", "\xC2\xA0x\xE3\x80\x80", "x"},
      {"next line and line separator", "\xC2\x85y\xE2\x80\xA8", "y"},
      {"invalid byte is not space", " \xFF ", "\xFF"},
      {"truncated sequence at the end is kept", "a \xE2\x80", "a \xE2\x80"},
      {"zero-width space is kept", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.input), c.want);
  }
}

TEST(FieldsTest, SplitsAtRunsOfWhiteSpace) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"blank", " \t ", {}},
      {"words", "  y extra\twords \n", {"y", "extra", "words"}},
      {"unicode separators", "a\xC2\xA0" "b\xE2\x80\x83" "c", {"a", "b", "c"}},
      {"invalid bytes belong to words", "\xFF\xFE x", {"\xFF\xFE", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fields(c.input), c.want);
  }
}

TEST(ForEachLineTest, LinesWithoutTheirLineFeeds) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"one line feed", "\n", {""}},
      {"a last line without its line feed", "a\nb", {"a", "b"}},
      {"no empty line after the last line feed", "a\n\nb\n", {"a", "", "b"}},
      {"carriage returns are the lines' own", "a\r\n", {"a\r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> got;
    ForEachLine(c.input, [&got](std::string_view line) { got.push_back(line); });
    EXPECT_EQ(got, c.want);
  }
}

TEST(TextTest, CaseConversionTouchesOnlyASCII) {
  EXPECT_EQ(ToLower("YeS \xC3\x84Z"), "yes \xC3\x84z");
  EXPECT_EQ(ToUpper("yes \xC3\xA4z"), "YES \xC3\xA4Z");
}

TEST(TextTest, JoinStartsWithReplaceAll) {
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a"}, ", "), "a");
  EXPECT_EQ(Join({"a", "", "c"}, ", "), "a, , c");
  EXPECT_TRUE(StartsWith("TLP_ENABLE", "TLP_"));
  EXPECT_FALSE(StartsWith("TL", "TLP_"));
  EXPECT_TRUE(StartsWith("x", ""));

  struct Case {
    std::string s, from, to, want;
  };
  const Case cases[] = {
      {"a-b-c", "-", "--", "a--b--c"},
      {"aaa", "aa", "b", "ba"},
      {"abc", "x", "y", "abc"},
      {"abc", "", "y", "abc"},
      {"abab", "ab", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s + " / " + c.from);
    std::string s = c.s;
    ReplaceAll(s, c.from, c.to);
    EXPECT_EQ(s, c.want);
  }
}

TEST(TextTest, PlatformErrorTextsAreLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(SysErrorText("open", "/etc/os-release", ENOENT), "open /etc/os-release: no such file or directory");
}


TEST(ParseKeyValueTest, SplitsAtTheFirstEqualsSign) {
  struct Case {
    std::string line, key, value;
    bool ok;
  };
  const Case cases[] = {
      {"ID=ubuntu", "ID", "ubuntu", true},
      {"PRETTY_NAME=\"Ubuntu 24.04 LTS\"", "PRETTY_NAME", "Ubuntu 24.04 LTS", true},
      {"VERSION_ID='22.04'", "VERSION_ID", "22.04", true},
      {"  TLP_ENABLE = 1  ", "TLP_ENABLE", "1", true},
      {"A=b=c", "A", "b=c", true},
      {"KEY=", "KEY", "", true},
      {"=x", "", "x", true},
      {"# a comment without an equals sign", "", "", false},
      {"NAME=\" spaced \"", "NAME", " spaced ", true},
      {"Q=\"'mixed\"'", "Q", "mixed", true},
      {"Q=say \"hi\" now", "Q", "say \"hi\" now", true},
      {"U=\xC2\xA0v\xE3\x80\x80", "U", "v", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    KeyValue kv = ParseKeyValue(c.line);
    EXPECT_EQ(kv.Key, c.key);
    EXPECT_EQ(kv.Value, c.value);
    EXPECT_EQ(kv.Ok, c.ok);
  }
}

TEST(ParseInt64Test, AcceptsOnlySignedDecimalDigitsInRange) {
  struct Case {
    std::string s;
    int64_t want;
  };
  const Case cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"99999999999999999999", 0},
      {" 42", 0},
      {"42\n", 0},
      {"4_2", 0},
      {"0x10", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-1", 0},
      {"1e3", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(ParseInt64(c.s), c.want);
  }
}

TEST(ParseDecimalTest, DigitsOnlyUpToTheBound) {
  struct Case {
    std::string s;
    uint64_t max;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"0", UINT64_MAX, 0},
      {"007", UINT64_MAX, 7},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999", UINT64_MAX, std::nullopt},
      {"128", 128, 128},
      {"129", 128, std::nullopt},
      {"1000", 999, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
      {"+1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"\xEF\xBC\x91", UINT64_MAX, std::nullopt},  // a fullwidth digit one
      {"\xD9\xA3", UINT64_MAX, std::nullopt},      // an Arabic-Indic three
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(ParseDecimal(c.s, c.max), c.want);
  }
  EXPECT_TRUE(AllDigits("0123456789"));
  EXPECT_TRUE(AllDigits("99999999999999999999"));  // however long
  for (const char* s : {"", "12a", " 1", "-1", "\xEF\xBC\x91"}) EXPECT_FALSE(AllDigits(s)) << s;
  EXPECT_EQ(LeadingDigits("200 OK"), "200");
  EXPECT_EQ(LeadingDigits("OK 200"), "");
  EXPECT_EQ(LeadingDigits("12\xEF\xBC\x91"), "12");
}

TEST(HexTest, ReadsEitherCaseAndWritesTheCaseAsked) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  for (char c : {'g', 'G', 'x', ' ', '/', ':', '@', '`', '\xC3'}) EXPECT_EQ(HexDigitValue(c), -1) << c;

  const std::pair<std::string, std::optional<uint64_t>> parsed[] = {
      {"00e9", 0xE9},
      {"FFFFFFFFFFFFFFFF", UINT64_MAX},
      {"0000000000000000001", 1},  // leading zeros do not count against the width
      {"10000000000000000", std::nullopt},
      {"", std::nullopt},
      {"0x10", std::nullopt},
      {"12g4", std::nullopt},
  };
  for (const auto& [text, want] : parsed) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseHex(text), want);
  }

  std::string out;
  AppendHex(out, 0xAB, 2);
  AppendHex(out, 0xAB, 2, HexCase::Upper);
  AppendHex(out, 0x1F600, 8);
  AppendHex(out, 0x1234, 2);  // the last digits only
  EXPECT_EQ(out, "abAB0001f60034");
}

TEST(CharBoundaryTest, NeverInsideAUTF8Sequence) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC" "b";  // a, an e with acute (2 bytes), the euro sign (3), b
  struct Case {
    std::size_t pos;
    std::size_t before;
    std::size_t after;
  };
  const Case cases[] = {
      {0, 0, 0}, {1, 1, 1}, {2, 1, 3}, {3, 3, 3}, {4, 3, 6}, {5, 3, 6}, {6, 6, 6}, {7, 7, 7}, {100, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pos);
    EXPECT_EQ(CharBoundaryAtOrBefore(s, c.pos), c.before);
    EXPECT_EQ(CharBoundaryAtOrAfter(s, c.pos), c.after);
  }
  // Stray continuation bytes: all the way to either end.
  EXPECT_EQ(CharBoundaryAtOrBefore("\x80\x80\x80", 2), 0u);
  EXPECT_EQ(CharBoundaryAtOrAfter("\x80\x80\x80", 0), 3u);
  EXPECT_EQ(CharBoundaryAtOrBefore("", 0), 0u);
  EXPECT_EQ(CharBoundaryAtOrAfter("", 0), 0u);
}

TEST(CountTextTest, PluralButForOne) {
  EXPECT_EQ(CountText(0, "setting"), "0 settings");
  EXPECT_EQ(CountText(1, "setting"), "1 setting");
  EXPECT_EQ(CountText(12, "measurement"), "12 measurements");
}

TEST(SizeTextTest, TheLargestUnitThatHoldsTheSizeWhole) {
  const std::pair<std::size_t, const char*> cases[] = {
      {0, "0 bytes"},         {1000, "1000 bytes"}, {1023, "1023 bytes"},     {1024, "1 KiB"},
      {1536, "1536 bytes"},   {65536, "64 KiB"},    {1536 * 1024, "1536 KiB"}, {8u << 20, "8 MiB"},
      {std::size_t(1) << 40, "1048576 MiB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(SizeText(bytes), want) << bytes;
}

TEST(ContainsTest, ExactByteComparison) {
  const std::vector<std::string> items = {"TLP_ENABLE", "CPU_SCALING_GOVERNOR_ON_AC"};
  EXPECT_TRUE(Contains(items, "TLP_ENABLE"));
  EXPECT_FALSE(Contains(items, "tlp_enable"));
  EXPECT_FALSE(Contains(items, "TLP"));
  EXPECT_FALSE(Contains({}, ""));
}

// What reaches the terminal: controls but the line break become blanks, a
// stray C1 byte a "?", everything else stays; the marks in ASCII.
TEST(ScreenTextTest, ControlsGoMarksTurnASCII) {
  struct Case {
    const char* name;
    std::string in, screen;
  };
  const Case cases[] = {
      {"plain", "line one\nline two\n", "line one\nline two\n"},
      {"escape sequences", "\x1b]0;title\x07\x1b[2J", " ]0;title  [2J"},
      {"carriage return and tab", "a\rb\tc", "a b c"},
      {"C1 as UTF-8 and as a stray byte", "x\u009b" "2J y\x9b" "2J", "x 2J y?2J"},
      {"bidirectional override", "abc\u202edef", "abc def"},
      {"printable non-ASCII stays", "caf\u00e9 \u2713", "caf\u00e9 \u2713"},
      {"other invalid bytes stay", "a\xff\xfe", "a\xff\xfe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScreenText(c.in), c.screen);
  }
  EXPECT_EQ(ASCIIMarks("\n\u2713 done \u2717 not \u26a0\ufe0f  NOTE \u26a0 a \u2192 b \u2026"),
            "\nv done x not !  NOTE ! a -> b ...");
}

TEST(ScreenTextTest, TheLocaleDecidesWhetherTheMarksAreUTF8) {
  struct Case {
    const char* lcAll;
    const char* lcCtype;
    const char* lang;
    bool utf8;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, false},      {nullptr, nullptr, "C", false},
      {nullptr, nullptr, "en_US.UTF-8", true}, {nullptr, nullptr, "de_DE.utf8", true},
      {"C", nullptr, "en_US.UTF-8", false},    {nullptr, "C.UTF-8", "C", true},
      {"", nullptr, "C.UTF-8", true},
  };
  const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  std::string saved[3];
  bool had[3];
  for (int i = 0; i < 3; ++i) {
    const char* v = std::getenv(names[i]);
    had[i] = v != nullptr;
    if (v) saved[i] = v;
  }
  for (const Case& c : cases) {
    const char* values[] = {c.lcAll, c.lcCtype, c.lang};
    for (int i = 0; i < 3; ++i) {
      if (values[i]) {
        ::setenv(names[i], values[i], 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
    EXPECT_EQ(LocaleIsUTF8(), c.utf8) << (c.lcAll ? c.lcAll : "-") << " " << (c.lcCtype ? c.lcCtype : "-") << " "
                                      << (c.lang ? c.lang : "-");
  }
  for (int i = 0; i < 3; ++i) {
    if (had[i]) {
      ::setenv(names[i], saved[i].c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
}

}  // namespace
}  // namespace kelvora::utils
