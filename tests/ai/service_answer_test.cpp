// What the services' refusals say besides their status: the wait asked for,
// a used-up daily quota, a refused thinking level, and Groq's refused JSON
// that holds the model's reply all the same. The bodies are the services' own
// (the stand-in's replies).
#include "ai/service_answer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/ai_service/admission.h"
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
    std::string message;
    std::string errorStart;
  };
  const Case cases[] = {
      {"Gemini's per-minute quota asks for its wait", "gemini", testing::GeminiRateLimited("gemini-3.6-flash", "47s"),
       429, milliseconds(47000), false, "You exceeded your current quota", "API request failed with status 429: {\"error\":"},
      {"Gemini's daily quota, its wait all the same", "gemini", testing::GeminiDailyQuota("gemini-3.6-flash"), 429,
       milliseconds(36000), true, "You exceeded", "the free daily quota is used up: API request failed with status 429: "},
      {"OpenRouter's daily limit of free models", "openrouter", testing::OpenRouterDailyQuota(false), 429,
       std::nullopt, true, "Rate limit exceeded: free-models-per-day", "the free daily quota is used up: API request failed with status 429: "},
      {"Groq's per-minute limit asks for its wait in its message", "groq", testing::RateLimited(chat, ""), 429,
       milliseconds(4080), false, "Rate limit reached", "API request failed with status 429: "},
      {"Gemini refuses the thinking level", "gemini", testing::GeminiThinkingRefused(), 400, std::nullopt, false,
       "Thinking level is not supported for this model.", "API request failed with status 400: "},
      {"LM Studio's error is a string", "custom", testing::LMStudioResponseFormatRefused(), 400, std::nullopt, false,
       "'response_format.type' must be 'json_schema' or 'text'", "API request failed with status 400: "},
      {"OpenRouter passes a provider's words on", "openrouter", testing::OpenRouterReasoningRefused(), 400,
       std::nullopt, false, "Provider returned error\n{\"object\":\"error\",\"message\":\"Unrecognized request argument supplied: reasoning\"",
       "API request failed with status 400: "},
      {"Gemini has no such model", "gemini", testing::GeminiModelNotFound("gemini-x"), 404, std::nullopt, false,
       "models/gemini-x is not found", "the service has no model gemini-x; pick another with --model: API request failed with status 404: "},
      {"Groq has no such model", "groq", testing::GroqModelNotFound("gemini-x"), 404, std::nullopt, false,
       "The model `gemini-x` does not exist", "the service has no model gemini-x; pick another with --model: API request failed with status 404: "},
      {"a 404 page is no missing model", "custom", testing::StatusReply(404, "404 page not found", "text/plain"), 404,
       std::nullopt, false, "", "API request failed with status 404: 404 page not found"},
      {"a Gemini model without a free tier", "gemini", testing::GeminiNoFreeTier("gemini-x"), 429,
       milliseconds(30000), true, "You exceeded",
       "the model gemini-x has no free tier on Gemini; pick another with --model, or use a key of a project with "
       "billing: API request failed with status 429: "},
      {"a page, not JSON", "groq", testing::StatusReply(502, "<html>502</html>", "text/html"), 502, std::nullopt,
       false, "", "API request failed with status 502: <html>502</html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::AIConfig config = configFor(c.provider);
    config.Model = "gemini-x";
    ServiceAnswer a = readServiceAnswer(config, c.reply.Status, c.reply.Body);
    ASSERT_FALSE(a.Reply.has_value()) << a.Reply->Text;
    EXPECT_TRUE(a.Reply.error().Text().starts_with(c.errorStart)) << a.Reply.error().Text();
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.RetryDelay, c.retryDelay);
    EXPECT_EQ(a.DailyQuota, c.dailyQuota);
    EXPECT_TRUE(a.Message.starts_with(c.message)) << a.Message;
  }
}

// The budgets the services refuse, read from their messages.
TEST(ServiceAnswerTest, RefusedBudgetsAreRead) {
  const ServiceAnswer tooLarge = readServiceAnswer(configFor("groq"), 413,
                                                   testing::GroqRequestTooLarge("openai/gpt-oss-20b", 8000, 8257).Body);
  ASSERT_TRUE(tooLarge.OverLimit);
  EXPECT_EQ(tooLarge.OverLimit->Limit, 8000);
  EXPECT_EQ(tooLarge.OverLimit->Requested, 8257);
  EXPECT_FALSE(tooLarge.RetryDelay);

  const ServiceAnswer full = readServiceAnswer(
      configFor("groq"), 429, testing::GroqMinuteFull("openai/gpt-oss-20b", 8000, 6637, 2331, milliseconds(7275)).Body);
  ASSERT_TRUE(full.OverLimit);
  EXPECT_EQ(full.OverLimit->Requested, 2331);
  EXPECT_EQ(full.RetryDelay, milliseconds(7275));

  const ServiceAnswer credits = readServiceAnswer(configFor("openrouter"), 402, testing::OpenRouterCredits(8192, 2650).Body);
  EXPECT_EQ(credits.Affordable, 2650);
  EXPECT_EQ(credits.Status, 402);

  // Go's durations, as the services write their waits.
  struct Wait {
    const char* text;
    std::optional<milliseconds> want;
  };
  const Wait waits[] = {{"7.275s", milliseconds(7275)}, {"1m2.5s", milliseconds(62500)}, {"644ms", milliseconds(644)},
                        {"2h1m", milliseconds(7260000)}, {"59.977s", milliseconds(59977)}, {"", std::nullopt},
                        {"7.2.5s", std::nullopt}, {"soon", std::nullopt}, {"5", std::nullopt}};
  for (const Wait& w : waits) {
    SCOPED_TRACE(w.text);
    EXPECT_EQ(parseMessageDuration(w.text), w.want);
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
