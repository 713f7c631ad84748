// Whole runs against a service that breaks the exchange: a reply cut off half
// way, a corrupt gzip body, an endless body, endless redirects, a redirect to
// another host, a configuration request that is never answered, and slow
// answers that ask for a retry until the exchange's one time limit is up. The
// exchange's own handling of each is in tests/ai; these show what the user
// gets: one clear error, exit status 1, the TLP file untouched, and no
// credential sent where it does not belong.
#include <gtest/gtest.h>

#include <filesystem>

#include "ai/client.h"
#include "support/e2e/harness.h"
#include "support/e2e/screens.h"

namespace kelvora::e2e {
namespace {

const std::vector<std::string> probes = {"tlp --version", "systemctl is-active tlp"};

class ServiceFault : public EndToEnd {
 protected:
  void StartFaultService(const std::string& scenario) {
    service_.reset();
    ServiceOptions launch;
    launch.scenario = scenario;
    service_ = std::make_unique<Service>(*sandbox_, *machine_, launch);
    ASSERT_TRUE(service_->Ready()) << "the fault service did not come up:\n" << service_->Log();
  }

  void ExpectNothingTouched(const RunResult& r) {
    EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(
        LogLines(r.out, LogsIn::ScreenOutput).back().starts_with("level=ERROR msg=\"Application failed\" error="))
        << r.out;
    EXPECT_EQ(r.out.find("GENERATED TLP CONFIGURATION"), std::string::npos);
    EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
    EXPECT_EQ(TLPEntries(), std::vector<std::string>{"tlp.conf"});
    EXPECT_EQ(machine_->Calls(), probes);
  }
};

TEST_F(ServiceFault, BrokenRepliesEndTheRunWithOneClearError) {
  struct Case {
    std::string scenario;
    std::string error;
    size_t requests;
  };
  const std::string configuration = "failed to generate TLP configuration: AI request failed: ";
  const std::vector<Case> cases = {
      {"drop-mid-body", configuration + "failed to read response: unexpected EOF", 2},
      {"corrupt-gzip", configuration + "failed to read response: gzip: incorrect header check", 2},
      {"endless-body", configuration + "failed to read response: response body exceeds 8 MiB", 2},
      // The connection test itself is sent round: the first request and ten
      // redirects, then the run stops.
      {"redirect-loop",
       "failed to configure AI client: failed to validate AI connection: connection test failed: request failed: "
       "Post \"https://api.groq.com/hop/10\": stopped after 10 redirects",
       11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    machine_->ClearCalls();
    StartFaultService(c.scenario);
    RunResult r = Run(Answers{});
    EXPECT_EQ(FailureText(r.out), c.error);
    ExpectNothingTouched(r);
    EXPECT_EQ(service_->Requests().size(), c.requests);
  }
}

// The service moves every request to another host with a 307, which keeps the
// method and the body: the run goes on with that host, which never sees the
// key, neither in a header nor anywhere else in the request.
TEST_F(ServiceFault, RedirectToAnotherHostCarriesNoCredentials) {
  struct Case {
    std::string name;
    std::string choice;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"chat-completions", "1", "api.groq.com"},
      {"generateContent", "3", "generativelanguage.googleapis.com"},
  };
  StartFaultService("redirect-elsewhere");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->ClearRecord();
    // From the fixture's file each time, so that each run has something to
    // change.
    ASSERT_TRUE(sandbox_->WriteFile("/etc/tlp.conf", InitialTLPConf));
    Answers answers;
    answers.provider = c.choice;
    answers.key = "kelvora-redirected-key-" + c.choice + "-5f3a9c";
    RunResult r = Run(answers);
    ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with(SuccessEndingOf(r.out, GoodConfiguration().settings.size()))) << r.out;

    std::vector<RecordedRequest> first, elsewhere;
    for (const RecordedRequest& q : service_->Requests()) {
      (q.Headers.count("host") && q.Headers.at("host") == "llm.internal.test:8443" ? elsewhere : first).push_back(q);
    }
    // The connection test and the configuration request, each sent on once.
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(elsewhere.size(), 2u);
    for (const RecordedRequest& q : first) {
      EXPECT_EQ(q.Headers.at("host"), c.host);
      const std::string credential = c.choice == "3" ? q.Headers.at("x-goog-api-key") : q.Headers.at("authorization");
      EXPECT_NE(credential.find(answers.key), std::string::npos);
    }
    for (const RecordedRequest& q : elsewhere) {
      EXPECT_EQ(q.Method, "POST");
      EXPECT_EQ(q.Path, first.front().Path);
      EXPECT_FALSE(q.Body.empty());
      EXPECT_FALSE(q.Headers.contains("authorization"));
      EXPECT_FALSE(q.Headers.contains("x-goog-api-key"));
      EXPECT_EQ(q.Path.find(answers.key), std::string::npos);
      EXPECT_EQ(q.Body.find(answers.key), std::string::npos);
      for (const auto& [name, value] : q.Headers) {
        EXPECT_EQ(value.find(answers.key), std::string::npos) << name;
      }
    }
    EXPECT_EQ(r.out.find(answers.key), std::string::npos);
  }
}

// The tests of the exchange's time limits (LimitRun).
class ServiceFaultLimit : public ServiceFault, public ::testing::WithParamInterface<LimitRun> {};
INSTANTIATE_TEST_SUITE_P(ShortLimit, ServiceFaultLimit, ::testing::Values(LimitRun::Short));
INSTANTIATE_TEST_SUITE_P(RealLimit, ServiceFaultLimit, ::testing::Values(LimitRun::Real));

// A configuration request that gets no answer at all ends at the exchange's
// limit (60 s), not sooner and not never.
TEST_P(ServiceFaultLimit, StalledConfigurationRequestEndsAtTheTimeLimit) {
  const milliseconds limit = LimitFor(GetParam(), ai::ConfigurationTimeLimit, milliseconds(3000));
  StartService("stall-config");
  auto session = Start(Session::Mode::Pipes, Answers{}.Text(), true);
  ASSERT_TRUE(session->WaitFor("msg=\"Generating TLP configuration using AI\"")) << session->Output();
  auto asked = Clock::now();
  RunResult r = Finish(*session, limit + milliseconds(30000));
  auto waited = std::chrono::duration_cast<milliseconds>(r.exit.at - asked);

  EXPECT_EQ(FailureText(r.out),
            "failed to generate TLP configuration: AI request failed: request failed: Post "
            "\"https://api.groq.com/openai/v1/chat/completions\": context deadline exceeded (Client.Timeout exceeded "
            "while awaiting headers)");
  EXPECT_GE(waited, limit - milliseconds(1000)) << "the limit came early";
  ExpectNothingTouched(r);
  EXPECT_EQ(service_->Requests().size(), 2u);
}

// Three slow 503s: each attempt, and the waits between them (1 s, then 2 s),
// count against the one time limit of the exchange, so the third attempt is
// cut when it is up: for the connection test (30 s; its answers after 12 s:
// 12 + 1 + 12 + 2 s, then the third until 30 s) and for the configuration
// request (60 s; answers after 25 s). Each attempt on its own would have
// ended within its own limit. Against the real limits, the connection test
// alone.
TEST_P(ServiceFaultLimit, SlowRetriedAnswersEndWithinTheTimeLimit) {
  struct Case {
    std::string scenario;  // completed with the answers' delay
    std::string waitFor;   // the line after which the exchange starts
    std::string error;
    milliseconds limit;
    milliseconds answer;  // two answers and both waits end before the limit, three do not
    size_t requests;
  };
  const bool real = GetParam() == LimitRun::Real;
  const std::string timedOut = "request failed: Post \"https://api.groq.com/openai/v1/chat/completions\": context "
                               "deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  const Case cases[] = {
      {"slow-503-", "Enter your API key for groq: ",
       "failed to configure AI client: failed to validate AI connection: connection test failed: " + timedOut,
       LimitFor(GetParam(), ai::ConnectionTestTimeLimit, milliseconds(9500)), milliseconds(real ? 12000 : 2500), 3},
      {"slow-503-config-", "msg=\"Generating TLP configuration using AI\"",
       "failed to generate TLP configuration: AI request failed: " + timedOut,
       LimitFor(GetParam(), ai::ConfigurationTimeLimit, milliseconds(9500)), milliseconds(real ? 25000 : 2500), 4},
  };
  for (const Case& c : cases) {
    // The configuration request's real limit is waited out once, by the
    // stalled request above.
    if (real && c.limit == ai::ConfigurationTimeLimit.Get()) continue;
    SCOPED_TRACE(c.scenario);
    machine_->ClearCalls();
    StartService(c.scenario + std::to_string(c.answer.count()));
    auto session = Start(Session::Mode::Pipes, Answers{}.Text(), true);
    ASSERT_TRUE(session->WaitFor(c.waitFor)) << session->Output();
    auto started = Clock::now();
    RunResult r = Finish(*session, c.limit + milliseconds(60000));
    auto took = std::chrono::duration_cast<milliseconds>(r.exit.at - started);

    // The limit's error, not the third 503: the deadline cut the third
    // attempt. The run ends soon after it: generous, and below the 39 s and
    // 78 s (10.5 s with the short limits) the attempts would take with a
    // limit of their own each.
    EXPECT_EQ(FailureText(r.out), c.error);
    EXPECT_LT(took, c.limit + milliseconds(real ? 5000 : 1000));
    EXPECT_GE(took, c.limit - milliseconds(1000)) << "the limit came early";
    ExpectNothingTouched(r);
    EXPECT_EQ(service_->Requests().size(), c.requests);
    for (const std::string wait : {"wait=1s attempt=2", "wait=2s attempt=3"})
      EXPECT_NE(r.out.find("level=WARN msg=\"Retrying AI request\" component=ai status=503 " + wait), std::string::npos)
          << r.out;
  }
}

}  // namespace
}  // namespace kelvora::e2e
