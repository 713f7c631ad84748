// Client::GenerateConfig and its steps parseResponse and
// generateFallbackConfig: one exchange with the service, the JSON object taken
// out of the model's reply, and the rule-based fallback when the reply holds
// no usable object (or was cut at the service's token limit), whose first
// warning then says why the reply could not be used. Either way the values the
// user typed for the custom profile win over those for the same keys.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai/json_text.h"
#include "ai/request_body.h"
#include "ai/shown_text.h"
#include "config/rules.h"
#include "utils/text.h"

namespace kelvora::ai {
namespace {

constexpr std::size_t responsePreviewBytes = 200;
constexpr std::size_t unusedReplyReasonBytes = 200;

// The rationale of a value the user typed in the custom block.
constexpr std::string_view userValueRationale = "your own value";
// The rationale of a default the user took with Enter in the custom block.
constexpr std::string_view defaultValueRationale = "the default you accepted";

// The custom values replace the service's (or the rules') for the same keys,
// and say they are the user's.
void applyUserValues(types::TLPConfiguration& configuration, const types::UserPreferences& preferences) {
  for (auto& [key, value] : config::CustomTLPSettings(preferences)) {
    configuration.Rationale[key] =
        config::CustomValueDefaulted(preferences, key) ? defaultValueRationale : userValueRationale;
    configuration.Settings[key] = std::move(value);
  }
}

// What the service's JSON object is decoded into.
struct answer {
  std::string Description;
  types::StringMap Settings;
  types::StringMap Rationale;
  std::vector<std::string> Warnings;
};

enum class answerField { None, Description, Settings, Rationale, Warnings };

// Letter case is ignored the way Unicode simple case folding ignores it: for
// the ASCII member names wanted here, that is ASCII case plus the two
// non-ASCII letters that fold onto ASCII ones, U+017F (long s) and U+212A
// (Kelvin sign).
bool equalFoldASCII(std::string_view name, std::string_view lowerWanted) {
  std::size_t pos = 0;
  for (char want : lowerWanted) {
    if (pos >= name.size()) return false;
    utils::DecodedRune r = utils::DecodeRune(name, pos);
    pos += r.size;
    char32_t c = r.valid ? r.rune : U'\uFFFD';
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    if (c == U'\u017F') c = U's';
    if (c == U'\u212A') c = U'k';
    if (c != static_cast<char32_t>(static_cast<unsigned char>(want))) return false;
  }
  return pos == name.size();
}

answerField fieldFor(std::string_view name) {
  static constexpr std::pair<std::string_view, answerField> fields[] = {
      {"description", answerField::Description},
      {"settings", answerField::Settings},
      {"rationale", answerField::Rationale},
      {"warnings", answerField::Warnings},
  };
  for (const auto& [wanted, field] : fields) {
    if (name == wanted) return field;
  }
  for (const auto& [wanted, field] : fields) {
    if (equalFoldASCII(name, wanted)) return field;
  }
  return answerField::None;
}

// Decodes the object event by event, so that members are taken in the order
// they stand. A setting's value may be a JSON number or boolean as well as a
// string, as models often write one: a number becomes its decimal text (1 is
// "1", 2.0 is "2"), true and false become "1" and "0", and null drops the
// setting. A member given twice is handled as if each occurrence were
// decoded in turn: a later text replaces an earlier one, a later settings or
// rationale object adds its pairs to those already read (a later value of a
// key wins), a later warnings array replaces the earlier list, and null clears
// the field. A value of the wrong JSON type does not stop the reading; it is
// remembered and the decoding fails at the end, so that a syntax error later
// in the text is the one reported. What is skipped is only counted, so memory
// follows what is kept, however deep the skipped values nest.
class answerReader {
 public:
  using json = nlohmann::json;

  explicit answerReader(answer& out) : out_(out) {}

  const std::string& TypeError() const { return typeError_; }
  const std::string& SyntaxError() const { return syntaxError_; }

  bool null() {
    switch (where()) {
      case place::RootValue:
        switch (rootField_) {
          case answerField::Settings: out_.Settings.clear(); break;
          case answerField::Rationale: out_.Rationale.clear(); break;
          case answerField::Warnings: out_.Warnings.clear(); break;
          case answerField::Description:  // null leaves a text as it was
          case answerField::None: break;
        }
        break;
      case place::MapValue:
        if (mapField_ == answerField::Settings) {
          out_.Settings.erase(key_);
        } else {
          mapFor()[key_] = "";
        }
        break;
      case place::ListValue: out_.Warnings.emplace_back(); break;
      case place::Top:
      case place::Skipped: break;
    }
    return true;
  }
  bool boolean(bool value) { return settingOr(value ? "1" : "0", "bool"); }
  bool number_integer(json::number_integer_t value) { return settingOr(std::to_string(value), "number"); }
  bool number_unsigned(json::number_unsigned_t value) { return settingOr(std::to_string(value), "number"); }
  bool number_float(json::number_float_t value, const json::string_t&) {
    // Finite: the reader refuses what a double cannot hold, and what is
    // beyond it was mended to an object before.
    auto text = formatJSONNumber(value);
    return settingOr(text ? *text : std::string(), "number");
  }
  bool binary(json::binary_t&) { return scalar("binary"); }

  bool string(json::string_t& value) {
    switch (where()) {
      case place::RootValue:
        if (rootField_ == answerField::Description) {
          out_.Description = std::move(value);
        } else if (rootField_ != answerField::None) {
          mismatch("string", rootPath(), expectedFor(rootField_));
        }
        break;
      case place::MapValue: mapFor()[key_] = std::move(value); break;
      case place::ListValue: out_.Warnings.push_back(std::move(value)); break;
      case place::Top:
      case place::Skipped: break;
    }
    return true;
  }

  bool start_object(std::size_t) {
    switch (where()) {
      case place::Top: stack_.push_back(frame::Root); break;
      case place::RootValue:
        if (rootField_ == answerField::Settings || rootField_ == answerField::Rationale) {
          mapField_ = rootField_;
          stack_.push_back(frame::Map);
        } else {
          if (rootField_ != answerField::None) mismatch("object", rootPath(), expectedFor(rootField_));
          ++skipped_;
        }
        break;
      case place::MapValue:
        mismatch("object", mapPath(), mapValueExpected());
        ++skipped_;
        break;
      case place::ListValue:
        mismatch("object", listPath(), "a string");
        ++skipped_;
        break;
      case place::Skipped: ++skipped_; break;
    }
    return true;
  }

  bool start_array(std::size_t) {
    switch (where()) {
      case place::Top: ++skipped_; break;  // cannot happen: the text starts with "{"
      case place::RootValue:
        if (rootField_ == answerField::Warnings) {
          out_.Warnings.clear();
          stack_.push_back(frame::List);
        } else {
          if (rootField_ != answerField::None) mismatch("array", rootPath(), expectedFor(rootField_));
          ++skipped_;
        }
        break;
      case place::MapValue:
        mismatch("array", mapPath(), mapValueExpected());
        ++skipped_;
        break;
      case place::ListValue:
        mismatch("array", listPath(), "a string");
        ++skipped_;
        break;
      case place::Skipped: ++skipped_; break;
    }
    return true;
  }

  bool key(json::string_t& name) {
    if (skipped_ > 0) return true;
    if (stack_.back() == frame::Root) {
      rootKey_ = name;
      rootField_ = fieldFor(name);
    } else if (stack_.back() == frame::Map) {
      key_ = std::move(name);
    }
    return true;
  }

  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    syntaxError_ = jsonErrorText(ex);
    return false;
  }

 private:
  enum class frame { Root, Map, List };
  enum class place { Top, RootValue, MapValue, ListValue, Skipped };

  place where() const {
    if (skipped_ > 0) return place::Skipped;
    if (stack_.empty()) return place::Top;
    switch (stack_.back()) {
      case frame::Root: return place::RootValue;
      case frame::Map: return place::MapValue;
      case frame::List: return place::ListValue;
    }
    return place::Skipped;
  }

  bool end() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  types::StringMap& mapFor() { return mapField_ == answerField::Settings ? out_.Settings : out_.Rationale; }

  const char* mapValueExpected() const {
    return mapField_ == answerField::Settings ? "a string, a number or a boolean" : "a string";
  }

  // A number or boolean: the text of a setting, a wrong type elsewhere.
  bool settingOr(std::string text, const char* kind) {
    if (where() == place::MapValue && mapField_ == answerField::Settings) {
      out_.Settings[key_] = std::move(text);
      return true;
    }
    return scalar(kind);
  }

  bool scalar(const char* kind) {
    switch (where()) {
      case place::RootValue:
        if (rootField_ != answerField::None) mismatch(kind, rootPath(), expectedFor(rootField_));
        break;
      case place::MapValue: mismatch(kind, mapPath(), mapValueExpected()); break;
      case place::ListValue:
        mismatch(kind, listPath(), "a string");
        out_.Warnings.emplace_back();
        break;
      case place::Top:
      case place::Skipped: break;
    }
    return true;
  }

  static const char* expectedFor(answerField field) {
    switch (field) {
      case answerField::Description: return "a string";
      case answerField::Settings:
      case answerField::Rationale: return "an object";
      case answerField::Warnings: return "an array";
      case answerField::None: break;
    }
    return "nothing";
  }

  std::string rootPath() const { return rootKey_; }
  std::string mapPath() const { return rootKey_ + "." + key_; }
  std::string listPath() const { return rootKey_ + "[" + std::to_string(out_.Warnings.size()) + "]"; }

  void mismatch(std::string_view kind, const std::string& path, std::string_view expected) {
    if (!typeError_.empty()) return;  // the first one is reported
    typeError_ = "cannot decode ";
    typeError_ += kind;
    typeError_ += " into \"";
    typeError_ += path;
    typeError_ += "\": ";
    typeError_ += expected;
    typeError_ += " is expected";
  }

  answer& out_;
  std::vector<frame> stack_;  // at most three deep: root, a map or list
  std::size_t skipped_ = 0;   // levels inside a value that is skipped
  std::string rootKey_;
  answerField rootField_ = answerField::None;
  answerField mapField_ = answerField::None;
  std::string key_;
  std::string typeError_;
  std::string syntaxError_;
};

// The answer decoded from `text` (mended first, json_text.h), or the
// reader's error text.
std::expected<answer, std::string> decodeAnswer(std::string_view text) {
  std::optional<std::string> mended = readableJSON(text);
  if (mended) text = *mended;
  answer out;
  answerReader reader(out);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                      /*strict=*/true);
  if (!ok) return std::unexpected(reader.SyntaxError());
  if (!reader.TypeError().empty()) return std::unexpected(reader.TypeError());
  return out;
}

}  // namespace

utils::Result<types::TLPConfiguration> Client::GenerateConfig(const utils::Context& ctx,
                                                              const types::SystemInfo& sysInfo,
                                                              const types::UserPreferences& preferences) {
  logger_.Info("Generating TLP configuration using AI", {{"provider", config_.Provider}, {"model", config_.Model}});

  std::string prompt = buildPrompt(sysInfo, preferences);
  // A thinking model may take a while: the line says for how long at most
  // (short enough to leave the time spent in one row of 80 columns).
  const Exchange exchange{"Asking the AI service (" + config_.Provider + ") for TLP settings (up to " +
                              std::to_string(options_.ConfigurationLimit.count() / 1000) + "s)...",
                          options_.ConfigurationLimit};
  auto response = makeRequest(ctx, prompt, exchange);
  if (!response) return utils::Wrap("AI request failed", response.error());

  utils::Result<types::TLPConfiguration> configuration = types::TLPConfiguration{};
  if (response->CutAtTokenLimit) {
    // The budget went on thinking: an answer that holds no JSON.
    logger_.Warn("The service's answer was cut at its token limit",
                 {{"finish_reason", response->FinishReason}, {"max_tokens", config_.MaxTokens}});
    logger_.Info("Generating fallback TLP configuration");
    configuration = generateFallbackConfig(
        sysInfo, preferences, "it was cut at the service's token limit (finish reason " + response->FinishReason + ")");
  } else {
    configuration = parseResponse(response->Text, sysInfo, preferences);
  }
  if (!configuration) return utils::Wrap("failed to parse AI response", configuration.error());

  logger_.Info("TLP configuration generated successfully", {{"settings_count", configuration->Settings.size()}});
  return configuration;
}

namespace {

constexpr std::size_t mostSettings = 500;
constexpr std::size_t longestSettingText = 4096;

// Why the answer is out of the bounds of a TLP configuration; nothing when it
// is within them.
std::optional<std::string> outOfBounds(const answer& decoded) {
  if (decoded.Settings.size() > mostSettings) {
    return "it holds " + std::to_string(decoded.Settings.size()) + " settings, more than " +
           std::to_string(mostSettings);
  }
  for (const auto& [key, value] : decoded.Settings) {
    if (key.size() > longestSettingText || value.size() > longestSettingText) {
      return "a setting's name or value is longer than " + std::to_string(longestSettingText) + " bytes";
    }
  }
  return std::nullopt;
}

}  // namespace

utils::Result<types::TLPConfiguration> Client::parseResponse(const std::string& response,
                                                             const types::SystemInfo& sysInfo,
                                                             const types::UserPreferences& preferences) const {
  // The log shows the reply with the key masked and cut after 4 KiB; the
  // reply itself is parsed as it came.
  logger_.Debug("Raw AI response", {{"response", shown(response)}});

  // The object runs from the first "{" to the last "}"; prose and code-fence
  // lines around it are ignored.
  const std::size_t start = response.find('{');
  const std::size_t end = response.rfind('}');
  if (start == std::string::npos || end == std::string::npos || end < start) {
    // Masked before it is cut, so that no part of a key across the cut shows.
    std::string preview = maskKey(std::string_view(response).substr(0, responsePreviewBytes + config_.APIKey.size()),
                                  config_.APIKey);
    preview.resize(std::min(preview.size(), responsePreviewBytes));
    logger_.Error("No JSON found in AI response",
                  {{"response_length", response.size()}, {"response_preview", preview}});
    logger_.Info("Generating fallback TLP configuration");
    return generateFallbackConfig(sysInfo, preferences, "it holds no JSON object");
  }

  std::string_view jsonText = std::string_view(response).substr(start, end - start + 1);
  auto decoded = decodeAnswer(jsonText);
  if (!decoded) {
    const std::string error = maskKey(decoded.error(), config_.APIKey);
    logger_.Error("Failed to parse AI JSON response", {{"error", error}, {"json_str", shown(jsonText)}});
    logger_.Info("Generating fallback TLP configuration due to JSON parse error");
    // The warning is shown on the review screen and kept in the file: the
    // reader's words, cut where they run long.
    return generateFallbackConfig(sysInfo, preferences,
                                  "its JSON object could not be read: " +
                                      boundedText(error, error.size(), unusedReplyReasonBytes));
  }

  if (decoded->Settings.empty()) return utils::Fail("AI response contains no settings");
  // No TLP file holds so much: a reply beyond these bounds is no configuration
  // but something that would only flood the review.
  if (auto bounds = outOfBounds(*decoded)) {
    logger_.Error("AI response is out of bounds", {{"reason", *bounds}});
    logger_.Info("Generating fallback TLP configuration");
    return generateFallbackConfig(sysInfo, preferences, *bounds);
  }

  types::TLPConfiguration configuration;
  configuration.Generated = std::chrono::system_clock::now();
  configuration.Settings = std::move(decoded->Settings);
  configuration.Description = std::move(decoded->Description);
  configuration.Rationale = std::move(decoded->Rationale);
  configuration.Warnings = std::move(decoded->Warnings);
  configuration.SystemInfo = &sysInfo;
  configuration.Preferences = &preferences;
  // A key that is present keeps its value, "0" included.
  configuration.Settings.try_emplace("TLP_ENABLE", "1");
  applyUserValues(configuration, preferences);
  return configuration;
}

types::TLPConfiguration Client::generateFallbackConfig(const types::SystemInfo& sysInfo,
                                                       const types::UserPreferences& preferences,
                                                       std::string_view unusedReply) const {
  logger_.Info("Generating fallback configuration based on user preferences");

  types::TLPConfiguration configuration;
  configuration.Settings = config::GetRecommendedSettings(preferences, sysInfo.Power);
  configuration.Rationale = {
      {"TLP_ENABLE", "Enable TLP power management"},
      {"CPU_SCALING_GOVERNOR_ON_AC", "CPU governor for AC power based on user preferences"},
      {"CPU_SCALING_GOVERNOR_ON_BAT", "CPU governor for battery power based on user preferences"},
  };
  configuration.Warnings = {
      "This is a fallback configuration generated when AI service was unavailable",
      "Configuration is based on user preferences and common best practices",
      "Consider running Kelvora again when AI service is available for optimized settings",
  };
  // The service did answer: "unavailable" would not be true.
  if (!unusedReply.empty()) configuration.Warnings[0] = std::string(UnusedReplyWarning) + std::string(unusedReply);
  configuration.Description = "Fallback TLP configuration for " + preferences.UseCase + " use case with " +
                              preferences.PowerProfile + " power profile";
  configuration.Generated = std::chrono::system_clock::now();
  configuration.SystemInfo = &sysInfo;
  configuration.Preferences = &preferences;
  // The rules already hold the user's values; the rationale says whose they
  // are.
  applyUserValues(configuration, preferences);
  return configuration;
}

}  // namespace kelvora::ai
