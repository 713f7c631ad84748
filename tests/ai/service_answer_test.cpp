// What the services' refusals say besides their status: the wait asked for,
// a used-up daily quota, a refused thinking level, and Groq's refused JSON
// that holds the model's reply all the same. The bodies are the services' own
// (the stand-in's replies).
#include "ai/service_answer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/ai_service/stand_in_service.h"
#include "types/types.h"

namespace kelvora::ai {
namespace {

using std::chrono::milliseconds;

types::AIConfig configFor(const char* provider) {
  types::AIConfig c;
  c.Provider = provider;
  c.APIKey = "sk-test-4f1d2a";
  return c;
}

TEST(ServiceAnswerTest, RefusalsInTheServicesOwnForms) {
  const testing::RecordedRequest chat;
  struct Case {
    const char* name;
    const char* provider;
    testing::Reply reply;
    long status;  // that the answer stands for
    std::optional<milliseconds> retryDelay;
    bool dailyQuota;
    bool thinkingRefused;
    std::string errorStart;
  };
  const Case cases[] = {
      {"Gemini's per-minute quota asks for its wait", "gemini", testing::GeminiRateLimited("gemini-3.6-flash", "47s"),
       429, milliseconds(47000), false, false, "API request failed with status 429: {\"error\":"},
      {"Gemini's daily quota, its wait all the same", "gemini", testing::GeminiDailyQuota("gemini-3.6-flash"), 429,
       milliseconds(36000), true, false, "the free daily quota is used up: API request failed with status 429: "},
      {"OpenRouter's daily limit of free models", "openrouter", testing::OpenRouterDailyQuota(false), 429,
       std::nullopt, true, false, "the free daily quota is used up: API request failed with status 429: "},
      {"Groq's per-minute limit", "groq", testing::RateLimited(chat, ""), 429, std::nullopt, false, false,
       "API request failed with status 429: "},
      {"Gemini refuses the thinking level", "gemini", testing::GeminiThinkingRefused(), 400, std::nullopt, false, true,
       "API request failed with status 400: "},
      {"another 400 of Gemini's", "gemini", testing::GeminiModelNotFound("gemini-x"), 404, std::nullopt, false, false,
       "API request failed with status 404: "},
      {"thinking named to a chat service", "custom",
       testing::StatusReply(400, R"({"error":{"message":"thinking is not supported"}})"), 400, std::nullopt, false,
       false, "API request failed with status 400: "},
      {"a page, not JSON", "groq", testing::StatusReply(502, "<html>502</html>", "text/html"), 502, std::nullopt,
       false, false, "API request failed with status 502: <html>502</html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceAnswer a = readServiceAnswer(configFor(c.provider), c.reply.Status, c.reply.Body);
    ASSERT_FALSE(a.Reply.has_value()) << a.Reply->Text;
    EXPECT_TRUE(a.Reply.error().Text().starts_with(c.errorStart)) << a.Reply.error().Text();
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.RetryDelay, c.retryDelay);
    EXPECT_EQ(a.DailyQuota, c.dailyQuota);
    EXPECT_EQ(a.ThinkingRefused, c.thinkingRefused);
  }
}

// json_validate_failed hands the model's text on as the reply, for any
// chat-completions service; without a failed_generation the 400 stands.
TEST(ServiceAnswerTest, RefusedJSONIsTheReplyAllTheSame) {
  const std::string generated = "Here are your settings:\n```json\n{\"settings\": {\"TLP_ENABLE\": \"1\"}}\n```";
  for (const char* provider : {"groq", "custom"}) {
    SCOPED_TRACE(provider);
    const testing::Reply refused = testing::GroqJSONValidateFailed(generated);
    ServiceAnswer a = readServiceAnswer(configFor(provider), refused.Status, refused.Body);
    ASSERT_TRUE(a.Reply.has_value()) << a.Reply.error().Text();
    EXPECT_EQ(a.Reply->Text, generated);
    EXPECT_TRUE(a.Reply->RefusedAsJSON);
    EXPECT_FALSE(a.Reply->CutAtTokenLimit);
    EXPECT_EQ(a.Status, 0);
  }
  const std::string bare = R"({"error":{"message":"Failed to generate JSON.","code":"json_validate_failed"}})";
  ServiceAnswer a = readServiceAnswer(configFor("groq"), 400, bare);
  ASSERT_FALSE(a.Reply.has_value());
  EXPECT_EQ(a.Reply.error().Text(), "API request failed with status 400: " + bare);
}

TEST(ServiceAnswerTest, DurationsAsGoogleWritesThem) {
  const std::pair<const char*, std::optional<milliseconds>> cases[] = {
      {"47s", milliseconds(47000)},
      {"0s", milliseconds(0)},
      {"36.429760048s", milliseconds(36430)},
      {"1.5s", milliseconds(1500)},
      {"0.000000001s", milliseconds(1)},
      {"47", std::nullopt},
      {"s", std::nullopt},
      {"1.s", std::nullopt},
      {".5s", std::nullopt},
      {"-1s", std::nullopt},
      {"1.0000000001s", std::nullopt},
      {"1m", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseDuration(text), want);
  }
}

}  // namespace
}  // namespace kelvora::ai
