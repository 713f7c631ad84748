// extractContent on arbitrary response bodies, for both dialects.
//
// Properties: nothing but the errors of the exchange comes back; a body that
// is not a JSON object (null counting as an empty one) fails with "failed to
// parse response JSON: ..."; an "error" object (or a first choice that ended
// with finish_reason "error") is the service's error, "API request failed
// with status ..." (after the daily-quota phrase when it names one);
// otherwise the reply is the string at the dialect's path (only the first
// choice and candidate are looked at; for Gemini every text part that is not
// a thought, joined), a reply cut at the token limit whenever the finish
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
#include "ai/client_steps.h"
#include "ai/json_text.h"
#include "common/fuzz_support.h"
#include "utils/log_format.h"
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
  bool serviceError = false;
};

bool absent(const json* v) { return v == nullptr || v->is_null(); }

// The reply at the path, a cut reply, the service's error, or nothing for
// another shape.
Walked walk(const json& doc, bool gemini) {
  Walked w;
  if (const json* error = step(&doc, "error"); error != nullptr && error->is_object()) {
    w.serviceError = true;
    return w;
  }
  const json* candidate = first(step(&doc, gemini ? "candidates" : "choices"));
  if (candidate == nullptr || !candidate->is_object()) return w;
  const json* reason = step(candidate, gemini ? "finishReason" : "finish_reason");
  const bool limit = reason != nullptr && reason->is_string() && *reason == (gemini ? "MAX_TOKENS" : "length");
  if (gemini) {
    const json* content = step(candidate, "content");
    if (absent(content)) {
      w.cut = limit;
      return w;
    }
    const json* parts = step(content, "parts");
    if (!content->is_object()) return w;
    if (absent(parts)) {
      w.cut = limit;
      return w;
    }
    if (!parts->is_array()) return w;
    std::string text;
    bool hasText = false;
    for (std::size_t i = 0; i < parts->size() && i < kelvora::ai::MaxWildcardElements; ++i) {
      const json& part = (*parts)[i];
      if (!part.is_object()) return w;
      const json* t = step(&part, "text");
      if (t == nullptr) continue;
      if (!t->is_string()) return w;
      const json* thought = step(&part, "thought");
      if (thought != nullptr && thought->is_boolean() && thought->get<bool>()) continue;
      text += t->get<std::string>();
      hasText = true;
    }
    w.cut = limit;
    if (hasText || limit) w.text = text;
    return w;
  }
  if (reason != nullptr && reason->is_string() && *reason == "error") {
    w.serviceError = true;
    return w;
  }
  const json* message = step(candidate, "message");
  if (message == nullptr || !message->is_object()) return w;
  const json* text = step(message, "content");
  if (absent(text)) {
    w.cut = limit;
    if (limit) w.text = "";
    return w;
  }
  if (text->is_string()) {
    w.text = text->get<std::string>();
    w.cut = limit;
  }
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
    auto got = kelvora::ai::ClientSteps(gemini ? fixture.gemini : fixture.chat).extractContent(body);
    const std::string dialect = gemini ? "generateContent: " : "chat-completions: ";
    if (!doc || !doc->is_object()) {
      FUZZ_CHECK(!got.has_value(), dialect + "a body that is no object gave " + kelvora::fuzz::Show(got->Text));
      FUZZ_CHECK(got.error().Phrase() == "failed to parse response JSON" && got.error().Unwrap() != nullptr &&
                     !got.error().Unwrap()->Text().empty(),
                 dialect + got.error().Text());
      continue;
    }
    Walked want = walk(*doc, gemini);
    if (want.serviceError) {
      FUZZ_CHECK(!got.has_value(), dialect + "the service's error gave " + kelvora::fuzz::Show(got->Text));
      const std::string text = got.error().Text();
      FUZZ_CHECK(text.starts_with("API request failed with status ") ||
                     text.starts_with(std::string(kelvora::ai::DailyQuotaText) + ": API request failed with status "),
                 dialect + text);
      continue;
    }
    if (want.cut) {
      FUZZ_CHECK(got.has_value(), dialect + "a cut reply gave " + got.error().Text());
      FUZZ_CHECK(got->CutAtTokenLimit && got->Text == *want.text,
                 dialect + "not cut: " + kelvora::fuzz::Show(got->Text));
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
