// Ctrl-C during a run: at a question the run ends at once, asking nothing
// more, sending nothing and changing nothing; a request in flight is aborted;
// once the file is in place, the step under way finishes and the way back is
// said. The run ends with the signal's status.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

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

// An interrupt once the new file is in place ends the run after the step it
// came in, with the signal's status and the way back; never with the success
// lines. Ctrl-C during a `tlp start` that ignores it and finishes; SIGTERM
// during a `tlp-stat -c` that the signal passed on ends.
TEST_F(Interrupt, AfterTheFileIsInPlaceTheRunEndsWithTheWayBack) {
  struct Case {
    const char* name;
    int signal;
    std::string tlp;       // the stand-in's body, or empty
    std::string tlpStat;   // the same
    std::string waitFor;   // the call that is under way when the signal comes
  };
  const std::string log = "printf '%s\\n' \"${0##*/} $*\" >> '" + machine_->Path("calls.log") + "'\n";
  const Case cases[] = {
      {"SIGINT during tlp start", SIGINT,
       log + "case \"$1\" in\n  --version) echo 'TLP 1.6.1' ;;\n"
             "  start) trap '' INT; /bin/sleep 1; echo 'TLP started in AC mode (auto).' ;;\nesac\nexit 0",
       "", "tlp start"},
      {"SIGTERM during tlp-stat", SIGTERM, "",
       log + "[ \"$1\" = -c ] && exec /bin/sleep 30\nexit 0", "tlp-stat -c"},
  };
  StartService("good");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.tlp.empty()) testing::WriteStandInCommand(sandbox_->BinDir(), "tlp", c.tlp);
    if (!c.tlpStat.empty()) testing::WriteStandInCommand(sandbox_->BinDir(), "tlp-stat", c.tlpStat);
    machine_->ClearCalls();
    auto session = Start(Session::Mode::Pipes, Answers{}.Text(), true);
    ASSERT_TRUE(WaitUntil([&] {
      const auto calls = machine_->Calls();
      return std::find(calls.begin(), calls.end(), c.waitFor) != calls.end();
    }, milliseconds(20000))) << session->Output();
    session->Signal(c.signal);
    RunResult r = Finish(*session, milliseconds(20000));

    EXPECT_TRUE(r.exit.exited && r.exit.code == 128 + c.signal) << r.exit.Describe() << "\n" << r.out;
    EXPECT_EQ(FailureText(r.out), c.signal == SIGINT ? "interrupted by SIGINT" : "interrupted by SIGTERM");
    EXPECT_NE(r.out.find("\nThe new configuration is in place in /etc/tlp.conf; the run was interrupted after it.\n"
                         "The previous configuration is saved in /etc/tlp.conf.backup."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("To undo: kelvora --restore /etc/tlp.conf.backup."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(SuccessLines), std::string::npos) << r.out;
    EXPECT_NE(EtcFile("tlp.conf"), std::string(InitialTLPConf));
    // Back as it was for the next case.
    ASSERT_TRUE(SandboxShell(*sandbox_, "cp /etc/tlp.conf.backup.* /etc/tlp.conf && rm /etc/tlp.conf.backup.*").exit.Success());
  }
}

}  // namespace
}  // namespace kelvora::e2e
