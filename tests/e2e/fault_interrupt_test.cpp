// An interrupt while the API key is typed on a terminal with echo off: Ctrl-C
// typed on the terminal, or SIGTERM sent to the program. The run ends at once
// with the signal's status (130 or 143), echo back on, and nothing sent; a
// key typed right behind the interrupt is never sent either.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/e2e/harness.h"
#include "support/e2e/screens.h"

namespace kelvora::e2e {
namespace {

const std::string interruptMessage = "\nReceived interrupt signal. Shutting down gracefully...\n";

using KeyPromptInterrupt = EndToEnd;

TEST_F(KeyPromptInterrupt, EchoComesBackAndNothingIsSent) {
  struct Case {
    std::string name;
    bool typed;  // Ctrl-C typed on the terminal, else SIGTERM sent
    int status;
    std::string error;
  };
  StartService("good");
  for (const Case& c : {Case{"Ctrl-C", true, 130, "interrupted by SIGINT"},
                        Case{"SIGTERM", false, 143, "interrupted by SIGTERM"}}) {
    SCOPED_TRACE(c.name);
    service_->ClearRecord();
    machine_->ClearCalls();
    auto session = Start(Session::Mode::Terminal);
    session->Write("\n\n\n\n\ny\n1\n");
    ASSERT_TRUE(session->WaitFor("Enter your API key for groq: ")) << session->Output();
    ASSERT_TRUE(WaitUntil([&] { return !session->TerminalEchoes(); }, milliseconds(10000))) << "echo never went off";

    if (c.typed) {
      session->Write("\x03");
    } else {
      session->Signal(SIGTERM);
    }
    RunResult r = Finish(*session, milliseconds(10000));

    EXPECT_TRUE(r.exit.exited && r.exit.code == c.status) << r.exit.Describe() << "\n" << r.out;
    // Nothing after the message but the run's last line.
    const std::size_t at = r.out.find("Enter your API key for groq: " + interruptMessage);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string after = r.out.substr(at + std::string("Enter your API key for groq: ").size() + interruptMessage.size());
    EXPECT_EQ(after.find('\n'), after.size() - 1) << after;
    EXPECT_EQ(FailureText(r.out), c.error);
    EXPECT_TRUE(session->TerminalEchoes());

    EXPECT_TRUE(service_->Requests().empty());
    EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
    EXPECT_EQ(TLPEntries(), std::vector<std::string>{"tlp.conf"});
    EXPECT_EQ(machine_->Calls(), (std::vector<std::string>{"tlp --version", "systemctl is-active tlp"}));
  }
}

// The key written to the terminal right behind the signal, in one go: it is
// never sent, and the run never says the service is configured.
TEST_F(KeyPromptInterrupt, AKeyTypedRightBehindTheInterruptIsNeverSent) {
  StartService("good");
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const bool typed = round % 2 == 0;
    service_->ClearRecord();
    auto session = Start(Session::Mode::Terminal);
    session->Write("\n\n\n\n\ny\n1\n");
    ASSERT_TRUE(session->WaitFor("Enter your API key for groq: ")) << session->Output();
    ASSERT_TRUE(WaitUntil([&] { return !session->TerminalEchoes(); }, milliseconds(10000))) << "echo never went off";
    if (typed) {
      session->Write("\x03gsk-right-behind-7c41e2\n");
    } else {
      session->Signal(SIGTERM);
      session->Write("gsk-right-behind-7c41e2\n");
    }
    RunResult r = Finish(*session, milliseconds(10000));
    EXPECT_TRUE(r.exit.exited && r.exit.code == (typed ? 130 : 143)) << r.exit.Describe() << "\n" << r.out;
    EXPECT_EQ(r.out.find("AI service configured"), std::string::npos) << r.out;
    EXPECT_TRUE(service_->Requests().empty());
  }
}

}  // namespace
}  // namespace kelvora::e2e
