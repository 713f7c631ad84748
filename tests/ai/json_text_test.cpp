#include "ai/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvora::ai {
namespace {

TEST(JSONTextTest, MendsWhatTheReaderWouldRefuseAsAWhole) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // empty: left as it is
  };
  const Case cases[] = {
      {"nothing to mend", R"({"a":"caf\u00e9 \ud83d\ude00","n":[1,-2.5e3,1e308]})", ""},
      {"a lone high surrogate", R"(["a\ud800b"])", R"(["a\ufffdb"])"},
      {"a lone low surrogate", R"(["\uDC00"])", R"(["\ufffd"])"},
      {"a high surrogate before another escape", R"(["\ud800\n"])", R"(["\ufffd\n"])"},
      {"a high surrogate at the end of the string", R"(["\ud83d"])", R"(["\ufffd"])"},
      {"two high surrogates and a low one", R"(["\ud800\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
      {"an escaped backslash before u", R"(["\\ud800"])", ""},
      {"invalid UTF-8 inside a string", "[\"a\xff\xc3\"]", "[\"a\xef\xbf\xbd\xef\xbf\xbd\"]"},
      {"invalid UTF-8 outside strings stays for the reader", "[\xff]", ""},
      {"a number beyond a double", R"({"x":1e400,"y":-1E999})", R"({"x":0,"y":0})"},
      {"a number too small for a double reads as 0 already", R"([1e-400])", ""},
      {"four hundred digits", "[" + std::string(400, '9') + "]", "[0]"},
      {"a number inside a string", R"(["1e400"])", ""},
      {"a malformed number is the reader's", R"([1e999e5])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mended = readableJSON(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(mended.has_value()) << *mended;
    } else {
      ASSERT_TRUE(mended.has_value());
      EXPECT_EQ(*mended, c.out);
    }
  }
}

TEST(JSONTextTest, ReadsOnlyTheWatchedPaths) {
  const std::string text =
      R"({"skip":{"deep":[[{"choices":"not this one"}]]},"choices":[{"message":{"content":"a\ud800"},"n":1e999},)"
      R"({"message":{"content":"second"}}],"#0":"a member, not an element"})";
  auto found = readJSONPaths(text, {"", "choices", "choices/#0", "choices/#0/message/content", "choices/#1", "#0"});
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->size(), 4u);
  EXPECT_EQ(found->at("").Kind, JSONKind::Object);
  EXPECT_EQ(found->at("choices").Kind, JSONKind::Array);
  EXPECT_EQ(found->at("choices/#0").Kind, JSONKind::Object);
  EXPECT_EQ(found->at("choices/#0/message/content").Kind, JSONKind::String);
  EXPECT_EQ(found->at("choices/#0/message/content").Text, "a\xef\xbf\xbd");
  // Only first elements can be named, and a member called "#0" is no
  // element.
  EXPECT_FALSE(found->contains("choices/#1"));
  EXPECT_FALSE(found->contains("#0"));
}

TEST(JSONTextTest, AMemberGivenAgainReplacesWhatWasFoundBelowIt) {
  auto found = readJSONPaths(R"({"a":{"b":"first","c":"only in the first"},"a":{"b":"second"}})", {"a", "a/b", "a/c"});
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->at("a/b").Text, "second");
  EXPECT_FALSE(found->contains("a/c"));
}

TEST(JSONTextTest, SyntaxErrorsAreTheReadersText) {
  auto found = readJSONPaths(R"({"a":[1,2})", {""});
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Text(),
            "parse error at line 1, column 10: syntax error while parsing array - unexpected '}'; expected ']'");
}

}  // namespace
}  // namespace kelvora::ai
