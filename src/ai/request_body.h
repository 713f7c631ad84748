// The request bodies of the two dialects, written byte for byte: compact JSON,
// members in ascending byte order of their names, strings escaped the way the
// services' own examples are (HTML-sensitive characters and the two Unicode
// line separators as \u escapes, invalid UTF-8 bytes as \ufffd), and numbers
// in their shortest round-trip decimal form.
#pragma once

#include <string>
#include <string_view>

#include "types/types.h"
#include "utils/error.h"

namespace kelvora::ai {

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

// {"max_tokens":N,"messages":[{"content":P,"role":"user"}],"model":M,
//  REASONING"response_format":{"type":"json_object"},"temperature":T}
// where REASONING is "reasoning_effort":"low", for "groq";
// "reasoning":{"effort":"low","exclude":true}, for "openrouter" (the
// reasoning is left out of the response); nothing for any other provider,
// since an unknown server may refuse members it does not know.
utils::Result<std::string> chatCompletionsBody(const types::AIConfig& config, std::string_view prompt);

// {"contents":[{"parts":[{"text":P}]}],"generationConfig":{"maxOutputTokens":N,
//  "responseMimeType":"application/json","thinkingConfig":{"thinkingLevel":"low"}}}
// Gemini ignores a temperature from its 3.6 models on, so none is sent.
// Without `thinkingConfig` the member is left out, for the models that take
// no thinking level.
utils::Result<std::string> generateContentBody(const types::AIConfig& config, std::string_view prompt,
                                               bool thinkingConfig = true);

}  // namespace kelvora::ai
