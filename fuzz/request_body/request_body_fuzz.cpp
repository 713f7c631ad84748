// The request-body writer on arbitrary prompts, models and numbers.
//
// Properties: both bodies are valid, compact JSON whose members stand in
// ascending byte order of their names and decode back to what was written:
// the prompt and the model exactly when they are valid UTF-8 (each invalid
// byte otherwise read as U+FFFD), the token limit, the provider's reasoning
// members and, in the chat-completions body, the very same temperature. No
// body holds a raw "<", ">", "&", U+2028, U+2029 or character below U+0020. A
// NaN or infinite temperature is refused by the chat-completions body; the
// generateContent body sends none.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "ai/request_body.h"
#include "common/fuzz_support.h"

namespace {

using kelvora::fuzz::Show;
using ordered = nlohmann::ordered_json;

// Outside strings a compact body has no white space.
void checkBytes(std::string_view body) {
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    FUZZ_CHECK(c >= 0x20, "control character in " + Show(body));
    FUZZ_CHECK(c != '<' && c != '>' && c != '&', "raw HTML character in " + Show(body));
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else {
      FUZZ_CHECK(c != ' ', "blank outside a string in " + Show(body));
      if (c == '"') inString = true;
    }
  }
  FUZZ_CHECK(kelvora::fuzz::IsValidUTF8(body), Show(body));
  FUZZ_CHECK(body.find("\u2028") == std::string_view::npos && body.find("\u2029") == std::string_view::npos,
             Show(body));
}

std::vector<std::string> keysOf(const ordered& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

ordered decode(const std::string& body) {
  try {
    return ordered::parse(body);
  } catch (const ordered::exception& e) {
    kelvora::fuzz::Failed(__FILE__, __LINE__, "body is JSON", Show(body) + "\n" + e.what());
  }
}

// The significant digits of a decimal number text.
std::string digitsOf(std::string_view number) {
  number = number.substr(0, number.find_first_of("eE"));
  std::string digits;
  for (char c : number) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider in(bytes, size);
  kelvora::types::AIConfig config;
  config.MaxTokens = in.ConsumeIntegral<int64_t>();
  config.Temperature = in.ConsumeBool() ? in.ConsumeFloatingPoint<double>()
                                        : in.ConsumeIntegralInRange<int>(0, 2000) / 1000.0;
  config.Model = in.ConsumeRandomLengthString(128);
  static const char* const providers[] = {"groq", "openrouter", "gemini", "custom"};
  config.Provider = providers[in.ConsumeIntegralInRange<int>(0, 3)];
  // Any set of the optional members: those a service refused are left out.
  using kelvora::ai::OptionalField;
  const uint8_t mask = in.ConsumeIntegral<uint8_t>();
  kelvora::ai::RequestShape shape{config.MaxTokens, {}};
  const OptionalField all[] = {OptionalField::ReasoningEffort, OptionalField::Reasoning, OptionalField::ResponseFormat,
                               OptionalField::ResponseMimeType, OptionalField::ThinkingConfig};
  for (int i = 0; i < 5; ++i)
    if (mask & (1u << i)) shape.Fields.insert(all[i]);
  const std::string prompt = in.ConsumeRemainingBytesAsString();
  const std::string wantPrompt = kelvora::fuzz::ReplaceInvalid(prompt);
  const std::string wantModel = kelvora::fuzz::ReplaceInvalid(config.Model);

  // The string writer on its own.
  std::string alone;
  kelvora::ai::appendJSONString(alone, prompt);
  checkBytes(alone);
  FUZZ_CHECK(decode(alone).get<std::string>() == wantPrompt, Show(alone));

  auto chat = kelvora::ai::chatCompletionsBody(config, prompt, shape);
  auto gemini = kelvora::ai::generateContentBody(config, prompt, shape);
  FUZZ_CHECK(gemini.has_value(), gemini.error().Text());
  if (!std::isfinite(config.Temperature)) {
    FUZZ_CHECK(!chat.has_value(), "a temperature without a JSON form was written");
    const std::string want = std::isnan(config.Temperature) ? "json: unsupported value: NaN"
                             : config.Temperature > 0      ? "json: unsupported value: +Inf"
                                                           : "json: unsupported value: -Inf";
    FUZZ_CHECK(chat.error().Text() == want, chat.error().Text());
  } else {
    FUZZ_CHECK(chat.has_value(), chat.error().Text());

    checkBytes(*chat);
    const ordered c = decode(*chat);
    std::vector<std::string> chatKeys = {"max_tokens", "messages", "model"};
    if (shape.Has(OptionalField::Reasoning)) chatKeys.push_back("reasoning");
    if (shape.Has(OptionalField::ReasoningEffort)) chatKeys.push_back("reasoning_effort");
    if (shape.Has(OptionalField::ResponseFormat)) chatKeys.push_back("response_format");
    chatKeys.push_back("temperature");
    FUZZ_CHECK(keysOf(c) == chatKeys, Show(*chat));
    if (shape.Has(OptionalField::ReasoningEffort)) FUZZ_CHECK(c["reasoning_effort"] == "low", Show(*chat));
    if (shape.Has(OptionalField::Reasoning)) {
      FUZZ_CHECK(c["reasoning"] == ordered({{"effort", "low"}, {"exclude", true}}), Show(*chat));
    }
    FUZZ_CHECK(c["max_tokens"].is_number_integer() && c["max_tokens"].get<int64_t>() == config.MaxTokens, Show(*chat));
    FUZZ_CHECK(c["messages"].is_array() && c["messages"].size() == 1, Show(*chat));
    const ordered& message = c["messages"][0];
    FUZZ_CHECK(keysOf(message) == (std::vector<std::string>{"content", "role"}), Show(*chat));
    FUZZ_CHECK(message["content"] == wantPrompt && message["role"] == "user", Show(*chat));
    FUZZ_CHECK(c["model"] == wantModel, Show(*chat));
    if (shape.Has(OptionalField::ResponseFormat))
      FUZZ_CHECK(c["response_format"] == ordered({{"type", "json_object"}}), Show(*chat));
    FUZZ_CHECK(c["temperature"].is_number() && c["temperature"].get<double>() == config.Temperature, Show(*chat));
  }

  checkBytes(*gemini);
  const ordered g = decode(*gemini);
  FUZZ_CHECK(keysOf(g) == (std::vector<std::string>{"contents", "generationConfig"}), Show(*gemini));
  FUZZ_CHECK(g["contents"].is_array() && g["contents"].size() == 1 && keysOf(g["contents"][0]) ==
                 std::vector<std::string>{"parts"},
             Show(*gemini));
  const ordered& parts = g["contents"][0]["parts"];
  FUZZ_CHECK(parts.is_array() && parts.size() == 1 && keysOf(parts[0]) == std::vector<std::string>{"text"} &&
                 parts[0]["text"] == wantPrompt,
             Show(*gemini));
  const ordered& generation = g["generationConfig"];
  std::vector<std::string> generationKeys = {"maxOutputTokens"};
  if (shape.Has(OptionalField::ResponseMimeType)) generationKeys.push_back("responseMimeType");
  if (shape.Has(OptionalField::ThinkingConfig)) generationKeys.push_back("thinkingConfig");
  FUZZ_CHECK(keysOf(generation) == generationKeys, Show(*gemini));
  FUZZ_CHECK(generation["maxOutputTokens"].is_number_integer() &&
                 generation["maxOutputTokens"].get<int64_t>() == config.MaxTokens,
             Show(*gemini));
  if (shape.Has(OptionalField::ResponseMimeType))
    FUZZ_CHECK(generation["responseMimeType"] == "application/json", Show(*gemini));
  if (shape.Has(OptionalField::ThinkingConfig)) FUZZ_CHECK(generation["thinkingConfig"] == ordered({{"thinkingLevel", "low"}}), Show(*gemini));
  if (!std::isfinite(config.Temperature)) return 0;

  // The number reads back, has as few digits as the shortest round-trip form
  // and no exponent inside the plain range.
  auto number = kelvora::ai::formatJSONNumber(config.Temperature);
  FUZZ_CHECK(number.has_value(), number.error().Text());
  FUZZ_CHECK(std::strtod(number->c_str(), nullptr) == config.Temperature, *number);
  char shortest[64];
  auto end = std::to_chars(shortest, shortest + sizeof shortest, config.Temperature).ptr;
  FUZZ_CHECK(digitsOf(*number) == digitsOf(std::string_view(shortest, end - shortest)),
             *number + " instead of " + std::string(shortest, end - shortest));
  const double magnitude = std::fabs(config.Temperature);
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    FUZZ_CHECK(number->find_first_of("eE") == std::string::npos, *number);
  }
  return 0;
}
