// Whole runs against the services as they answer today: models they no
// longer serve, rate limits and busy models, errors inside 200 bodies and
// daily quotas in the service's own words, waits asked for in the body,
// answers cut at the token limit while the model thinks (with or without
// text), replies in several parts, Groq's refused JSON, a refused thinking
// level, settings written as numbers, a reasoning member, redirects that would
// downgrade to plain http or are relative with a long body, replies nested
// millions of levels deep, a key too short to mask, and the status line of a
// terminal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/ai_service/stand_in_service.h"
#include "support/e2e/harness.h"
#include "support/e2e/screens.h"

namespace kelvora::e2e {
namespace {

// The configuration of a reply text in the answer format, TLP_ENABLE added as
// the run adds it.
Expected ExpectedFrom(const std::string& text) {
  const nlohmann::json j = nlohmann::json::parse(text.substr(text.find('{'), text.rfind('}') - text.find('{') + 1));
  const nlohmann::json none = nlohmann::json::object();
  Expected e;
  e.description = j.value("description", "");
  for (const auto& [k, v] : j.at("settings").items()) e.settings[k] = v.get<std::string>();
  const nlohmann::json& rationale = j.contains("rationale") ? j.at("rationale") : none;
  for (const auto& [k, v] : rationale.items()) e.rationale[k] = v.get<std::string>();
  if (j.contains("warnings"))
    for (const auto& w : j.at("warnings")) e.warnings.push_back(w.get<std::string>());
  e.settings.try_emplace("TLP_ENABLE", "1");
  return e;
}

class Services : public EndToEnd {
 protected:
  // A fresh TLP file and no backups, so that runs in a loop start alike.
  void Reset(const std::string& scenario) {
    ASSERT_TRUE(sandbox_->WriteFile("/etc/tlp.conf", InitialTLPConf));
    for (const auto& name : TLPEntries()) {
      if (name != "tlp.conf") sandbox_->RemoveFile("/etc/" + name);
    }
    machine_->ClearCalls();
    StartService(scenario);
  }

  // The run applied `e`: on the review screen, in the file, with TLP told.
  void ExpectApplied(const RunResult& r, const Expected& e) { ExpectAppliedTo(r, e, EtcFile("tlp.conf")); }

  void ExpectFailedUntouched(const RunResult& r) {
    EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
    EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
    EXPECT_EQ(TLPEntries(), std::vector<std::string>{"tlp.conf"});
  }
};

struct Choice {
  std::string name;
  std::string choice;
  std::vector<std::string> questions;
};
const std::vector<Choice> builtIn = {{"Groq", "1", {}}, {"OpenRouter", "2", {""}}, {"Gemini", "3", {}}};

Answers answersFor(const Choice& c) {
  Answers a;
  a.provider = c.choice;
  a.providerQuestions = c.questions;
  return a;
}

// The stand-in answers as each real service does for a model it no longer
// serves: the run's built-in models are served, OpenRouter's former default
// is not.
TEST_F(Services, RetiredModelsAnswer404) {
  Reset("good");
  Answers retired;
  retired.provider = "2";
  retired.providerQuestions = {"meta-llama/llama-3.1-8b-instruct:free"};
  RunResult r = Run(retired);
  ExpectFailedUntouched(r);
  EXPECT_EQ(FailureText(r.out),
            "failed to configure AI client: failed to validate AI connection: connection test failed: the service has "
            "no model meta-llama/llama-3.1-8b-instruct:free; pick another with --model: API request "
            "failed with status 404: {\"error\":{\"code\":404,\"message\":\"No endpoints found for "
            "meta-llama/llama-3.1-8b-instruct:free.\"}}");

  // A reply with a reasoning member beside the content, for every built-in
  // choice (Gemini's has none).
  for (const Choice& c : builtIn) {
    SCOPED_TRACE(c.name);
    Reset("reasoning");
    ExpectApplied(Run(answersFor(c)), GoodConfiguration());
  }
}

// 429 with Retry-After: 1, then 503 without one: two WARN lines, the waits
// they name, and the third attempt answers, all over one connection.
TEST_F(Services, RateLimitedRunSucceedsOnOneConnection) {
  for (const Choice& c : {builtIn[0], builtIn[2]}) {
    SCOPED_TRACE(c.name);
    Reset("rate-limited");
    RunResult r = Run(answersFor(c));
    ExpectApplied(r, GoodConfiguration());
    EXPECT_EQ(WarnLines(r.out), (std::vector<std::string>{
                                    "level=WARN msg=\"Retrying AI request\" component=ai status=429 wait=1s attempt=2",
                                    "level=WARN msg=\"Retrying AI request\" component=ai status=503 wait=2s attempt=3",
                                }));
    auto requests = service_->Requests();
    ASSERT_EQ(requests.size(), 4u);  // the test, and three configuration requests
    // The same configuration request each time.
    EXPECT_EQ(requests[2].Body, requests[1].Body);
    EXPECT_EQ(requests[3].Body, requests[1].Body);
    EXPECT_EQ(service_->Connections(), 1);
  }
}

// An hour asked for is not waited for: the run ends with the service's answer.
TEST_F(Services, LongRetryAfterEndsTheRun) {
  Reset("rate-limited-long");
  auto started = Clock::now();
  RunResult r = Run(Answers{});
  ExpectFailedUntouched(r);
  EXPECT_LT(r.exit.at - started, std::chrono::seconds(10));
  const std::string failure = FailureText(r.out);
  EXPECT_TRUE(failure.starts_with("failed to generate TLP configuration: AI request failed: API request failed with "
                                  "status 429: {\"error\":{\"code\":\"rate_limit_exceeded\",\"message\":\"Rate limit "
                                  "reached for model `openai/gpt-oss-20b`"))
      << failure;
  EXPECT_EQ(WarnLines(r.out), std::vector<std::string>{});
  EXPECT_EQ(service_->Requests().size(), 2u);
}

// The model spent the token budget thinking, with no text, an empty one or
// half an answer: the rules make the configuration, its first warning says
// why, and the run ends successfully after approval.
TEST_F(Services, ReplyCutAtTheTokenLimitTakesTheFallback) {
  for (const std::string scenario : {"cut-reply", "cut-partial"}) {
    for (const auto& [c, reason] : {std::pair{builtIn[0], "length"}, std::pair{builtIn[2], "MAX_TOKENS"}}) {
      SCOPED_TRACE(scenario + " " + c.name);
      Reset(scenario);
      RunResult r = Run(answersFor(c));
      ExpectApplied(r, DefaultFallback("it was cut at the service's token limit (finish reason " +
                                       std::string(reason) + ")"));
      EXPECT_EQ(WarnLines(r.out),
                std::vector<std::string>{"level=WARN msg=\"The service's answer was cut at its token limit\" "
                                         "component=ai finish_reason=" + std::string(reason) + " max_tokens=4096"});
      EXPECT_NE(r.out.find("level=INFO msg=\"Generating fallback TLP configuration\" component=ai\n"),
                std::string::npos);
    }
  }
}

// OpenRouter's model fails after the request was taken: an error inside a 200
// body (code 502), then a choice that ended with an error (code 503). Each is
// retried like its code, and the third answer is used.
TEST_F(Services, ErrorsInsideA200BodyAreRetriedLikeTheirCode) {
  Reset("error-in-200");
  RunResult r = Run(answersFor(builtIn[1]));
  ExpectApplied(r, GoodConfiguration());
  EXPECT_EQ(WarnLines(r.out), (std::vector<std::string>{
                                  "level=WARN msg=\"Retrying AI request\" component=ai status=502 wait=1s attempt=2",
                                  "level=WARN msg=\"Retrying AI request\" component=ai status=503 wait=2s attempt=3",
                              }));
  EXPECT_EQ(service_->Requests().size(), 4u);
}

// A used-up daily quota ends the run at once, in the service's words, with
// no retry: Gemini's QuotaFailure (whose retryDelay of 36 s would fit in the
// time limit) and OpenRouter's free-models-per-day inside a 200 body.
TEST_F(Services, ADailyQuotaIsNotAskedAgain) {
  const std::string failed = "failed to generate TLP configuration: AI request failed: the free daily quota is used "
                             "up: API request failed with status 429: ";
  struct Case {
    Choice choice;
    std::string error;  // whole, or its start for Gemini's long body
  };
  const Case cases[] = {
      {builtIn[1], failed + "Rate limit exceeded: free-models-per-day. Add 10 credits to unlock 1000 free model "
                            "requests per day"},
      {builtIn[2],
       failed + "{\"error\":{\"code\":429,\"details\":[{\"@type\":\"type.googleapis.com/google.rpc.QuotaFailure\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice.name);
    Reset("daily-quota");
    RunResult r = Run(answersFor(c.choice));
    ExpectFailedUntouched(r);
    EXPECT_TRUE(FailureText(r.out).starts_with(c.error)) << FailureText(r.out);
    EXPECT_EQ(WarnLines(r.out), std::vector<std::string>{});
    EXPECT_EQ(service_->Requests().size(), 2u);
  }
}

// Gemini names the wait in its body (RetryInfo); Groq in Retry-After. Either
// is waited for before the one retry.
TEST_F(Services, AWaitAskedForIsWaited) {
  for (const Choice& c : {builtIn[0], builtIn[2]}) {
    SCOPED_TRACE(c.name);
    Reset("retry-delay");
    RunResult r = Run(answersFor(c));
    ExpectApplied(r, GoodConfiguration());
    EXPECT_EQ(WarnLines(r.out),
              std::vector<std::string>{
                  "level=WARN msg=\"Retrying AI request\" component=ai status=429 wait=2s attempt=2"});
    EXPECT_EQ(service_->Requests().size(), 3u);
  }
}

// Groq refuses the model's text in JSON mode; the text is read all the same
// and holds the configuration.
TEST_F(Services, RefusedJSONIsReadAsTheReply) {
  Reset("json-validate-failed");
  RunResult r = Run(Answers{});
  ExpectApplied(r, GoodConfiguration());
  EXPECT_EQ(WarnLines(r.out),
            std::vector<std::string>{"level=WARN msg=\"The service refused the model's reply as JSON; reading it all "
                                     "the same\" component=ai status=400"});
}

// A Gemini reply in parts (a thought, then the answer in two pieces) is read
// whole, the thought left out.
TEST_F(Services, GeminiPartsAreJoined) {
  Reset("split-parts");
  ExpectApplied(Run(answersFor(builtIn[2])), GoodConfiguration());
}

// The model behind the alias takes no thinking level: the connection test is
// sent again without thinkingConfig, and the configuration request goes
// without it from the start.
TEST_F(Services, RefusedThinkingLevelIsLeftOut) {
  Reset("thinking-refused");
  RunResult r = Run(answersFor(builtIn[2]));
  ExpectApplied(r, GoodConfiguration());
  EXPECT_EQ(WarnLines(r.out), std::vector<std::string>{"level=WARN msg=\"Retrying AI request without thinkingConfig\" "
                                                       "component=ai status=400 field=thinkingConfig attempt=2"});
  auto requests = service_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].Body.find(",\"thinkingConfig\":{\"thinkingLevel\":\"low\"}}}"), std::string::npos);
  for (std::size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(requests[i].Body.ends_with("\"generationConfig\":{\"maxOutputTokens\":" +
                                           std::string(i == 1 ? "1024" : "4096") +
                                           ",\"responseMimeType\":\"application/json\"}}"))
        << requests[i].Body;
  }
  EXPECT_TRUE(requests[1].IsConnectionTest());
  EXPECT_FALSE(requests[2].IsConnectionTest());
}

// Settings written as JSON numbers and booleans reach the file as the text
// TLP reads; a null setting is left out.
TEST_F(Services, NumbersAndBooleansAreReadAsText) {
  Reset("typed-values");
  RunResult r = Run(Answers{});
  Expected e;
  e.description = "Settings written as JSON numbers and booleans";
  e.settings = {{"TLP_ENABLE", "1"},
                {"USB_AUTOSUSPEND", "1"},
                {"RESTORE_DEVICE_STATE_ON_STARTUP", "0"},
                {"DISK_IDLE_SECS_ON_BAT", "2"},
                {"MAX_LOST_WORK_SECS_ON_BAT", "60"},
                {"CPU_SCALING_GOVERNOR_ON_AC", "performance"},
                {"CPU_SCALING_GOVERNOR_ON_BAT", "powersave"}};
  e.rationale = {{"USB_AUTOSUSPEND", "Suspend idle USB devices"}};
  ExpectApplied(r, e);
}

// --model reaches the request: in Gemini's path, in Groq's body, and in the
// log line that names the provider.
TEST_F(Services, ModelOptionReachesTheRequest) {
  struct Case {
    Choice choice;
    std::string model;
    std::string path;
    std::string provider;
  };
  const Case cases[] = {
      {builtIn[2], "gemini-flash-lite-latest", "/v1beta/models/gemini-flash-lite-latest:generateContent", "gemini"},
      {builtIn[0], "openai/gpt-oss-120b", "/openai/v1/chat/completions", "groq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice.name);
    Reset("good");
    Session session(*sandbox_, {programs_.kelvora, "--model", c.model}, Session::Mode::Pipes,
                    answersFor(c.choice).Text(), true);
    RunResult r = Finish(session);
    ExpectApplied(r, GoodConfiguration());
    EXPECT_NE(r.out.find("level=INFO msg=\"Generating TLP configuration using AI\" component=ai provider=" +
                         c.provider + " model=" + c.model + "\n"),
              std::string::npos)
        << r.out;
    auto requests = service_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const RecordedRequest& q : requests) {
      EXPECT_EQ(q.Path, c.path);
      if (c.provider == "groq") {
        EXPECT_NE(q.Body.find(",\"model\":\"" + c.model + "\","), std::string::npos) << q.Body;
      }
    }
  }
}

// The service sends the connection test on to plain http: refused, and the
// plain address never hears of it.
TEST_F(Services, RedirectToPlainHTTPIsRefused) {
  Reset("downgrade");
  ServiceOptions plainOptions;
  plainOptions.scenario = "good";
  plainOptions.listen = {"127.0.0.1:8080"};
  plainOptions.name = "plain";
  plainOptions.tls = false;
  Service plain(*sandbox_, *machine_, plainOptions);
  ASSERT_TRUE(plain.Ready()) << plain.Log();

  RunResult r = Run(Answers{});
  ExpectFailedUntouched(r);
  EXPECT_EQ(FailureText(r.out),
            "failed to configure AI client: failed to validate AI connection: connection test failed: request failed: "
            "Post \"http://api.groq.com:8080/openai/v1/chat/completions\": refusing to follow a redirect from https "
            "to plain http");
  EXPECT_EQ(service_->Requests().size(), 1u);
  EXPECT_TRUE(plain.Requests().empty());
}

// A relative Location after a body of several KiB is followed where RFC 3986
// says it leads.
TEST_F(Services, RelativeRedirectWithALongBodyIsFollowed) {
  Reset("relative-redirect");
  ExpectApplied(Run(Answers{}), GoodConfiguration());
  std::vector<std::string> paths;
  for (const RecordedRequest& q : service_->Requests()) paths.push_back(q.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/openai/v1/chat/completions", "/openai/v1/chat/moved",
                                             "/openai/v1/chat/completions", "/openai/v1/chat/moved"}));
}

// A configuration reply of 8 MiB whose ignored member nests arrays millions of
// levels deep, or holds millions of empty objects, is read like any other.
TEST_F(Services, DeeplyNestedRepliesAreRead) {
  for (const std::string scenario : {"nested-body", "empty-objects"}) {
    SCOPED_TRACE(scenario);
    Reset(scenario);
    ExpectApplied(Run(Answers{}), GoodConfiguration());
  }
}

// With the key "x" nothing is masked: "xhci_hcd" and "Relax" reach the file
// as the service sent them.
TEST_F(Services, AShortKeyWritesTheSettingsAsSent) {
  Reset("x-values");
  Answers answers;
  answers.key = "x";
  RunResult r = Run(answers);
  const Expected sent = ExpectedFrom(testing::XValuesConfigurationText());
  ASSERT_EQ(sent.settings.at("RUNTIME_PM_DRIVER_DENYLIST"), "xhci_hcd");
  ExpectApplied(r, sent);
  EXPECT_EQ(r.out.find("[redacted]"), std::string::npos);
  EXPECT_EQ(service_->Requests().at(0).Header("authorization"), "Bearer x");
}

// On a terminal a line shows what is being waited for, and is gone before the
// next output; over a pipe the output is the same as without it.
TEST_F(Services, WaitingIsShownOnATerminalOnly) {
  Reset("slow");
  auto session = Start(Session::Mode::Terminal);
  session->Write("\n\n\n\n\ny\n1\n");
  ASSERT_TRUE(session->WaitFor("Enter your API key for groq: ")) << session->Output();
  ASSERT_TRUE(WaitUntil([&] { return !session->TerminalEchoes(); }, milliseconds(10000))) << "echo never went off";
  session->Write("gsk-typed-on-a-terminal-1234\n");
  ASSERT_TRUE(session->WaitFor("Do you want to apply this configuration? (y/N): ")) << session->Output();
  session->Write("y\n");
  RunResult r = Finish(*session);
  EXPECT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;

  const std::string erase = "\r\x1b[K";
  // The configuration request's with the longest it may take.
  EXPECT_NE(r.out.find("\rAsking the AI service (groq) to confirm the connection... 0."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\rAsking the AI service (groq) for TLP settings (up to 60s)... 0."), std::string::npos)
      << r.out;
  // Erased right before what comes next.
  EXPECT_NE(r.out.find(erase + "\u2713 AI service configured successfully!\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(erase + "time="), std::string::npos) << r.out;

  Reset("slow");
  RunResult piped = Run(Answers{});
  ExpectApplied(piped, GoodConfiguration());
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.find("Asking the AI service"), std::string::npos) << piped.out;
}

}  // namespace
}  // namespace kelvora::e2e
