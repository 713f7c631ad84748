// Whole runs against the services as they answer today: models they no
// longer serve, rate limits and busy models, answers cut at the token limit
// while the model thinks, a reasoning member, redirects that would downgrade
// to plain http or are relative with a long body, replies nested millions of
// levels deep, a key too short to mask, and the status line of a terminal.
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
  void ExpectApplied(const RunResult& r, const Expected& e) {
    EXPECT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
    EXPECT_EQ(r.err, "");
    ExpectReviewScreen(r.out, e);
    auto written = EtcFile("tlp.conf");
    ASSERT_TRUE(written);
    ExpectWrittenFile(*written, e);
    EXPECT_TRUE(r.out.ends_with(SuccessEndingOf(r.out, e.settings.size()))) << r.out;
  }

  void ExpectFailedUntouched(const RunResult& r) {
    EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
    EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
    EXPECT_EQ(TLPEntries(), std::vector<std::string>{"tlp.conf"});
  }

  static std::vector<std::string> WarnLines(const std::string& out) {
    std::vector<std::string> warns;
    for (const auto& line : LogLines(out, LogsIn::ScreenOutput))
      if (line.starts_with("level=WARN")) warns.push_back(line);
    return warns;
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
            "failed to configure AI client: failed to validate AI connection: connection test failed: API request "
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

// The model spent the token budget thinking: the rules make the
// configuration, and the run ends successfully after approval.
TEST_F(Services, ReplyCutAtTheTokenLimitTakesTheFallback) {
  for (const auto& [c, reason] : {std::pair{builtIn[0], "length"}, std::pair{builtIn[2], "MAX_TOKENS"}}) {
    SCOPED_TRACE(c.name);
    Reset("cut-reply");
    RunResult r = Run(answersFor(c));
    ExpectApplied(r, DefaultFallback("it was cut at the service's token limit (finish reason " + std::string(reason) +
                                     ")"));
    EXPECT_EQ(WarnLines(r.out),
              std::vector<std::string>{"level=WARN msg=\"The service's answer was cut at its token limit\" "
                                       "component=ai finish_reason=" + std::string(reason) + " max_tokens=8192"});
    EXPECT_NE(r.out.find("level=INFO msg=\"Generating fallback TLP configuration\" component=ai\n"), std::string::npos);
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
  EXPECT_NE(r.out.find("\rAsking the AI service (groq) to confirm the connection... 0."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\rAsking the AI service (groq) for TLP settings... 0."), std::string::npos) << r.out;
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
