// Ctrl-C during a run: SIGINT while a question waits lets the run go on to the
// configuration request, which then fails at once; SIGINT while that request
// is in flight aborts it.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/e2e/harness.h"
#include "support/e2e/screens.h"

namespace kelvora::e2e {
namespace {

const std::string interruptMessage = "\nReceived interrupt signal. Shutting down gracefully...\n";

using Interrupt = EndToEnd;

TEST_F(Interrupt, WhileAQuestionWaitsTheRunGoesOnUntilTheConfigurationRequest) {
  StartService("good");
  auto session = Start(Session::Mode::Pipes);
  ASSERT_TRUE(session->WaitFor("Select power profile (a/b/c/d) [a]: ")) << session->Output();
  session->Signal(SIGINT);
  ASSERT_TRUE(session->WaitFor(interruptMessage)) << session->Output();
  // The question still waits, and takes its answer.
  session->Write(Answers{}.Text());
  session->CloseInput();
  RunResult r = Finish(*session);

  EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
  // The run waits at a prompt: a second interrupt would end it at once.
  EXPECT_NE(r.out.find("Select power profile (a/b/c/d) [a]: " + interruptMessage +
                       "Press Ctrl-C again to quit now.\n\n2. Primary Use Case\n"),
            std::string::npos)
      << r.out;
  // The connection test ignores the interrupt; the configuration request does
  // not even start.
  EXPECT_NE(r.out.find("\u2713 AI service configured successfully!\n"), std::string::npos);
  auto requests = service_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].Body.find("'status': 'OK'"), std::string::npos);
  std::string error = FailureText(r.out);
  const std::string chain = "failed to generate TLP configuration: AI request failed: request failed: ";
  EXPECT_TRUE(error.starts_with(chain) && error.size() > chain.size()) << error;
  EXPECT_EQ(r.out.find("GENERATED TLP CONFIGURATION"), std::string::npos);
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
  EXPECT_EQ(machine_->Calls(), (std::vector<std::string>{"tlp --version", "systemctl is-active tlp"}));
}

TEST_F(Interrupt, WhileTheConfigurationRequestIsInFlightTheRequestIsAborted) {
  StartService("stall-config");
  auto session = Start(Session::Mode::Pipes, Answers{}.Text(), true);
  ASSERT_TRUE(session->WaitFor("msg=\"Generating TLP configuration using AI\"")) << session->Output();
  ASSERT_TRUE(WaitUntil([&] { return service_->Requests().size() == 2; }, milliseconds(10000)));
  session->Signal(SIGINT);
  // Well inside the exchange's 30-second limit: the request was aborted, not
  // timed out.
  RunResult r = Finish(*session, milliseconds(10000));

  EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
  EXPECT_NE(r.out.find(interruptMessage), std::string::npos) << r.out;
  std::string error = FailureText(r.out);
  const std::string chain = "failed to generate TLP configuration: AI request failed: request failed: ";
  EXPECT_TRUE(error.starts_with(chain) && error.size() > chain.size()) << error;
  EXPECT_TRUE(LogLines(r.out, LogsIn::ScreenOutput).back().starts_with("level=ERROR msg=\"Application failed\""));
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
  EXPECT_EQ(TLPEntries(), std::vector<std::string>{"tlp.conf"});
}

}  // namespace
}  // namespace kelvora::e2e
