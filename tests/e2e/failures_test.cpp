// Runs that take another road: the fallback configurations, replies the run
// cannot use, a refused review, a rejected key, a service that cannot be
// reached, ended input, and TLP missing.
#include <gtest/gtest.h>

#include <regex>

#include "support/e2e/harness.h"
#include "support/e2e/screens.h"

namespace kelvora::e2e {
namespace {

using Fallback = EndToEnd;

// Runs the whole program once for each unusable reply, on one shared fixture. Each run must still
// succeed, and the log, the review screen and the written file are all compared with the same
// expected fallback. Because the rounds share a sandbox, the loop has to put its files back before
// each run.
TEST_F(Fallback, ReplyWithoutJSONOrUndecodableGivesTheRuleBasedConfiguration) {
  struct Case {
    std::string scenario;
    // Two entries are needed, since the comparison below reads index 0 and index 1. In "bad-json"
    // the first is empty because the matching log line is checked by its parts and then blanked.
    std::vector<std::string> lines;  // between the request and the fallback's own line
    // Goes into DefaultFallback, so the screen and the file are both checked against a
    // configuration that carries this text.
    std::string reason;              // why the reply could not be used
  };
  for (const Case& c : std::vector<Case>{
           {"no-json",
            {"level=ERROR msg=\"No JSON found in AI response\" component=ai response_length=103 "
             "response_preview=\"I am sorry, but I cannot suggest TLP settings for this machine without more details "
             "about its hardware.\"",
             "level=INFO msg=\"Generating fallback TLP configuration\" component=ai"},
            "it holds no JSON object"},
           {"bad-json",
            {"", "level=INFO msg=\"Generating fallback TLP configuration due to JSON parse error\" component=ai"},
            "its JSON object could not be read: cannot decode object into \"settings.TLP_ENABLE\": a string, a "
            "number or a boolean is expected"},
           // Replies no TLP file could hold: the review would be megabytes.
           {"long-keys",
            {"level=ERROR msg=\"AI response is out of bounds\" component=ai reason=\"a setting's name or value is "
             "longer than 4096 bytes\"",
             "level=INFO msg=\"Generating fallback TLP configuration\" component=ai"},
            "a setting's name or value is longer than 4096 bytes"},
           {"flood",
            {"level=ERROR msg=\"AI response is out of bounds\" component=ai reason=\"its settings, rationale, "
             "warnings and description are 101609 bytes together, more than 65536\"",
             "level=INFO msg=\"Generating fallback TLP configuration\" component=ai"},
            "its settings, rationale, warnings and description are 101609 bytes together, more than 65536"},
       }) {
    SCOPED_TRACE(c.scenario);
    // The previous round replaced this file with its fallback configuration; without the reset the
    // next run would start from that result.
    ASSERT_TRUE(sandbox_->WriteFile("/etc/tlp.conf", InitialTLPConf));
    // Drops what the previous round left beside the file, its backup above all. Otherwise the
    // count of two entries at the end would fail from the second scenario on.
    for (const auto& name : TLPEntries()) {
      if (name != "tlp.conf") sandbox_->RemoveFile("/etc/" + name);
    }
    machine_->ClearCalls();
    StartService(c.scenario);
    RunResult r = Run(Answers{});
    EXPECT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;

    auto logs = LogLines(r.out, LogsIn::ScreenOutput);
    // The slice below reaches up to begin() + 6, which needs at least six lines; ASSERT stops here
    // instead of reading past the end.
    ASSERT_GE(logs.size(), 6u) << r.out;
    // Skips the first two log lines and takes indexes 2 to 5: the request line, the two lines of
    // the case, and the line about user preferences.
    std::vector<std::string> generation(logs.begin() + 2, logs.begin() + 6);
    if (c.scenario == "bad-json") {
      // The JSON reader's own words are its business; the line names the text
      // it was given.
      EXPECT_TRUE(generation[1].starts_with("level=ERROR msg=\"Failed to parse AI JSON response\" component=ai error="))
          << generation[1];
      // The log escapes quotes inside a quoted value, so each backslash-quote pair searched for
      // here is really in the output.
      EXPECT_NE(generation[1].find(" json_str=\"{\\\"description\\\": \\\"Configuration with a nested value\\\""),
                std::string::npos)
          << generation[1];
      // Blanked after its own checks, so that it equals the empty lines[0] of this case and the
      // whole-list comparison below can stay the same for all four scenarios.
      generation[1] = "";
    }
    EXPECT_EQ(generation, (std::vector<std::string>{
                              "level=INFO msg=\"Generating TLP configuration using AI\" component=ai provider=groq "
                              "model=openai/gpt-oss-20b",
                              c.lines[0],
                              c.lines[1],
                              "level=INFO msg=\"Generating fallback configuration based on user preferences\" "
                              "component=ai",
                          }));
    // The count is 11 in each scenario, whatever the reply held.
    EXPECT_NE(r.out.find("level=INFO msg=\"TLP configuration generated successfully\" component=ai settings_count=11\n"),
              std::string::npos);

    const Expected fallback = DefaultFallback(c.reason);
    ExpectReviewScreen(r.out, fallback);
    auto written = EtcFile("tlp.conf");
    ASSERT_TRUE(written);
    ExpectWrittenFile(*written, fallback);
    // The new file and one backup of the old one.
    EXPECT_EQ(TLPEntries().size(), 2u);
    EXPECT_TRUE(r.out.ends_with(SuccessEndingOf(r.out, fallback.settings.size()))) << r.out;
    // A reply must not reach the screen whole: the "flood" scenario carries 101609 bytes, far
    // above the 16384 allowed here.
    EXPECT_LT(r.out.size(), 16u * 1024) << "the screen is flooded";
  }
}

using Refusal = EndToEnd;

// Runs that end with an error: the "Application failed" line is the last
// thing written, the TLP file is as it was, and no backup exists.
TEST_F(Refusal, FailedRunsLeaveTheTLPFileAlone) {
  struct Case {
    std::string name;
    std::string scenario;  // empty: no service at all
    Answers answers;
    std::string error;     // the whole chain, or its start when `prefix`
    // Set where more text follows that the test does not spell out. The check then also wants the
    // error to be longer than the given start, so an empty tail fails.
    bool prefix;
    // 2 is the connection test plus the configuration request, 1 a run stopped at the connection
    // test. The 0 of the unreachable case is not compared, as there is no service to ask.
    size_t requests;
    std::vector<std::string> calls;
  };
  Answers refuse;
  refuse.review = "n";
  Answers gemini;
  gemini.provider = "3";
  const std::vector<std::string> probes = {"tlp --version", "systemctl is-active tlp"};
  // A run that gets as far as the review makes one more call than one that fails earlier.
  std::vector<std::string> reviewed = probes;
  reviewed.push_back(PowerManagersProbe);
  std::vector<Case> cases = {
      {"review refused", "good", refuse, "failed to present configuration: configuration rejected by user", false, 2,
       reviewed},
      {"reply without settings", "no-settings", Answers{},
       "failed to generate TLP configuration: failed to parse AI response: AI response contains no settings", false, 2,
       probes},
      {"key rejected", "unauthorized", Answers{},
       "failed to configure AI client: failed to validate AI connection: connection test failed: API request failed "
       "with status 401: ",
       true, 1, probes},
      {"key rejected by gemini", "unauthorized", gemini,
       "failed to configure AI client: failed to validate AI connection: connection test failed: API request failed "
       "with status 401: ",
       true, 1, probes},
      {"service unreachable", "", Answers{},
       "failed to configure AI client: failed to validate AI connection: connection test failed: request failed: ",
       true, 0, probes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The calls are cleared but the TLP file is not restored: a failed run must leave it alone, so
    // a case that changed it would show up in the later ones too.
    machine_->ClearCalls();
    // Stops the previous case's service. The unreachable case needs this, and the null pointer is
    // also what skips the request count below.
    service_.reset();
    if (!c.scenario.empty()) StartService(c.scenario);
    RunResult r = Run(c.answers);

    // Both parts matter: the program has to exit by itself with status 1, not be ended by a
    // signal.
    EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe() << "\n" << r.out;
    // The error is reported on the screen output, so standard error stays empty.
    EXPECT_EQ(r.err, "");
    std::string error = FailureText(r.out);
    if (c.prefix) {
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
    EXPECT_TRUE(
        LogLines(r.out, LogsIn::ScreenOutput).back().starts_with("level=ERROR msg=\"Application failed\" error="));
    // The key is shown nowhere, also when the service echoes it back.
    EXPECT_EQ(r.out.find(c.answers.key), std::string::npos) << r.out;
    if (service_) {
      EXPECT_EQ(service_->Requests().size(), c.requests);
    }

    EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
    // The exact listing also proves that no backup was made.
    EXPECT_EQ(TLPEntries(), std::vector<std::string>{"tlp.conf"});
    EXPECT_EQ(machine_->Calls(), c.calls);
  }
}

// The service is up, so zero requests means the run stopped by itself before contacting it, not
// that nothing was there to answer.
TEST_F(Refusal, EndedInputEndsTheQuestionnaire) {
  StartService("good");
  auto session = Start(Session::Mode::NullInput);
  RunResult r = Finish(*session);
  EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe();
  EXPECT_EQ(FailureText(r.out), "failed to get user preferences: input ended before the preferences were confirmed");
  // One pass, not an endless row of them.
  EXPECT_NE(r.out.find("USER PREFERENCES CONFIGURATION"), std::string::npos);
  EXPECT_EQ(r.out.find("Let's try again..."), std::string::npos);
  // The key is asked for after the preferences, so this heading must not appear.
  EXPECT_EQ(r.out.find("AI SERVICE CONFIGURATION"), std::string::npos);
  EXPECT_EQ(service_->Requests().size(), 0u);
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
}

using Installation = EndToEnd;

// The two blocks share one fixture and their order counts: the first removes the TLP command and
// starts the service, and the second relies on both. Declining must therefore install nothing, or
// the second block would never see the question.
TEST_F(Installation, MissingTLPIsInstalledOnYAndRefusedOnYES) {
  // The commands are listed before the question.
  const std::string question =
      "TLP is not installed on your system.\n"
      "Installing it runs these commands:\n"
      "  apt update\n"
      "  apt install -y tlp tlp-rdw\n"
      "  systemctl enable tlp\n"
      "  systemctl start tlp\n"
      "  systemctl mask power-profiles-daemon\n"
      "Would you like to install it now? (y/N): ";
  {
    SCOPED_TRACE("YES declines");
    machine_->RemoveTLPCommand();
    StartService("good");
    Answers answers;
    // The single letter "Y" is taken as consent in the next block, while the full word is not.
    answers.installation = "YES";
    RunResult r = Run(answers);
    EXPECT_TRUE(r.exit.exited && r.exit.code == 1) << r.exit.Describe();
    // The first log line has to follow the welcome text directly, with nothing between them.
    EXPECT_NE(r.out.find(WelcomeText() + "time="), std::string::npos);
    EXPECT_NE(r.out.find(question), std::string::npos) << r.out;
    EXPECT_EQ(FailureText(r.out), "failed to handle TLP installation: TLP installation is required to proceed");
    // With the command missing, not even the version probe is recorded, and none of the listed
    // commands has run.
    EXPECT_EQ(machine_->Calls(), std::vector<std::string>{});
    EXPECT_EQ(service_->Requests().size(), 0u);
  }
  {
    SCOPED_TRACE("Y installs");
    machine_->ClearCalls();
    Answers answers;
    answers.installation = "Y";
    RunResult r = Run(answers);
    EXPECT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
    EXPECT_NE(r.out.find(question), std::string::npos);
    // Once installed, TLP's status is looked at again for the review.
    EXPECT_EQ(machine_->Calls(),
              (std::vector<std::string>{"apt update", "apt install -y tlp tlp-rdw", "systemctl enable tlp",
                                        "systemctl start tlp", "systemctl mask power-profiles-daemon", "tlp --version",
                                        "systemctl is-active tlp", PowerManagersProbe, "tlp start", "tlp-stat -c",
                                        "systemctl is-enabled tlp"}));
    // The mask is said, with its undoing.
    EXPECT_NE(r.out.find("power-profiles-daemon is masked, so that it leaves power management to TLP. "
                         "To undo: systemctl unmask power-profiles-daemon\n"),
              std::string::npos)
        << r.out;
    auto logs = LogLines(r.out, LogsIn::ScreenOutput);
    // Guards the slice up to begin() + 7 below.
    ASSERT_GE(logs.size(), 7u);
    // Indexes 2 to 6, the five installation messages in order.
    EXPECT_EQ(std::vector<std::string>(logs.begin() + 2, logs.begin() + 7),
              (std::vector<std::string>{
                  "level=INFO msg=\"Installing TLP\" component=tlp distro=ubuntu package_manager=apt",
                  "level=INFO msg=\"Updating package lists\" component=tlp",
                  "level=INFO msg=\"Installing TLP packages\" component=tlp command=\"apt install -y tlp tlp-rdw\"",
                  "level=INFO msg=\"Enabling TLP service\" component=tlp",
                  "level=INFO msg=\"TLP installation completed successfully\" component=tlp",
              }));
    // A missing file is compared as empty text and fails there, instead of an empty optional being
    // dereferenced.
    ExpectWrittenFile(EtcFile("tlp.conf").value_or(""), GoodConfiguration());
    EXPECT_TRUE(r.out.ends_with(SuccessEndingOf(r.out, GoodConfiguration().settings.size()))) << r.out;
  }
}

}  // namespace
}  // namespace kelvora::e2e
