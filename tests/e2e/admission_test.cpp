// Whole runs against services that admit requests as the real ones do: Groq's
// free plan counting the prompt and the answer budget against its tokens a
// minute, OpenRouter's credit check, members a model refuses, a retired model,
// and the local model servers (Ollama, llama-server, LM Studio, a slow model)
// reached as a custom endpoint on this machine's loopback, without a key.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ai/client.h"
#include "support/ai_service/admission.h"
#include "support/ai_service/stand_in_service.h"
#include "support/e2e/harness.h"
#include "support/e2e/screens.h"

namespace kelvora::e2e {
namespace {

using testing::PromptTokens;
using testing::RequestedTokens;

int64_t Budget(const RecordedRequest& q) { return RequestedTokens(q) - PromptTokens(q); }

class Admission : public EndToEnd {
 protected:
  RunResult RunWith(const std::vector<std::string>& options, const Answers& answers,
                    milliseconds timeout = milliseconds(60000)) {
    auto session = Start(Session::Mode::Pipes, answers.Text(), true, options);
    return Finish(*session, timeout);
  }

  void ExpectApplied(const RunResult& r) { ExpectAppliedTo(r, GoodConfiguration(), EtcFile("tlp.conf")); }

  void ExpectFailedUntouched(const RunResult& r) {
    EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
    EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
  }

  // The stand-in as a local model server: plain http on 127.0.0.1:11434.
  void StartLocal(const std::string& scenario) {
    service_.reset();
    ServiceOptions local;
    local.scenario = scenario;
    local.listen = {"127.0.0.1:11434"};
    local.name = "local";
    local.tls = false;
    service_ = std::make_unique<Service>(*sandbox_, *machine_, local);
    ASSERT_TRUE(service_->Ready()) << service_->Log();
  }

  static Answers Local(const std::string& endpoint, const std::string& key = "") {
    Answers a;
    a.provider = "4";
    a.providerQuestions = {endpoint, "qwen3:8b"};
    a.key = key;
    return a;
  }
};

// With the budgets of a run, Groq's free plan (8,000 tokens a minute, the
// prompt and the budget counted before the request runs) admits both
// requests: nothing is refused, and both fit in one minute together.
TEST_F(Admission, AFreePlanAdmitsARunWithTheDefaults) {
  StartService("tpm-8000");
  RunResult r = Run(Answers{});
  ExpectApplied(r);
  EXPECT_EQ(WarnLines(r.out), std::vector<std::string>{});
  auto requests = service_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Budget(requests[0]), 1024);
  EXPECT_EQ(Budget(requests[1]), 4096);
  EXPECT_LE(RequestedTokens(requests[0]) + RequestedTokens(requests[1]), 8000);
}

// A limit of 3,000 a minute: the configuration request is refused with 413,
// asked once more with a budget that fits, waits for the minute's allowance
// the 429 names, and the run is applied.
TEST_F(Admission, ASmallerLimitLowersTheBudgetOnce) {
  StartService("tpm-3000");
  RunResult r = Run(Answers{});
  ExpectApplied(r);
  auto requests = service_->Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(Budget(requests[1]), 4096);
  const int64_t fitting = 3000 - PromptTokens(requests[1]);
  for (std::size_t i = 2; i < requests.size(); ++i) EXPECT_EQ(Budget(requests[i]), fitting) << i;
  const auto warns = WarnLines(r.out);
  ASSERT_FALSE(warns.empty());
  EXPECT_EQ(warns[0], "level=WARN msg=\"Retrying AI request with a smaller answer budget\" component=ai status=413 "
                      "max_tokens=" + std::to_string(fitting) + " attempt=2");
}

// The old budget of 8192 would not fit at all: the error says which limit was
// met and what to do, when even a lowered budget cannot fit.
TEST_F(Admission, ABudgetThatCannotFitIsExplained) {
  StartService("tpm-1200");
  RunResult r = Run(Answers{});
  ExpectFailedUntouched(r);
  const std::string failure = FailureText(r.out);
  EXPECT_TRUE(failure.starts_with("failed to generate TLP configuration: AI request failed: the request is over the "
                                  "model's limit of 1200 tokens a minute (it asked for "))
      << failure;
  EXPECT_NE(failure.find("give a smaller budget with --max-tokens, or pick another model with --model or another "
                         "service: API request failed with status 413: "),
            std::string::npos)
      << failure;
}

// OpenRouter's credits pay for 2,650 tokens: the configuration request is
// asked once more with that budget.
TEST_F(Admission, CreditsPayForASmallerBudget) {
  StartService("credits-2650");
  Answers a;
  a.provider = "2";
  a.providerQuestions = {""};
  RunResult r = Run(a);
  ExpectApplied(r);
  auto requests = service_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Budget(requests[0]), 1024);
  EXPECT_EQ(Budget(requests[1]), 4096);
  EXPECT_EQ(Budget(requests[2]), 2650);
  EXPECT_EQ(WarnLines(r.out), std::vector<std::string>{"level=WARN msg=\"Retrying AI request with a smaller answer "
                                                       "budget\" component=ai status=402 max_tokens=2650 attempt=2"});
}

// Each member a model refuses is left out once, for the rest of the run: the
// connection test is asked again without it, and the configuration request
// never carries it. Groq's models other than gpt-oss never get a reasoning
// effort.
TEST_F(Admission, MembersAModelRefusesAreLeftOut) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string provider;
    std::vector<std::string> questions;
    std::vector<std::string> dropped;
  };
  const Case cases[] = {
      {"Gemma on Gemini", {"--model", "gemma-3-27b-it"}, "3", {}, {"responseMimeType", "thinkingConfig"}},
      {"an OpenRouter provider without reasoning", {}, "2",
       {std::string(testing::OpenRouterModelWithoutReasoning)}, {"reasoning"}},
      {"Groq's qwen", {"--model", "qwen/qwen3.8-27b"}, "1", {}, {}},
      {"a Groq model without reasoning", {"--model", "llama-3.1-8b-instant"}, "1", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sandbox_->WriteFile("/etc/tlp.conf", InitialTLPConf));
    StartService("good");
    Answers a;
    a.provider = c.provider;
    a.providerQuestions = c.questions;
    RunResult r = RunWith(c.options, a);
    ExpectApplied(r);
    std::vector<std::string> warned;
    for (const auto& line : WarnLines(r.out)) {
      auto at = line.find(" field=");
      ASSERT_NE(at, std::string::npos) << line;
      warned.push_back(line.substr(at + 7, line.find(' ', at + 7) - at - 7));
    }
    EXPECT_EQ(warned, c.dropped);
    auto requests = service_->Requests();
    ASSERT_EQ(requests.size(), 2 + c.dropped.size());
    const RecordedRequest& configuration = requests.back();
    EXPECT_FALSE(configuration.IsConnectionTest());
    for (const std::string& field : c.dropped)
      EXPECT_EQ(configuration.Body.find("\"" + field + "\""), std::string::npos) << configuration.Body;
    if (c.provider == "1") {
      for (const RecordedRequest& q : requests) EXPECT_EQ(q.Body.find("reasoning_effort"), std::string::npos);
    }
  }
}

// A model the service has retired is named, with what to do.
TEST_F(Admission, ARetiredModelIsNamed) {
  StartService("good");
  RunResult r = RunWith({"--model", "llama-3.3-70b-versatile"}, Answers{});
  ExpectFailedUntouched(r);
  EXPECT_EQ(FailureText(r.out),
            "failed to configure AI client: failed to validate AI connection: connection test failed: the service has "
            "no model llama-3.3-70b-versatile; pick another with --model: API request failed with status 404: " +
                testing::GroqModelNotFound("llama-3.3-70b-versatile").Body);
}

// The local servers as their own documentation gives their endpoints, with no
// key: Ollama's thinking model answering in "reasoning", llama-server's
// <think> block with braces before the JSON, LM Studio refusing JSON mode.
TEST_F(Admission, LocalModelServersWithoutAKey) {
  struct Case {
    const char* scenario;
    std::string endpoint;
    std::string key;
    std::vector<std::string> warns;
  };
  const Case cases[] = {
      {"ollama", "http://localhost:11434/v1", "",
       {"level=WARN msg=\"The model's content was empty; reading its answer from its reasoning\" component=ai "
        "field=reasoning"}},
      {"llama-server", "http://127.0.0.1:11434/v1/chat/completions", "local-key-0042",
       {"level=WARN msg=\"The model's content was empty; reading its answer from its reasoning\" component=ai "
        "field=reasoning_content"}},
      {"lm-studio", "http://localhost:11434/v1/", "",
       {"level=WARN msg=\"Retrying AI request without response_format\" component=ai status=400 field=response_format "
        "attempt=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    ASSERT_TRUE(sandbox_->WriteFile("/etc/tlp.conf", InitialTLPConf));
    StartLocal(c.scenario);
    RunResult r = Run(Local(c.endpoint, c.key));
    ExpectApplied(r);
    EXPECT_EQ(WarnLines(r.out), c.warns);
    const bool typedV1 = !c.endpoint.ends_with("/chat/completions");
    EXPECT_EQ(r.out.find("The endpoint ends in /v1: the requests go to http://") != std::string::npos, typedV1);
    EXPECT_EQ(r.out.find("No API key: the server is on this machine, and its requests carry none.\n") !=
                  std::string::npos,
              c.key.empty());
    auto requests = service_->Requests();
    ASSERT_FALSE(requests.empty());
    for (const RecordedRequest& q : requests) {
      EXPECT_EQ(q.Path, "/v1/chat/completions");
      EXPECT_EQ(q.Header("authorization"), c.key.empty() ? "" : "Bearer " + c.key);
      EXPECT_EQ(q.Headers.contains("authorization"), !c.key.empty());
    }
  }

  // Ollama's own API is not the chat-completions form: named, nothing asked.
  ASSERT_TRUE(sandbox_->WriteFile("/etc/tlp.conf", InitialTLPConf));
  StartLocal("ollama");
  RunResult r = Run(Local("http://localhost:11434/api/chat"));
  ExpectFailedUntouched(r);
  EXPECT_EQ(FailureText(r.out),
            "failed to configure AI client: the endpoint http://localhost:11434/api/chat is Ollama's own API, which "
            "Kelvora does not speak; use its chat-completions endpoint http://localhost:11434/v1/chat/completions");
  EXPECT_EQ(service_->Requests().size(), 0u);
}

// A model on a laptop's CPU answers after the configuration request's limit
// (60 s; here a short one), in 5 s: applied with --timeout 10.
TEST_F(Admission, ASlowLocalModelIsWaitedForWithTimeout) {
  LimitFor(LimitRun::Short, ai::ConfigurationTimeLimit, milliseconds(3000));
  StartLocal("local-slow-5000");
  RunResult r = RunWith({"--timeout", "10"}, Local("http://localhost:11434/v1"));
  ExpectApplied(r);
  EXPECT_GE(r.elapsed, milliseconds(5000));
}

// Without --timeout the configuration request ends at its limit, and the
// error says why a local model may need more and how to give it.
TEST_F(Admission, ASlowLocalModelNamesTimeout) {
  const milliseconds limit = LimitFor(LimitRun::Short, ai::ConfigurationTimeLimit, milliseconds(3000));
  StartLocal("local-slow-5000");
  RunResult r = RunWith({}, Local("http://localhost:11434/v1"));
  ExpectFailedUntouched(r);
  const std::string failure = FailureText(r.out);
  EXPECT_TRUE(failure.starts_with("failed to generate TLP configuration: AI request failed: no answer from the local "
                                  "model server within " +
                                  LimitText(limit) +
                                  "; a local model may still be loading, or need more time: give it longer with "
                                  "--timeout SECONDS: request failed: "))
      << failure;
}

}  // namespace
}  // namespace kelvora::e2e
