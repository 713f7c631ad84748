// The API key stays secret: whole runs with a distinctive key, through both
// dialects, successful, with a service that rejects the key and quotes it
// back in its 401 body, and with one that quotes it in its reply. Neither the key nor a telling piece of it appears in
// what the program printed or logged (standard output), in its standard error,
// or in any file under /etc, the TLP file and its backup included.
#include <gtest/gtest.h>

#include <random>

#include "support/e2e/harness.h"
#include "support/e2e/screens.h"

namespace kelvora::e2e {
namespace {

std::string distinctiveKey() {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string key = "gsk-";
  for (int i = 0; i < 32; ++i) key += letters[random() % (sizeof letters - 1)];
  return key;
}

using Secrets = EndToEnd;

TEST_F(Secrets, KeyIsNowhereInOutputLogsOrFiles) {
  struct Case {
    std::string name;
    std::string scenario;
    std::string choice;
    std::string echoed;  // how a rejecting service's quote of the key reaches the error, if it does
    std::string review = "y";
  };
  const std::vector<Case> cases = {
      {"chat-completions", "good", "1", ""},
      {"generateContent", "good", "3", ""},
      {"chat-completions, key quoted in the 401 body", "unauthorized", "1", "Invalid API Key: [redacted]"},
      {"generateContent, key quoted in the 401 body", "unauthorized", "3", "API key not valid: [redacted]"},
      // On the review screen and in the validation's error alike.
      {"key quoted in the reply's settings", "echo-key-in-settings", "1",
       "invalid value for DISK_DEVICES: [redacted];x", "\ny"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sandbox_->WriteFile("/etc/tlp.conf", InitialTLPConf));
    for (const auto& name : TLPEntries()) {
      if (name != "tlp.conf") sandbox_->RemoveFile("/etc/" + name);
    }
    StartService(c.scenario);
    Answers answers;
    answers.provider = c.choice;
    answers.key = distinctiveKey();
    answers.review = c.review;
    // The whole key, and pieces a cut-off text or a preview would hold.
    const std::vector<std::string> pieces = {answers.key, answers.key.substr(4, 12), answers.key.substr(24)};
    RunResult r = Run(answers);

    // The key did reach the service, so there was something to leak.
    auto requests = service_->Requests();
    ASSERT_FALSE(requests.empty());
    const std::string& sent = c.choice == "3" ? requests[0].Headers["x-goog-api-key"] : requests[0].Headers["authorization"];
    EXPECT_NE(sent.find(answers.key), std::string::npos);

    if (c.echoed.empty()) {
      ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
      ASSERT_EQ(TLPEntries().size(), 2u) << "no backup to look into";
    } else {
      EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe();
      EXPECT_NE(FailureText(r.out).find(c.echoed), std::string::npos) << r.out;
    }
    for (const std::string& piece : pieces) {
      EXPECT_EQ(r.out.find(piece), std::string::npos) << piece << " on standard output:\n" << r.out;
      EXPECT_EQ(r.err.find(piece), std::string::npos) << piece << " on standard error:\n" << r.err;
    }
    // Every file below /etc as the program saw it: grep prints the names of
    // those holding a piece, and nothing when there are none.
    std::string script = "grep -r -l -s -F";
    for (const std::string& piece : pieces) script += " -e " + piece;
    ShellResult found = SandboxShell(*sandbox_, script + " /etc");
    EXPECT_EQ(found.out, "") << "files holding the key";
    EXPECT_TRUE(found.exit.exited && found.exit.code == 1) << found.exit.Describe() << " " << found.out;
  }
}

}  // namespace
}  // namespace kelvora::e2e
