#include "ai/request_body.h"

#include <charconv>
#include <cmath>
#include <string>

#include "utils/text.h"

namespace kelvora::ai {

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          // Kept out of the body literally so that no HTML-aware reader of a
          // logged or echoed body can take them for markup.
          out += "\\u00";
          utils::AppendHex(out, c, 2);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            utils::AppendHex(out, c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    utils::DecodedRune r = utils::DecodeRune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      // Line separators that JavaScript does not allow inside string literals.
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

utils::Result<std::string> formatJSONNumber(double x) {
  if (std::isnan(x)) return utils::Fail("json: unsupported value: NaN");
  if (std::isinf(x)) return utils::Fail(x > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  double abs = std::fabs(x);
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  // Without a precision, to_chars writes the shortest digits that read back
  // as the same value, in the format asked for.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return utils::Fail("json: unsupported value");
  std::string text(buf, end);
  if (exponent) {
    // "1e-07" becomes "1e-7"; positive exponents keep their two digits and sign.
    std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  return text;
}

Dialect DialectOf(const types::AIConfig& config) {
  return config.Provider == types::AIProviderGemini ? Dialect::GenerateContent : Dialect::ChatCompletions;
}

std::string_view FieldName(OptionalField field) {
  switch (field) {
    case OptionalField::ReasoningEffort: return "reasoning_effort";
    case OptionalField::Reasoning: return "reasoning";
    case OptionalField::ResponseFormat: return "response_format";
    case OptionalField::ResponseMimeType: return "responseMimeType";
    case OptionalField::ThinkingConfig: return "thinkingConfig";
  }
  return "";
}

FieldSet InitialFields(const types::AIConfig& config) {
  if (config.Provider == types::AIProviderGemini) return {OptionalField::ResponseMimeType, OptionalField::ThinkingConfig};
  if (config.Provider == types::AIProviderOpenRouter) return {OptionalField::Reasoning, OptionalField::ResponseFormat};
  if (config.Provider == types::AIProviderGroq && config.Model.starts_with("openai/gpt-oss-"))
    return {OptionalField::ReasoningEffort, OptionalField::ResponseFormat};
  return {OptionalField::ResponseFormat};
}

std::optional<OptionalField> RefusedField(std::string_view message, const FieldSet& sent) {
  const std::string text = utils::ToLower(message);
  auto names = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
      if (text.find(w) != std::string::npos) return true;
    return false;
  };
  // In the order of the enumeration: reasoning_effort is looked for before
  // the reasoning it holds.
  for (OptionalField field : sent) {
    bool named = false;
    switch (field) {
      case OptionalField::ReasoningEffort: named = names({"reasoning_effort", "reasoning effort", "reasoningeffort"}); break;
      case OptionalField::Reasoning: named = names({"reasoning"}); break;
      case OptionalField::ResponseFormat: named = names({"response_format", "json mode", "json_object"}); break;
      case OptionalField::ResponseMimeType:
        named = names({"responsemimetype", "response_mime_type", "json mode", "mime type"});
        break;
      case OptionalField::ThinkingConfig: named = names({"thinking"}); break;
    }
    if (named) return field;
  }
  return std::nullopt;
}

utils::Result<std::string> chatCompletionsBody(const types::AIConfig& config, std::string_view prompt,
                                               const RequestShape& shape) {
  auto temperature = formatJSONNumber(config.Temperature);
  if (!temperature) return std::unexpected(temperature.error());
  std::string out;
  out.reserve(prompt.size() + 256);
  out += "{\"max_tokens\":";
  out += std::to_string(shape.MaxTokens);
  out += ",\"messages\":[{\"content\":";
  appendJSONString(out, prompt);
  out += ",\"role\":\"user\"}],\"model\":";
  appendJSONString(out, config.Model);
  if (shape.Has(OptionalField::Reasoning)) {
    out += ",\"reasoning\":{\"effort\":";
    appendJSONString(out, ReasoningEffort);
    out += ",\"exclude\":true}";
  }
  if (shape.Has(OptionalField::ReasoningEffort)) {
    out += ",\"reasoning_effort\":";
    appendJSONString(out, ReasoningEffort);
  }
  if (shape.Has(OptionalField::ResponseFormat)) out += ",\"response_format\":{\"type\":\"json_object\"}";
  out += ",\"temperature\":";
  out += *temperature;
  out += '}';
  return out;
}

utils::Result<std::string> generateContentBody(const types::AIConfig& /*config: the model is in the address*/,
                                               std::string_view prompt, const RequestShape& shape) {
  std::string out;
  out.reserve(prompt.size() + 192);
  out += "{\"contents\":[{\"parts\":[{\"text\":";
  appendJSONString(out, prompt);
  out += "}]}],\"generationConfig\":{\"maxOutputTokens\":";
  out += std::to_string(shape.MaxTokens);
  if (shape.Has(OptionalField::ResponseMimeType)) out += ",\"responseMimeType\":\"application/json\"";
  if (shape.Has(OptionalField::ThinkingConfig)) {
    out += ",\"thinkingConfig\":{\"thinkingLevel\":";
    appendJSONString(out, ReasoningEffort);
    out += '}';
  }
  out += "}}";
  return out;
}

utils::Result<std::string> RequestBody(const types::AIConfig& config, std::string_view prompt,
                                       const RequestShape& shape) {
  if (DialectOf(config) == Dialect::GenerateContent) return generateContentBody(config, prompt, shape);
  return chatCompletionsBody(config, prompt, shape);
}

utils::Result<std::string> RequestBody(const types::AIConfig& config, std::string_view prompt) {
  return RequestBody(config, prompt, RequestShape{config.MaxTokens, InitialFields(config)});
}

}  // namespace kelvora::ai
