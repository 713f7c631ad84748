// The request bodies of the two dialects, written byte for byte: compact JSON,
// members in ascending byte order of their names, strings escaped the way the
// services' own examples are (HTML-sensitive characters and the two Unicode
// line separators as \u escapes, invalid UTF-8 bytes as \ufffd), and numbers
// in their shortest round-trip decimal form.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "types/types.h"
#include "utils/error.h"

namespace kelvora::ai {

// The two wire forms: generateContent for "gemini", chat-completions for every
// other provider ("custom" included). The dialect decides the body, the
// credential's header and where the reply stands in the response.
enum class Dialect { ChatCompletions, GenerateContent };
Dialect DialectOf(const types::AIConfig& config);

// Appends `s` as a JSON string, quotes included.
void appendJSONString(std::string& out, std::string_view s);

// `x` in the shortest form that reads back as the same double: plain decimal
// for 1e-6 <= |x| < 1e21 (and 0), otherwise with an exponent ("1e-7",
// "1e+21"). NaN and the infinities have no JSON form and fail with
// "json: unsupported value: NaN" (or "+Inf", "-Inf").
utils::Result<std::string> formatJSONNumber(double x);

// The effort a built-in service's thinking model is asked to spend, so that
// the token budget leaves room for the answer.
inline constexpr std::string_view ReasoningEffort = "low";

// The members a request carries beyond the plain chat-completions form (or,
// for Gemini, beyond its budget): each is sent until the service refuses it.
enum class OptionalField { ReasoningEffort, Reasoning, ResponseFormat, ResponseMimeType, ThinkingConfig };
using FieldSet = std::set<OptionalField>;

// The member's name in the body: "reasoning_effort", "reasoning",
// "response_format", "responseMimeType", "thinkingConfig".
std::string_view FieldName(OptionalField field);

// The members the provider's requests start with:
//   groq: response_format, and reasoning_effort for the openai/gpt-oss-*
//     models alone (Groq's other thinking models take only "none" or
//     "default", the rest no such member at all);
//   openrouter: reasoning and response_format;
//   gemini: responseMimeType and thinkingConfig;
//   any other service: response_format, the plain form.
FieldSet InitialFields(const types::AIConfig& config);

// The member of `sent` that the message of a 400 names, in its own words
// ("`reasoning_effort` is not supported with this model", "JSON mode is not
// enabled for models/…", "'response_format.type' must be 'json_schema' or
// 'text'", "Thinking level is not supported for this model."); nothing when
// it names none.
std::optional<OptionalField> RefusedField(std::string_view message, const FieldSet& sent);

// What one request carries: the answer's budget and the optional members.
struct RequestShape {
  int64_t MaxTokens = 0;
  FieldSet Fields;
  bool Has(OptionalField field) const { return Fields.contains(field); }
};

// {"max_tokens":N,"messages":[{"content":P,"role":"user"}],"model":M,
//  REASONING"response_format":{"type":"json_object"},"temperature":T}
// where REASONING is "reasoning":{"effort":"low","exclude":true} (the
// reasoning left out of the response) or "reasoning_effort":"low", each as
// `shape` holds it, as is response_format.
utils::Result<std::string> chatCompletionsBody(const types::AIConfig& config, std::string_view prompt,
                                               const RequestShape& shape);

// {"contents":[{"parts":[{"text":P}]}],"generationConfig":{"maxOutputTokens":N,
//  "responseMimeType":"application/json","thinkingConfig":{"thinkingLevel":"low"}}}
// with the last two as `shape` holds them. Gemini ignores a temperature from
// its 3.6 models on, so none is sent.
utils::Result<std::string> generateContentBody(const types::AIConfig& config, std::string_view prompt,
                                               const RequestShape& shape);

// The body of the provider's dialect with its budget config.MaxTokens and
// its initial members.
utils::Result<std::string> RequestBody(const types::AIConfig& config, std::string_view prompt);
utils::Result<std::string> RequestBody(const types::AIConfig& config, std::string_view prompt,
                                       const RequestShape& shape);

}  // namespace kelvora::ai
