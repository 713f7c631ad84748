// Client::GenerateConfig and its steps parseResponse and
// generateFallbackConfig: one exchange with the service, the answer read from
// the JSON object in the model's reply (json_text.h), and the rule-based
// fallback when the reply holds no usable object (or was cut at the service's
// token limit), whose first warning then says why the reply could not be used.
// Either way the values the user typed for the custom profile win over those
// for the same keys.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ai/client.h"
#include "ai/json_text.h"
#include "ai/shown_text.h"
#include "config/rules.h"
#include "utils/cleanup.h"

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
    // Reading the reply changes nothing: an interrupt meanwhile ends the
    // program at once.
    configuration = utils::Interruptibly([&] { return parseResponse(response->Text, sysInfo, preferences); });
  }
  if (!configuration) return utils::Wrap("failed to parse AI response", configuration.error());

  logger_.Info("TLP configuration generated successfully", {{"settings_count", configuration->Settings.size()}});
  return configuration;
}

namespace {

constexpr std::size_t mostSettings = 500;
constexpr std::size_t longestSettingText = 4096;
// All the texts of an answer together: names, values, rationale, warnings and
// description. A whole TLP file with a line of reasons for each setting is a
// tenth of it.
constexpr std::size_t mostAnswerText = 64 * 1024;

// Why the answer is out of the bounds of a TLP configuration; nothing when it
// is within them.
std::optional<std::string> outOfBounds(const ReplyAnswer& decoded) {
  if (decoded.Settings.size() > mostSettings) {
    return "it holds " + std::to_string(decoded.Settings.size()) + " settings, more than " +
           std::to_string(mostSettings);
  }
  std::size_t total = decoded.Description.size();
  for (const auto& [key, value] : decoded.Settings) {
    if (key.size() > longestSettingText || value.size() > longestSettingText) {
      return "a setting's name or value is longer than " + std::to_string(longestSettingText) + " bytes";
    }
    total += key.size() + value.size();
  }
  for (const auto& [key, why] : decoded.Rationale) total += key.size() + why.size();
  for (const std::string& warning : decoded.Warnings) total += warning.size();
  if (total > mostAnswerText) {
    return "its settings, rationale, warnings and description are " + std::to_string(total) +
           " bytes together, more than " + std::to_string(mostAnswerText);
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

  // A thinking model's thoughts before its answer may hold braces of their
  // own.
  const std::optional<std::string_view> jsonText = replyObject(withoutThinkingBlock(response));
  if (!jsonText) {
    // Masked before it is cut, so that no part of a key across the cut shows.
    std::string preview = maskKey(std::string_view(response).substr(0, responsePreviewBytes + config_.APIKey.size()),
                                  config_.APIKey);
    preview.resize(std::min(preview.size(), responsePreviewBytes));
    logger_.Error("No JSON found in AI response",
                  {{"response_length", response.size()}, {"response_preview", preview}});
    logger_.Info("Generating fallback TLP configuration");
    return generateFallbackConfig(sysInfo, preferences, "it holds no JSON object");
  }

  auto decoded = decodeAnswer(*jsonText);
  if (!decoded) {
    const std::string error = maskKey(decoded.error(), config_.APIKey);
    logger_.Error("Failed to parse AI JSON response", {{"error", error}, {"json_str", shown(*jsonText)}});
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
  configuration.Source = config_.Provider + ", model " + config_.Model;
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
  configuration.Source = "the fixed rules, as " + config_.Provider + " (model " + config_.Model +
                         ") gave no settings to use";
  configuration.Generated = std::chrono::system_clock::now();
  configuration.SystemInfo = &sysInfo;
  configuration.Preferences = &preferences;
  // The rules already hold the user's values; the rationale says whose they
  // are.
  applyUserValues(configuration, preferences);
  return configuration;
}

}  // namespace kelvora::ai
