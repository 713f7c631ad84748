#include "ai/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      // An empty object: wanted nowhere a number beyond a double could stand.
      {"a number beyond a double", R"({"x":1e400,"y":-1E999})", R"({"x":{},"y":{}})"},
      {"a number too small for a double reads as 0 already", R"([1e-400])", ""},
      {"four hundred digits", "[" + std::string(400, '9') + "]", "[{}]"},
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

// "#*" finds every element, keyed by its index; numbers and booleans keep
// their text.
TEST(JSONTextTest, WildcardsAndScalarTexts) {
  const std::string text =
      R"({"parts":[{"text":"a","thought":true},{"inlineData":{}},{"text":"b"}],"code":429,"n":2.50,"big":18446744073709551615})";
  auto found = readJSONPaths(text, {"parts/#*", "parts/#*/text", "parts/#*/thought", "code", "n", "big"});
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  std::vector<std::string> keys;
  for (const auto& [k, v] : *found) keys.push_back(k + "=" + jsonKindName(v.Kind) + ":" + v.Text);
  EXPECT_EQ(keys, (std::vector<std::string>{"big=number:18446744073709551615", "code=number:429", "n=number:2.50",
                                            "parts/#0=object:", "parts/#0/text=string:a",
                                            "parts/#0/thought=boolean:true", "parts/#1=object:", "parts/#2=object:",
                                            "parts/#2/text=string:b"}));

  // Only the first elements are looked at, so memory stays bounded.
  std::string many = "[";
  for (std::size_t i = 0; i < MaxWildcardElements + 10; ++i) many += i == 0 ? "1" : ",1";
  many += "]";
  auto bounded = readJSONPaths(many, {"#*"});
  ASSERT_TRUE(bounded.has_value()) << bounded.error().Text();
  EXPECT_EQ(bounded->size(), MaxWildcardElements);
  EXPECT_TRUE(bounded->contains("#" + std::to_string(MaxWildcardElements - 1)));
}

TEST(JSONTextTest, AMemberGivenAgainReplacesWhatWasFoundBelowIt) {
  auto found = readJSONPaths(R"({"a":{"b":"first","c":"only in the first"},"a":{"b":"second"}})", {"a", "a/b", "a/c"});
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->at("a/b").Text, "second");
  EXPECT_FALSE(found->contains("a/c"));
  auto parts = readJSONPaths(R"({"p":[{"t":"x"},{"t":"y"}],"p":[{"t":"z"}]})", {"p/#*/t"});
  ASSERT_TRUE(parts.has_value()) << parts.error().Text();
  EXPECT_EQ(parts->size(), 1u);
  EXPECT_EQ(parts->at("p/#0/t").Text, "z");
}

TEST(JSONTextTest, SyntaxErrorsAreTheReadersText) {
  auto found = readJSONPaths(R"({"a":[1,2})", {""});
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Text(),
            "parse error at line 1, column 10: syntax error while parsing array - unexpected '}'; expected ']'");
}

}  // namespace
}  // namespace kelvora::ai
