// The Client's steps one at a time, which the program takes only together
// (GenerateConfig: the prompt, the exchange, the reading of the reply or the
// fallback): for the tests, the benchmark and the fuzz targets, which drive
// each one. ClientSteps(client).makeRequest(ctx, prompt) is
// client.makeRequest(ctx, prompt); client.h says what each does.
#pragma once

#include <string>
#include <string_view>

#include "ai/client.h"

namespace kelvora::ai {

class ClientSteps {
 public:
  explicit ClientSteps(Client& client) : client_(client) {}

  utils::Result<ModelReply> makeRequest(const utils::Context& ctx, const std::string& prompt,
                                        const Exchange& exchange = {}) {
    return client_.makeRequest(ctx, prompt, exchange);
  }
  utils::Result<ModelReply> extractContent(std::string_view responseBody) const {
    return client_.extractContent(responseBody);
  }
  std::string buildPrompt(const types::SystemInfo& sysInfo, const types::UserPreferences& preferences) const {
    return client_.buildPrompt(sysInfo, preferences);
  }
  utils::Result<types::TLPConfiguration> parseResponse(const std::string& response, const types::SystemInfo& sysInfo,
                                                       const types::UserPreferences& preferences) const {
    return client_.parseResponse(response, sysInfo, preferences);
  }
  types::TLPConfiguration generateFallbackConfig(const types::SystemInfo& sysInfo,
                                                 const types::UserPreferences& preferences,
                                                 std::string_view unusedReply = {}) const {
    return client_.generateFallbackConfig(sysInfo, preferences, unusedReply);
  }

 private:
  Client& client_;
};

}  // namespace kelvora::ai
