// extractContent on arbitrary response bodies, for both dialects.
//
// Properties: nothing but the three errors of the exchange comes back; a body
// that is not a JSON object (null counting as an empty one) fails with
// "failed to parse response JSON: ..."; otherwise the reply is the string at
// the dialect's path (only the first choice, candidate and part are looked at)
// and every other shape is "unexpected response format". The path is walked
// here again on a document read by the JSON reader from the body with its
// invalid UTF-8 bytes replaced, the way the exchange reads it.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "common/fuzz_support.h"
#include "utils/logger.h"

namespace {

using nlohmann::json;

const json* step(const json* obj, const char* name) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find(name);
  return it == obj->end() ? nullptr : &*it;
}

const json* first(const json* arr) {
  if (arr == nullptr || !arr->is_array() || arr->empty()) return nullptr;
  return &(*arr)[0];
}

// The reply at the path, nothing for another shape.
std::optional<std::string> walk(const json& doc, bool gemini) {
  const json* text = gemini ? step(first(step(step(first(step(&doc, "candidates")), "content"), "parts")), "text")
                            : step(step(first(step(&doc, "choices")), "message"), "content");
  if (text == nullptr || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

kelvora::types::AIConfig config(const char* provider) {
  kelvora::types::AIConfig c;
  c.Provider = provider;
  c.APIKey = "fuzz-key";
  c.Endpoint = "http://127.0.0.1:9/";
  c.Model = "m";
  c.MaxTokens = 1500;
  c.Temperature = 0.3;
  return c;
}

struct Fixture {
  Fixture()
      : devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
        logger(kelvora::utils::NewLoggerWithOutput(devNull)),
        chat(config("groq"), logger),
        gemini(config("gemini"), logger) {}
  int devNull;
  kelvora::utils::Logger logger;
  kelvora::ai::Client chat;
  kelvora::ai::Client gemini;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static Fixture fixture;
  const std::string_view body(reinterpret_cast<const char*>(bytes), size);

  std::optional<json> doc;
  try {
    doc = json::parse(kelvora::fuzz::ReplaceInvalid(body));
  } catch (const json::exception&) {
    // Not JSON, or a number out of range.
  }
  if (doc && doc->is_null()) doc = json::object();

  for (bool gemini : {false, true}) {
    auto got = (gemini ? fixture.gemini : fixture.chat).extractContent(body);
    const std::string dialect = gemini ? "generateContent: " : "chat-completions: ";
    if (!doc || !doc->is_object()) {
      FUZZ_CHECK(!got.has_value(), dialect + "a body that is no object gave " + kelvora::fuzz::Show(*got));
      FUZZ_CHECK(got.error().Phrase() == "failed to parse response JSON" && got.error().Unwrap() != nullptr &&
                     !got.error().Unwrap()->Text().empty(),
                 dialect + got.error().Text());
      continue;
    }
    std::optional<std::string> want = walk(*doc, gemini);
    if (!want) {
      FUZZ_CHECK(!got.has_value(), dialect + "no reply at the path, yet " + kelvora::fuzz::Show(*got));
      FUZZ_CHECK(got.error().Text() == "unexpected response format", dialect + got.error().Text());
      continue;
    }
    FUZZ_CHECK(got.has_value(), dialect + got.error().Text());
    FUZZ_CHECK(*got == *want, dialect + kelvora::fuzz::Show(*got) + " instead of " + kelvora::fuzz::Show(*want));
    FUZZ_CHECK(kelvora::fuzz::IsValidUTF8(*got), dialect + kelvora::fuzz::Show(*got));
  }
  return 0;
}
