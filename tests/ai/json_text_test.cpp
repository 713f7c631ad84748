/*
 * Checks how JSON text from a model is mended, searched and decoded, mostly with tables of input
 * and expected result. readableJSON repairs lone surrogates, broken UTF-8 and oversized numbers;
 * the cases for readJSONPaths and decodeAnswer show both coping with such input too. replyObject
 * cuts a candidate object out of a reply by its braces alone, so its result may not be JSON, and
 * decodeAnswer is where that comes to light as an error. The tests share no state and can run in
 * any order.
 */
#include "ai/json_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/types.h"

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
    // With nothing to mend the result is nullopt and not an equal copy, so a caller has to go on
    // with its own text in that case.
    if (c.out.empty()) {
      EXPECT_FALSE(mended.has_value()) << *mended;
    } else {
      ASSERT_TRUE(mended.has_value());
      EXPECT_EQ(*mended, c.out);
    }
  }
}

TEST(JSONTextTest, ReadsOnlyTheWatchedPaths) {
  // The "choices" inside "skip" lies on another path and must not be mistaken for the top-level
  // one. The lone surrogate and 1e999 would make a strict reader refuse the text, so they show
  // that it is mended on the way.
  const std::string text =
      R"({"skip":{"deep":[[{"choices":"not this one"}]]},"choices":[{"message":{"content":"a\ud800"},"n":1e999},)"
      R"({"message":{"content":"second"}}],"#0":"a member, not an element"})";
  // In a path "" is the root, "/" separates the levels and "#0" stands for the first element of an
  // array. Of the six paths asked for four are found; one that matches nothing is simply absent
  // and is no error.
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
  // Flattens the entries to "path=kind:text" so that one comparison covers keys, kinds and texts.
  // Objects have no text, hence the bare colon after them.
  for (const auto& [k, v] : *found) keys.push_back(k + "=" + jsonKindName(v.Kind) + ":" + v.Text);
  // The list is in key order, as the result is iterated. 2.50 keeps its trailing zero and
  // 18446744073709551615 its last digits, which a detour through a double would lose. The second
  // part has no "text" member and so adds only its own entry.
  EXPECT_EQ(keys, (std::vector<std::string>{"big=number:18446744073709551615", "code=number:429", "n=number:2.50",
                                            "parts/#0=object:", "parts/#0/text=string:a",
                                            "parts/#0/thought=boolean:true", "parts/#1=object:", "parts/#2=object:",
                                            "parts/#2/text=string:b"}));

  // Only the first elements are looked at, so memory stays bounded.
  std::string many = "[";
  // Builds ten elements more than the limit; the first goes in without a comma so that the array
  // is valid JSON.
  for (std::size_t i = 0; i < MaxWildcardElements + 10; ++i) many += i == 0 ? "1" : ",1";
  many += "]";
  auto bounded = readJSONPaths(many, {"#*"});
  ASSERT_TRUE(bounded.has_value()) << bounded.error().Text();
  EXPECT_EQ(bounded->size(), MaxWildcardElements);
  // Indexes start at 0, so the last element kept is the limit less one, and the ten after it are
  // dropped without an error.
  EXPECT_TRUE(bounded->contains("#" + std::to_string(MaxWildcardElements - 1)));
}

TEST(JSONTextTest, AMemberGivenAgainReplacesWhatWasFoundBelowIt) {
  // The second "a" has no "c", yet the "c" found under the first must go too; otherwise the result
  // would mix two objects.
  auto found = readJSONPaths(R"({"a":{"b":"first","c":"only in the first"},"a":{"b":"second"}})", {"a", "a/b", "a/c"});
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(found->at("a/b").Text, "second");
  EXPECT_FALSE(found->contains("a/c"));
  // The first "p" yields entries for #0 and #1 and the second only for #0. A size of 1 shows that
  // the stale #1 was removed and not merely that #0 was overwritten.
  auto parts = readJSONPaths(R"({"p":[{"t":"x"},{"t":"y"}],"p":[{"t":"z"}]})", {"p/#*/t"});
  ASSERT_TRUE(parts.has_value()) << parts.error().Text();
  EXPECT_EQ(parts->size(), 1u);
  EXPECT_EQ(parts->at("p/#0/t").Text, "z");
}

TEST(JSONTextTest, SyntaxErrorsAreTheReadersText) {
  // The root was asked for and is already known at the first brace, but an error later in the text
  // still fails the whole call. Column 10 is the "}" that stands where "]" was due.
  auto found = readJSONPaths(R"({"a":[1,2})", {""});
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Text(),
            "parse error at line 1, column 10: syntax error while parsing array - unexpected '}'; expected ']'");
}

// ---- The object in a model's reply.

TEST(ReplyObjectTest, FromTheFirstOpeningToTheLastClosingBrace) {
  // The cut needs a "{" with a "}" somewhere after it; with either missing, or the last "}" before
  // the first "{", there is no object. Two objects in a row come out as one piece, which
  // decodeAnswer then refuses at the second "{".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"settings": {}})", R"({"settings": {}})"},
      {"Here is your configuration:\n```json\n{\"a\": 1}\n```\nEnjoy!", "{\"a\": 1}"},
      // Not the object a reader would pick: the first "{" and the last "}".
      {R"(I think { is nice. {"settings": {"A": "1"}} and } too)", R"({ is nice. {"settings": {"A": "1"}} and })"},
      {"{\"a\": 1}\n{\"b\": 2}", "{\"a\": 1}\n{\"b\": 2}"},
      {"{}", "{}"},
      {"", std::nullopt},
      {"I cannot help with that.", std::nullopt},
      {"here { it", std::nullopt},
      {"here } it", std::nullopt},
      {"} some text {", std::nullopt},
  };
  for (const auto& [reply, want] : cases) {
    SCOPED_TRACE(reply);
    auto found = replyObject(reply);
    EXPECT_EQ(found, want);
  }
}

TEST(DecodeAnswerTest, TakesTheMembersTheSystemReads) {
  using types::StringMap;
  struct Case {
    const char* name;
    std::string object;
    StringMap settings;
    std::string description;
    StringMap rationale;
    std::vector<std::string> warnings;
  };
  // Null means something different at each place: it removes a single setting, clears the settings
  // gathered so far, leaves a description as it was, and becomes empty text inside rationale or
  // warnings. Repeated settings objects merge, but a repeated warnings array replaces the list.
  // Numbers are written plainly, so 2.0 gives "2" and 1e3 gives "1000", and true and false become
  // "1" and "0". The 100,000 nested arrays check that depth in an ignored member does not exhaust
  // the stack.
  const Case cases[] = {
      {"all four members",
       R"({"description": "d", "settings": {"A": "1", "B": "x y"}, "rationale": {"A": "why"}, "warnings": ["w1", "w2"]})",
       {{"A", "1"}, {"B", "x y"}}, "d", {{"A", "why"}}, {"w1", "w2"}},
      // Numbers and booleans are the text TLP reads; null drops the setting.
      {"numbers and booleans as settings",
       R"({"settings": {"TLP_ENABLE": 1, "USB_AUTOSUSPEND": true, "WIFI_PWR_ON_AC": false, "DISK_IDLE_SECS_ON_BAT": 2.0,)"
       R"( "A": -3, "B": 0.25, "C": 1e3, "D": 18446744073709551615, "E": "text"}})",
       {{"TLP_ENABLE", "1"}, {"USB_AUTOSUSPEND", "1"}, {"WIFI_PWR_ON_AC", "0"}, {"DISK_IDLE_SECS_ON_BAT", "2"},
        {"A", "-3"}, {"B", "0.25"}, {"C", "1000"}, {"D", "18446744073709551615"}, {"E", "text"}},
       "", {}, {}},
      {"a null setting is dropped", R"({"settings": {"TLP_ENABLE": null, "USB_AUTOSUSPEND": "1"}})",
       {{"USB_AUTOSUSPEND", "1"}}, "", {}, {}},
      {"a null drops what an earlier occurrence set", R"({"settings": {"A": "1", "B": "2", "A": null}})",
       {{"B", "2"}}, "", {}, {}},
      {"Settings with a capital", R"({"Settings": {"A": "1"}, "DESCRIPTION": "d", "Warnings": ["w"]})",
       {{"A", "1"}}, "d", {}, {"w"}},
      {"SETTINGS and RaTiOnAlE", R"({"SETTINGS": {"A": "1"}, "RaTiOnAlE": {"A": "why"}})", {{"A", "1"}}, "",
       {{"A", "why"}}, {}},
      {"a long s folds onto s", "{\"\xC5\xBF" "ettings\": {\"A\": \"1\"}}", {{"A", "1"}}, "", {}, {}},
      {"other members at any level are ignored",
       R"({"model": 7, "extra": {"deep": [1, {"x": true}], "settings": 5}, "settings": {"A": "1"}, "notes": null})",
       {{"A", "1"}}, "", {}, {}},
      {"null members leave their fields empty",
       R"({"description": null, "settings": {"A": "1"}, "rationale": null, "warnings": null})", {{"A", "1"}}, "", {},
       {}},
      {"null settings are none", R"({"settings": null, "warnings": ["w"]})", {}, "", {}, {"w"}},
      {"null inside rationale and warnings", R"({"settings": {"A": "1"}, "rationale": {"A": null}, "warnings": [null, "w"]})",
       {{"A", "1"}}, "", {{"A", ""}}, {"", "w"}},
      {"string escapes are decoded", R"({"description": "caf\u00e9 \"x\"\n\t\\", "settings": {"A\/B": "\u20ac"}})",
       {{"A/B", "\xE2\x82\xAC"}}, "caf\xC3\xA9 \"x\"\n\t\\", {}, {}},
      // Members given twice: each occurrence is read in turn.
      {"a repeated setting keeps the last value", R"({"settings": {"A": "1", "A": "2"}})", {{"A", "2"}}, "", {}, {}},
      {"repeated settings objects are merged", R"({"Settings": {"A": "1", "B": "1"}, "settings": {"B": "2"}})",
       {{"A", "1"}, {"B", "2"}}, "", {}, {}},
      {"null between two settings objects clears the first",
       R"({"settings": {"A": "1"}, "settings": null, "settings": {"B": "2"}})", {{"B", "2"}}, "", {}, {}},
      {"a repeated description keeps the last text", R"({"description": "x", "settings": {"A": "1"}, "description": "y"})",
       {{"A", "1"}}, "y", {}, {}},
      {"a null description leaves the text as it was", R"({"description": "x", "description": null})", {}, "x", {}, {}},
      {"a repeated warnings array replaces the list", R"({"warnings": ["a", "b"], "settings": {"A": "1"}, "warnings": ["c"]})",
       {{"A", "1"}}, "", {}, {"c"}},
      // What the reader alone would refuse as a whole.
      {"a lone surrogate escape is U+FFFD", R"({"description": "fan \ud83d", "settings": {"A": "1"}})", {{"A", "1"}},
       "fan \xEF\xBF\xBD", {}, {}},
      {"a number beyond a double in an ignored member", R"({"confidence": 1e400, "settings": {"A": "1"}})",
       {{"A", "1"}}, "", {}, {}},
      {"arrays nested deep in an ignored member",
       "{\"notes\": " + std::string(100000, '[') + std::string(100000, ']') + ", \"settings\": {\"A\": \"1\"}}",
       {{"A", "1"}}, "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeAnswer(c.object);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // The four fields are compared in each case, so a member that the input leaves out must come
    // back empty.
    EXPECT_EQ(decoded->Settings, c.settings);
    EXPECT_EQ(decoded->Description, c.description);
    EXPECT_EQ(decoded->Rationale, c.rationale);
    EXPECT_EQ(decoded->Warnings, c.warnings);
  }
}

TEST(DecodeAnswerTest, ErrorsNameTheFirstWrongValueUnlessTheTextIsNoJSON) {
  // The place is given as a path with the member spelled as in the text: "Settings" keeps its
  // capital and "warnings[1]" counts from 0. 1e400 is reported as an object because mending has
  // turned it into {} before the type is checked. In the last case settings.A is wrong as well,
  // but the syntax error further on wins, so a type error can be reported only once the whole text
  // has been read.
  const std::pair<std::string, std::string> cases[] = {
      {R"({ is nice. {"settings": {"A": "1"}})",
       "parse error at line 1, column 3: syntax error while parsing object key - "
       "invalid literal; last read: '{ i'; expected string literal"},
      {"{\"settings\": {\"A\": \"1\"}}\n{\"settings\": {\"B\": \"2\"}}",
       "parse error at line 2, column 1: syntax error while parsing value - unexpected '{'; expected end of input"},
      {R"({"settings": {"A": {"v": "1"}}})",
       "cannot decode object into \"settings.A\": a string, a number or a boolean is expected"},
      {R"({"settings": {"A": "1", "B": [1]}})",
       "cannot decode array into \"settings.B\": a string, a number or a boolean is expected"},
      {R"({"settings": {"A": 1e400}})",
       "cannot decode object into \"settings.A\": a string, a number or a boolean is expected"},
      {R"({"settings": {"A": "1"}, "rationale": {"A": 1}})", "cannot decode number into \"rationale.A\": a string is expected"},
      {R"({"settings": ["A=1"]})", "cannot decode array into \"settings\": an object is expected"},
      {R"({"Settings": "A=1"})", "cannot decode string into \"Settings\": an object is expected"},
      {R"({"settings": {"A": "1"}, "rationale": "because"})", "cannot decode string into \"rationale\": an object is expected"},
      {R"({"settings": {"A": "1"}, "warnings": {"w": "x"}})", "cannot decode object into \"warnings\": an array is expected"},
      {R"({"settings": {"A": "1"}, "warnings": ["w", 2]})", "cannot decode number into \"warnings[1]\": a string is expected"},
      {R"({"description": 3.5, "settings": {"A": "1"}})", "cannot decode number into \"description\": a string is expected"},
      {R"({"warnings": true, "settings": {"A": []}})", "cannot decode bool into \"warnings\": an array is expected"},
      // The first wrong type is reported, unless the text is not JSON at all.
      {R"({"settings": {"A": []}, })",
       "parse error at line 1, column 25: syntax error while parsing object key - unexpected '}'; expected string literal"},
  };
  for (const auto& [object, error] : cases) {
    SCOPED_TRACE(object);
    auto decoded = decodeAnswer(object);
    ASSERT_FALSE(decoded.has_value());
    // The error is compared as a whole string, so rewording a message in the decoder, or a change
    // in the reader's own messages, shows up here.
    EXPECT_EQ(decoded.error(), error);
  }
}

}  // namespace
}  // namespace kelvora::ai
