#include "ai/request_body.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "types/types.h"

namespace kelvora::ai {
namespace {

constexpr const char* testPrompt =
    "Respond with a JSON object containing 'status': 'OK' to confirm the connection is working.";

types::AIConfig groqConfig() {
  types::AIConfig c;
  c.Provider = "groq";
  c.APIKey = "gsk-not-in-the-body";
  c.Endpoint = "https://api.groq.com/openai/v1/chat/completions";
  c.Model = "openai/gpt-oss-20b";
  c.MaxTokens = 1500;
  c.Temperature = 0.3;
  return c;
}

TEST(RequestBodyTest, WorkedExamplesByteForByte) {
  auto chat = chatCompletionsBody(groqConfig(), testPrompt);
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(*chat,
            "{\"max_tokens\":1500,\"messages\":[{\"content\":\"Respond with a JSON object containing 'status': 'OK' "
            "to confirm the connection is working.\",\"role\":\"user\"}],\"model\":\"openai/gpt-oss-20b\","
            "\"response_format\":{\"type\":\"json_object\"},\"temperature\":0.3}");
  EXPECT_EQ(chat->size(), 239u);

  types::AIConfig gemini = groqConfig();
  gemini.Provider = "gemini";
  gemini.Model = "gemini-pro";
  auto gen = generateContentBody(gemini, testPrompt);
  ASSERT_TRUE(gen.has_value());
  EXPECT_EQ(*gen,
            "{\"contents\":[{\"parts\":[{\"text\":\"Respond with a JSON object containing 'status': 'OK' to confirm "
            "the connection is working.\"}]}],\"generationConfig\":{\"maxOutputTokens\":1500,\"temperature\":0.3}}");
  EXPECT_EQ(gen->size(), 190u);
}

TEST(RequestBodyTest, StringEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"html characters", "<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"invalid byte", "a\xff" "b", R"("a\ufffdb")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"lone continuation byte", "\x80", R"("\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"valid multibyte kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8b", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8b\""},
      {"replacement character kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"DEL and apostrophe kept", "\x7f'", "\"\x7f'\""},
      {"empty", "", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendJSONString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(RequestBodyTest, ConfigurationPromptReadsBackUnchanged) {
  const std::string prompt =
      "Generate TLP configuration in JSON format.\n\nSystem: Laptop, ubuntu, 8 cores\n"
      "Return JSON with this structure:\n{\"description\": \"Config description\"}\n\n"
      "Generate 8-10 TLP settings for this system.";
  auto body = chatCompletionsBody(groqConfig(), prompt);
  ASSERT_TRUE(body.has_value());
  EXPECT_NE(body->find(R"(format.\n\nSystem)"), std::string::npos);
  EXPECT_NE(body->find(R"({\"description\": \"Config description\"})"), std::string::npos);
  auto doc = nlohmann::json::parse(*body);
  EXPECT_EQ(doc["messages"][0]["content"], prompt);
}

TEST(RequestBodyTest, NumbersInShortestRoundTripForm) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {0.3, "0.3"},
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {2, "2"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {5e-324, "5e-324"},
      {1.25e-10, "1.25e-10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    auto text = formatJSONNumber(c.in);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.out);
    double back = 1;
    std::from_chars(text->data(), text->data() + text->size(), back);
    EXPECT_EQ(back, c.in);
    EXPECT_EQ(std::signbit(back), std::signbit(c.in));
  }
}

TEST(RequestBodyTest, NonFiniteTemperatureDoesNotEncode) {
  types::AIConfig c = groqConfig();
  struct Case {
    double in;
    const char* err;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.err);
    c.Temperature = k.in;
    auto chat = chatCompletionsBody(c, "x");
    ASSERT_FALSE(chat.has_value());
    EXPECT_EQ(chat.error().Text(), k.err);
    auto gen = generateContentBody(c, "x");
    ASSERT_FALSE(gen.has_value());
    EXPECT_EQ(gen.error().Text(), k.err);
  }
}

}  // namespace
}  // namespace kelvora::ai
