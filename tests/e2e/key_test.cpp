// The API key from the environment or from a file, through whole runs of the
// binary: the prompt is skipped, the screen names where the key came from,
// the key reaches the service's request and nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/e2e/harness.h"
#include "support/e2e/screens.h"
#include "utils/text.h"

namespace kelvora::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Key : public EndToEnd {
 protected:
  // A run with the answers of every question but the key's.
  RunResult RunWith(const std::vector<std::string>& env, const std::vector<std::string>& options,
                    const std::string& provider, const std::vector<std::string>& providerQuestions = {}) {
    std::string input;
    for (const std::string& line : Answers{}.preferences) input += line + "\n";
    input += provider + "\n";
    for (const std::string& line : providerQuestions) input += line + "\n";
    input += "y\n";
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(programs_.kelvora);
    argv.insert(argv.end(), options.begin(), options.end());
    auto session = std::make_unique<Session>(*sandbox_, argv, Session::Mode::Pipes, input, true);
    return Finish(*session);
  }
};

TEST_F(Key, FromEachVariableItsServiceReads) {
  struct Case {
    std::string variable;
    std::string provider;
    std::vector<std::string> questions;
    std::string name;  // the provider's name on the screen
  };
  const Case cases[] = {
      {"KELVORA_API_KEY", "1", {}, "groq"},
      {"GROQ_API_KEY", "1", {}, "groq"},
      {"OPENROUTER_API_KEY", "2", {""}, "openrouter"},
      {"GEMINI_API_KEY", "3", {}, "gemini"},
      {"GOOGLE_API_KEY", "3", {}, "gemini"},
  };
  StartService("good");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    service_->ClearRecord();
    const std::string key = "key-from-" + c.variable + "-93b1f0";
    // Another service's variable is not taken.
    RunResult r = RunWith({c.variable + "=" + key, "OTHER_API_KEY=not-this-one"}, {}, c.provider, c.questions);
    ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nUsing the API key for " + c.name + " from " + c.variable + ".\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Enter your API key")));
    EXPECT_EQ(r.out.find(key), std::string::npos);
    auto requests = service_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const RecordedRequest& request : requests) EXPECT_EQ(request.Key(), key);
  }
  // Where two variables are set, the first of the documented order wins:
  // KELVORA_API_KEY before the service's own, GEMINI_API_KEY before
  // GOOGLE_API_KEY.
  const Case both[] = {
      {"KELVORA_API_KEY GROQ_API_KEY", "1", {}, "KELVORA_API_KEY"},
      {"GEMINI_API_KEY GOOGLE_API_KEY", "3", {}, "GEMINI_API_KEY"},
      {"GOOGLE_API_KEY GEMINI_API_KEY", "3", {}, "GEMINI_API_KEY"},
  };
  for (const Case& c : both) {
    SCOPED_TRACE(c.variable);
    service_->ClearRecord();
    std::vector<std::string> env;
    for (std::string_view variable : utils::Fields(c.variable)) {
      env.push_back(std::string(variable) + "=key-from-" + std::string(variable) + "-93b1f0");
    }
    RunResult r = RunWith(env, {}, c.provider, c.questions);
    ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr(" from " + c.name + ".\n"));
    ASSERT_FALSE(service_->Requests().empty());
    EXPECT_EQ(service_->Requests().front().Key(), "key-from-" + c.name + "-93b1f0");
  }

  // The service's own variable of another service is not used: Groq does
  // not take GEMINI_API_KEY, and asks.
  service_->ClearRecord();
  RunResult r = RunWith({"GEMINI_API_KEY=for-gemini-only"}, {}, "1", {""});  // an empty key line
  EXPECT_THAT(r.out, HasSubstr("Enter your API key for groq: "));
  EXPECT_EQ(FailureText(r.out), "failed to configure AI client: API key is required");
  EXPECT_TRUE(service_->Requests().empty());
}

// --key-file: the first line of a file only its owner may read; one others
// may read is refused before the first question.
TEST_F(Key, FromAFileOnlyItsOwnerMayRead) {
  StartService("good");
  const std::string key = "key-from-a-file-5d2c81";
  ShellResult made = SandboxShell(*sandbox_,
                                  "mkdir -p /etc/keys; umask 077; printf '%s\\n# a comment\\n' '" + key + "' > /etc/keys/kelvora.key\n"
                                  "cp /etc/keys/kelvora.key /etc/keys/open.key; chmod 644 /etc/keys/open.key");
  ASSERT_TRUE(made.exit.Success()) << made.out;

  RunResult r = RunWith({"GROQ_API_KEY=not-this-one"}, {"--key-file", "/etc/keys/kelvora.key"}, "1");
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nUsing the API key for groq from the file /etc/keys/kelvora.key.\n"));
  EXPECT_EQ(r.out.find(key), std::string::npos);
  auto requests = service_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Key(), key);

  service_->ClearRecord();
  r = RunWith({}, {"--key-file=/etc/keys/open.key"}, "1");
  EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
  EXPECT_EQ(FailureText(r.out),
            "failed to configure AI client: the key file /etc/keys/open.key may be read by other users (mode 0644); "
            "keep it private: chmod 600 /etc/keys/open.key");
  // Found before the first question.
  EXPECT_EQ(r.out.find("USER PREFERENCES CONFIGURATION"), std::string::npos) << r.out;
  EXPECT_TRUE(service_->Requests().empty());
  EXPECT_EQ(r.out.find(key), std::string::npos);
}

// The key variables reach the service's request alone: no program the run
// starts (the package manager and its installation, systemctl, tlp,
// tlp-stat) finds one of them in its environment.
TEST_F(Key, NoProgramTheRunStartsGetsTheKeyVariables) {
  StartService("good");
  machine_->RemoveTLPCommand();
  machine_->ClearCalls();
  std::string input = "y\n";
  for (const std::string& line : Answers{}.preferences) input += line + "\n";
  input += "1\ny\n";
  std::vector<std::string> argv = {"/usr/bin/env"};
  for (const char* variable : {"KELVORA_API_KEY", "GROQ_API_KEY", "OPENROUTER_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY"}) {
    argv.push_back(std::string(variable) + "=key-in-" + variable + "-4e7a19");
  }
  argv.push_back(programs_.kelvora);
  auto session = std::make_unique<Session>(*sandbox_, argv, Session::Mode::Pipes, input, true);
  RunResult r = Finish(*session);
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  const std::vector<std::string> calls = machine_->Calls();
  for (const char* program : {"apt ", "systemctl ", "tlp start", "tlp-stat "}) {
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(program); }))
        << program;
  }
  EXPECT_EQ(machine_->CallsWithKeyVariables(), std::vector<std::string>{});
  ASSERT_FALSE(service_->Requests().empty());
  EXPECT_EQ(service_->Requests().front().Key(), "key-in-KELVORA_API_KEY-4e7a19");
}

// The key file's name swapped as fast as can be between a private file and
// one others may read (the files below /etc, which the sandbox keeps in its
// own layer), during 30 runs: the line of the open file is never
// sent; each run sends the private key, or is refused before the first
// question.
TEST_F(Key, AKeyFileSwappedDuringRunsNeverSendsTheOpenFilesLine) {
  StartService("good");
  ShellResult made = SandboxShell(*sandbox_,
                                  "mkdir -p /etc/keys; umask 077; echo private-key-5d2c81 > /etc/keys/private.key\n"
                                  "echo open-line-not-a-key > /etc/keys/open.key; chmod 644 /etc/keys/open.key\n"
                                  "ln -s private.key /etc/keys/kelvora.key");
  ASSERT_TRUE(made.exit.Success()) << made.out;
  SpawnOptions swapping;
  swapping.argv = {"/bin/sh", "-c",
                   "cd /etc/keys; while :; do ln -s open.key k1 && mv -T k1 kelvora.key; "
                   "ln -s private.key k2 && mv -T k2 kelvora.key; done"};
  swapping.env = {"PATH=/usr/bin:/bin"};
  Child swapper = sandbox_->Spawn(swapping);
  int sent = 0, refused = 0;
  for (int run = 0; run < 30; ++run) {
    service_->ClearRecord();
    RunResult r = RunWith({}, {"--key-file", "/etc/keys/kelvora.key"}, "1");
    for (const RecordedRequest& request : service_->Requests()) EXPECT_EQ(request.Key(), "private-key-5d2c81");
    if (r.exit.Success()) {
      ++sent;
    } else {
      ++refused;
      EXPECT_THAT(FailureText(r.out), HasSubstr("/etc/keys/kelvora.key"));
    }
  }
  swapper.Signal(SIGKILL);
  (void)swapper.Wait(milliseconds(10000));
  std::printf("key file swapped during 30 runs: %d sent the private key, %d refused\n", sent, refused);
}

}  // namespace
}  // namespace kelvora::e2e
