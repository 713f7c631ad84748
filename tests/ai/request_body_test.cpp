/*
 * Pins down the request text that RequestBody and its helpers produce, by comparing it with
 * literal strings. A configuration goes through InitialFields to a RequestShape, which holds the
 * token budget and the set of optional members, and RequestBody turns both into JSON or an error.
 * RefusedField closes the loop: given a service's message and the fields that were sent, it gives
 * the one to erase from the shape before the next body is built. The string and number tests call
 * the encoders directly, since the bodies depend on their exact output.
 */
#include "ai/request_body.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "types/types.h"

namespace kelvora::ai {
namespace {

constexpr const char* testPrompt =
    "Respond with a JSON object containing 'status': 'OK' to confirm the connection is working.";

// The shared starting point; tests override what they vary. APIKey and Endpoint are filled in
// although the expected bodies contain neither, so a body that picked one up would no longer
// match.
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

// The built-in services' bodies leave room for thinking models (a low effort
// or thinking level, no temperature for Gemini) where the model takes one; a
// custom service gets the body it has always been sent, byte for byte. A
// member the service refused is left out of the next body.
TEST(RequestBodyTest, EachProvidersBodyByteForByte) {
  // Holds just the content member without its object's braces, so a row adds the opening brace and
  // the role after it.
  const std::string prompt = "\"content\":\"Respond with a JSON object containing 'status': 'OK' to confirm the connection "
                             "is working.\"";
  // Stops inside generationConfig with two objects still open, so a row must end with two closing
  // braces, or three when thinkingConfig comes last. The 4096 is part of this text, which ties the
  // Gemini rows to that maxTokens.
  const std::string geminiText =
      "{\"contents\":[{\"parts\":[{\"text\":\"Respond with a JSON object containing 'status': 'OK' to confirm the "
      "connection is working.\"}]}],\"generationConfig\":{\"maxOutputTokens\":4096";
  struct Case {
    const char* name;
    const char* provider;
    const char* model;
    int64_t maxTokens;
    // The optional member taken out of the shape before the body is built; nullopt keeps the
    // initial set as it is.
    std::optional<OptionalField> refused;
    std::string body;
  };
  const Case cases[] = {
      {"groq", "groq", "openai/gpt-oss-20b", 4096, std::nullopt,
       "{\"max_tokens\":4096,\"messages\":[{" + prompt + ",\"role\":\"user\"}],\"model\":\"openai/gpt-oss-20b\","
       "\"reasoning_effort\":\"low\",\"response_format\":{\"type\":\"json_object\"},\"temperature\":0.3}"},
      {"groq, a model without a reasoning effort", "groq", "qwen/qwen3.8-27b", 4096, std::nullopt,
       "{\"max_tokens\":4096,\"messages\":[{" + prompt + ",\"role\":\"user\"}],\"model\":\"qwen/qwen3.8-27b\","
       "\"response_format\":{\"type\":\"json_object\"},\"temperature\":0.3}"},
      {"openrouter", "openrouter", "openrouter/free", 4096, std::nullopt,
       "{\"max_tokens\":4096,\"messages\":[{" + prompt + ",\"role\":\"user\"}],\"model\":\"openrouter/free\","
       "\"reasoning\":{\"effort\":\"low\",\"exclude\":true},\"response_format\":{\"type\":\"json_object\"},"
       "\"temperature\":0.3}"},
      {"openrouter without reasoning", "openrouter", "openrouter/free", 4096, OptionalField::Reasoning,
       "{\"max_tokens\":4096,\"messages\":[{" + prompt + ",\"role\":\"user\"}],\"model\":\"openrouter/free\","
       "\"response_format\":{\"type\":\"json_object\"},\"temperature\":0.3}"},
      {"gemini", "gemini", "gemini-flash-latest", 4096, std::nullopt,
       geminiText + ",\"responseMimeType\":\"application/json\",\"thinkingConfig\":{\"thinkingLevel\":\"low\"}}}"},
      {"gemini without thinkingConfig", "gemini", "gemini-flash-latest", 4096, OptionalField::ThinkingConfig,
       geminiText + ",\"responseMimeType\":\"application/json\"}}"},
      {"gemini without JSON mode", "gemini", "gemma-3-27b-it", 4096, OptionalField::ResponseMimeType,
       geminiText + ",\"thinkingConfig\":{\"thinkingLevel\":\"low\"}}}"},
      // The worked example of the chat-completions form, 239 bytes.
      {"custom", "custom", "openai/gpt-oss-20b", 1500, std::nullopt,
       "{\"max_tokens\":1500,\"messages\":[{" + prompt + ",\"role\":\"user\"}],\"model\":\"openai/gpt-oss-20b\","
       "\"response_format\":{\"type\":\"json_object\"},\"temperature\":0.3}"},
      {"custom without response_format", "custom", "qwen3", 1500, OptionalField::ResponseFormat,
       "{\"max_tokens\":1500,\"messages\":[{" + prompt + ",\"role\":\"user\"}],\"model\":\"qwen3\","
       "\"temperature\":0.3}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::AIConfig config = groqConfig();
    config.Provider = c.provider;
    config.Model = c.model;
    config.MaxTokens = c.maxTokens;
    // InitialFields must run after the provider and model are set, because the outcome depends on
    // both: with provider groq, openai/gpt-oss-20b gets reasoning_effort and qwen/qwen3.8-27b does
    // not.
    RequestShape shape{c.maxTokens, InitialFields(config)};
    if (c.refused) {
      // Checks that the field was in the initial shape, so that its absence from the expected body
      // is the effect of the erase and not of a field that was missing all along.
      ASSERT_TRUE(shape.Has(*c.refused));
      shape.Fields.erase(*c.refused);
    }
    auto body = RequestBody(config, testPrompt, shape);
    // gtest evaluates the streamed text only when the assertion fails, so error() is not reached
    // while the body holds a value.
    ASSERT_TRUE(body.has_value()) << body.error().Text();
    EXPECT_EQ(*body, c.body);
    if (!c.refused) {
      // The two-argument form must match a shape made from the configuration's own MaxTokens and
      // initial fields. Rows with a refused field are left out because that form has no shape to
      // remove it from. value_or turns an error into an empty string, which shows up as a
      // mismatch.
      EXPECT_EQ(RequestBody(config, testPrompt).value_or(""), *body);
    }
    // Every member in ascending byte order of its name, as the JSON writer
    // orders a map.
    EXPECT_EQ(nlohmann::json::parse(*body).dump(), *body);
  }
  // Index 7 is the "custom" row, counted from zero; a row inserted above it shifts the index.
  EXPECT_EQ(cases[7].body.size(), 239u);
}

// The services' refusals in their own words name the member to leave out;
// a member not sent, or another refusal, names none.
TEST(RequestBodyTest, RefusedFieldIsReadFromTheServicesWords) {
  using F = OptionalField;
  const FieldSet groq = {F::ReasoningEffort, F::ResponseFormat};
  const FieldSet gemini = {F::ResponseMimeType, F::ThinkingConfig};
  const FieldSet openrouter = {F::Reasoning, F::ResponseFormat};
  const FieldSet plain = {F::ResponseFormat};
  struct Case {
    const char* message;
    // The answer depends on this set as much as on the message: "Thinking level is not supported
    // for this model." gives ThinkingConfig for the gemini set and nothing for plain, which did
    // not send that field.
    FieldSet sent;
    std::optional<F> want;
  };
  // Matching has to cope with a member name in backticks, in single quotes or bare, and with
  // wording that doesn't contain the name: "JSON mode" stands for ResponseMimeType and "Thinking
  // level" for ThinkingConfig.
  const Case cases[] = {
      {"`reasoning_effort` must be one of `none` or `default`", groq, F::ReasoningEffort},
      {"reasoning_effort must be one of none or default", groq, F::ReasoningEffort},
      {"`reasoning_effort` is not supported with this model", groq, F::ReasoningEffort},
      {"JSON mode is not enabled for models/gemma-3-27b-it", gemini, F::ResponseMimeType},
      {"Thinking level is not supported for this model.", gemini, F::ThinkingConfig},
      {"'response_format.type' must be 'json_schema' or 'text'", plain, F::ResponseFormat},
      {"Reasoning is not supported for this model", openrouter, F::Reasoning},
      {"response_format is not supported by this model", openrouter, F::ResponseFormat},
      {"Thinking level is not supported for this model.", plain, std::nullopt},
      {"`reasoning_effort` is not supported with this model", plain, std::nullopt},
      {"Invalid API key", groq, std::nullopt},
      {"", gemini, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(RefusedField(c.message, c.sent), c.want);
  }
}

TEST(RequestBodyTest, StringEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The control row passes its length, 3, because a plain literal would end at the zero byte.
  // "a\xff" and "b" are separate literals because b is a hex digit and would otherwise join the
  // escape. Raw strings spell out backslashes that must appear in the output; rows that expect
  // real bytes use ordinary literals.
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
  auto body = RequestBody(groqConfig(), prompt);
  ASSERT_TRUE(body.has_value());
  // In the raw string, \n is a backslash and the letter n, so this finds the escaped form; a real
  // line break in the body would not match.
  EXPECT_NE(body->find(R"(format.\n\nSystem)"), std::string::npos);
  EXPECT_NE(body->find(R"({\"description\": \"Config description\"})"), std::string::npos);
  // Parsing undoes the escapes, so the comparison below is with the prompt as it was before
  // encoding.
  auto doc = nlohmann::json::parse(*body);
  EXPECT_EQ(doc["messages"][0]["content"], prompt);
}

// Plain decimals are used from 1e-6 up to below 1e21, and exponents outside that range: 1e-6 gives
// 0.000001 but 9.99e-7 keeps its exponent, and 1e20 is written out while 1e21 becomes 1e+21. A
// positive exponent carries its plus sign, and a one-digit exponent gets no leading zero.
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
    // Starts at 1 because from_chars leaves the value alone when it finds no number; starting at 0
    // would let a failed parse pass for the two zero rows.
    double back = 1;
    std::from_chars(text->data(), text->data() + text->size(), back);
    EXPECT_EQ(back, c.in);
    // Needed for the -0.0 row, since -0.0 == 0.0 holds and the comparison above cannot see a lost
    // sign.
    EXPECT_EQ(std::signbit(back), std::signbit(c.in));
  }
}

// JSON has no notation for NaN or the infinities, so the encoder must return an error instead of a
// body. The two body builders are called directly here, not through RequestBody.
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
    auto chat = chatCompletionsBody(c, "x", RequestShape{c.MaxTokens, InitialFields(c)});
    ASSERT_FALSE(chat.has_value());
    EXPECT_EQ(chat.error().Text(), k.err);
    // The generateContent body has no temperature.
    c.Provider = "gemini";
    auto gen = generateContentBody(c, "x", RequestShape{c.MaxTokens, InitialFields(c)});
    ASSERT_TRUE(gen.has_value()) << gen.error().Text();
  }
}

}  // namespace
}  // namespace kelvora::ai
