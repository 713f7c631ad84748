// extractContent on arbitrary response bodies, for both dialects.
//
// Properties: nothing but the three errors of the exchange comes back; a body
// that is not a JSON object (null counting as an empty one) fails with
// "failed to parse response JSON: ..."; otherwise the reply is the string at
// the dialect's path (only the first choice, candidate and part are looked at),
// a reply cut at the token limit where the path ends early and the finish
// reason says so, and every other shape is "unexpected response format". The
// path is walked here again on a document read by the JSON reader from the
// body mended the way the exchange mends it (readableJSON).
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai/json_text.h"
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

struct Walked {
  std::optional<std::string> text;
  bool cut = false;
};

bool absent(const json* v) { return v == nullptr || v->is_null(); }

// The reply at the path, a cut reply, or nothing for another shape.
Walked walk(const json& doc, bool gemini) {
  Walked w;
  const json* candidate = first(step(&doc, gemini ? "candidates" : "choices"));
  if (candidate == nullptr || !candidate->is_object()) return w;
  const json* reason = step(candidate, gemini ? "finishReason" : "finish_reason");
  const bool limit = reason != nullptr && reason->is_string() && *reason == (gemini ? "MAX_TOKENS" : "length");
  const json* text = nullptr;
  if (gemini) {
    const json* content = step(candidate, "content");
    const json* parts = step(content, "parts");
    if (absent(content) || (content->is_object() && (absent(parts) || (parts->is_array() && parts->empty())))) {
      w.cut = limit;
      return w;
    }
    text = step(first(parts), "text");
  } else {
    const json* message = step(candidate, "message");
    if (message == nullptr || !message->is_object()) return w;
    text = step(message, "content");
    if (absent(text)) {
      w.cut = limit;
      return w;
    }
  }
  if (text != nullptr && text->is_string()) w.text = text->get<std::string>();
  return w;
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
    std::optional<std::string> mended = kelvora::ai::readableJSON(body);
    doc = json::parse(mended ? std::string_view(*mended) : body);
  } catch (const json::exception&) {
    // Not JSON.
  }
  if (doc && doc->is_null()) doc = json::object();

  for (bool gemini : {false, true}) {
    auto got = (gemini ? fixture.gemini : fixture.chat).extractContent(body);
    const std::string dialect = gemini ? "generateContent: " : "chat-completions: ";
    if (!doc || !doc->is_object()) {
      FUZZ_CHECK(!got.has_value(), dialect + "a body that is no object gave " + kelvora::fuzz::Show(got->Text));
      FUZZ_CHECK(got.error().Phrase() == "failed to parse response JSON" && got.error().Unwrap() != nullptr &&
                     !got.error().Unwrap()->Text().empty(),
                 dialect + got.error().Text());
      continue;
    }
    Walked want = walk(*doc, gemini);
    if (want.cut) {
      FUZZ_CHECK(got.has_value(), dialect + "a cut reply gave " + got.error().Text());
      FUZZ_CHECK(got->CutAtTokenLimit && got->Text.empty(), dialect + "not cut: " + kelvora::fuzz::Show(got->Text));
      continue;
    }
    if (!want.text) {
      FUZZ_CHECK(!got.has_value(), dialect + "no reply at the path, yet " + kelvora::fuzz::Show(got->Text));
      FUZZ_CHECK(got.error().Text() == "unexpected response format", dialect + got.error().Text());
      continue;
    }
    FUZZ_CHECK(got.has_value(), dialect + got.error().Text());
    FUZZ_CHECK(!got->CutAtTokenLimit, dialect + "a reply taken for a cut one");
    FUZZ_CHECK(got->Text == *want.text,
               dialect + kelvora::fuzz::Show(got->Text) + " instead of " + kelvora::fuzz::Show(*want.text));
    FUZZ_CHECK(kelvora::fuzz::IsValidUTF8(got->Text), dialect + kelvora::fuzz::Show(got->Text));
  }
  return 0;
}
