// Ctrl-C during a run: a question that waits goes on waiting, and when it
// returns the run asks nothing more, sends nothing and changes nothing; a
// request in flight is aborted. The run ends with the signal's status.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/e2e/harness.h"
#include "support/e2e/screens.h"

namespace kelvora::e2e {
namespace {

const std::string interruptMessage = "\nReceived interrupt signal. Shutting down gracefully...\n";

using Interrupt = EndToEnd;

TEST_F(Interrupt, AtTheFirstQuestionTheRunEndsAtOnce) {
  StartService("good");
  auto session = Start(Session::Mode::Pipes);
  ASSERT_TRUE(session->WaitFor("Select power profile (a/b/c/d) [a]: ")) << session->Output();
  session->Signal(SIGINT);
  // It ends without waiting for an answer.
  RunResult r = Finish(*session, milliseconds(10000));

  EXPECT_TRUE(r.exit.exited && r.exit.code == 130) << r.exit.Describe() << "\n" << r.out;
  // Nothing after the message but the run's last line.
  const std::string prompt = "Select power profile (a/b/c/d) [a]: " + interruptMessage;
  const std::size_t at = r.out.find(prompt);
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string after = r.out.substr(at + prompt.size());
  EXPECT_EQ(after.find('\n'), after.size() - 1) << after;
  EXPECT_TRUE(service_->Requests().empty());
  EXPECT_EQ(FailureText(r.out), "interrupted by SIGINT");
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
  EXPECT_EQ(machine_->Calls(), (std::vector<std::string>{"tlp --version", "systemctl is-active tlp"}));
}

// Ctrl-C at the approval question, then "y": nothing is backed up, written or
// started.
TEST_F(Interrupt, AtTheApprovalQuestionNothingIsWrittenOrStarted) {
  StartService("good");
  Answers answers;
  const std::string text = answers.Text();
  auto session = Start(Session::Mode::Pipes, text.substr(0, text.size() - answers.review.size() - 1));
  ASSERT_TRUE(session->WaitFor("Do you want to apply this configuration? (y/N): ")) << session->Output();
  machine_->ClearCalls();
  session->Signal(SIGINT);
  ASSERT_TRUE(session->WaitFor(interruptMessage)) << session->Output();
  session->Write("y\n");
  session->CloseInput();
  RunResult r = Finish(*session);

  EXPECT_TRUE(r.exit.exited && r.exit.code == 130) << r.exit.Describe() << "\n" << r.out;
  EXPECT_EQ(FailureText(r.out), "interrupted by SIGINT");
  EXPECT_EQ(r.out.find(SuccessLines), std::string::npos) << r.out;
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
  EXPECT_EQ(TLPEntries(), std::vector<std::string>{"tlp.conf"});
  EXPECT_TRUE(machine_->Calls().empty());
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

  EXPECT_TRUE(r.exit.exited && r.exit.code == 130) << r.exit.Describe() << "\n" << r.out;
  EXPECT_NE(r.out.find(interruptMessage), std::string::npos) << r.out;
  EXPECT_EQ(FailureText(r.out), "interrupted by SIGINT");
  EXPECT_TRUE(LogLines(r.out, LogsIn::ScreenOutput).back().starts_with("level=ERROR msg=\"Application failed\""));
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
  EXPECT_EQ(TLPEntries(), std::vector<std::string>{"tlp.conf"});
}

// The connection test changes nothing: an interrupt ends the run at once, and
// the service is never said to be configured.
TEST_F(Interrupt, DuringTheConnectionTestTheRunEndsAtOnce) {
  StartService("slow");
  auto session = Start(Session::Mode::Pipes, Answers{}.Text(), true);
  ASSERT_TRUE(WaitUntil([&] { return service_->Requests().size() == 1; }, milliseconds(10000))) << session->Output();
  session->Signal(SIGTERM);
  RunResult r = Finish(*session, milliseconds(10000));

  EXPECT_TRUE(r.exit.exited && r.exit.code == 143) << r.exit.Describe() << "\n" << r.out;
  EXPECT_EQ(FailureText(r.out), "interrupted by SIGTERM");
  EXPECT_EQ(r.out.find("AI service configured"), std::string::npos) << r.out;
  EXPECT_EQ(service_->Requests().size(), 1u);
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
}

}  // namespace
}  // namespace kelvora::e2e
