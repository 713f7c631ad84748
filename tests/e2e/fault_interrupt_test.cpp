// An interrupt while the API key is typed on a terminal with echo off: Ctrl-C
// typed on the terminal, or SIGTERM sent to the program. The prompt goes on
// waiting with echo still off, echo is back once the key has been read, and
// the run then asks nothing more and sends nothing: it ends with the signal's
// status (130 or 143).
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
    const std::string key = "gsk-interrupted-" + c.name + "-7c41e2";
    auto session = Start(Session::Mode::Terminal);
    session->Write("\n\n\n\n\ny\n1\n");
    ASSERT_TRUE(session->WaitFor("Enter your API key for groq: ")) << session->Output();
    ASSERT_TRUE(WaitUntil([&] { return !session->TerminalEchoes(); }, milliseconds(10000))) << "echo never went off";

    if (c.typed) {
      session->Write("\x03");
    } else {
      session->Signal(SIGTERM);
    }
    ASSERT_TRUE(session->WaitFor(interruptMessage)) << session->Output();
    // Still at the prompt, and still not echoing.
    EXPECT_FALSE(session->TerminalEchoes());
    EXPECT_EQ(session->Output().find("AI service configured"), std::string::npos);

    session->Write(key + "\n");
    ASSERT_TRUE(WaitUntil([&] { return session->TerminalEchoes(); }, milliseconds(10000))) << "echo never came back";
    RunResult r = Finish(*session);

    EXPECT_TRUE(r.exit.exited && r.exit.code == c.status) << r.exit.Describe() << "\n" << r.out;
    EXPECT_NE(r.out.find("Enter your API key for groq: " + interruptMessage), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("AI service configured"), std::string::npos) << r.out;
    EXPECT_EQ(FailureText(r.out), c.error);
    EXPECT_EQ(r.out.find(key), std::string::npos) << r.out;
    EXPECT_TRUE(session->TerminalEchoes());

    // The key typed after the interrupt is never sent: no request at all.
    EXPECT_TRUE(service_->Requests().empty());
    EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
    EXPECT_EQ(TLPEntries(), std::vector<std::string>{"tlp.conf"});
    EXPECT_EQ(machine_->Calls(), (std::vector<std::string>{"tlp --version", "systemctl is-active tlp"}));
  }
}

}  // namespace
}  // namespace kelvora::e2e
