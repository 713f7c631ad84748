// One reviewed configuration on other machines, through whole runs of the
// binary: a plan saved by a dry run (or after the approval) is applied on
// another fixture machine without questions and without an AI service, fitted
// to that machine; a run that would change nothing changes nothing; the
// --result file reports every end, failures included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/e2e/harness.h"
#include "support/e2e/hosts.h"
#include "support/e2e/screens.h"
#include "support/machines.h"
#include "support/test_support.h"

namespace kelvora::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

constexpr const char* planPath = "/run/plan.json";
constexpr const char* approvalQuestion = "Do you want to apply this configuration? (y/N): ";

// The binary with `args` in `sandbox`; `input` on standard input, which is
// /dev/null when there is none.
RunResult RunIn(const Sandbox& sandbox, const Programs& programs, std::vector<std::string> args,
                const std::optional<std::string>& input = std::nullopt) {
  args.insert(args.begin(), programs.kelvora);
  Session session(sandbox, args, input ? Session::Mode::Pipes : Session::Mode::NullInput, input.value_or(""), true);
  RunResult r;
  r.exit = session.Wait();
  r.out = session.Output();
  r.err = session.ErrorOutput();
  return r;
}

Json ReadJson(const Sandbox& sandbox, const std::string& path) {
  auto text = sandbox.ReadFile(path);
  if (!text) return Json();
  return Json::parse(*text, nullptr, false);
}

// The runs start on the acpi-cpufreq desktop, which offers every governor.
class Plans : public EndToEnd {
 protected:
  void SetUp() override {
    host_ = std::make_unique<HostSnapshot>();
    programs_ = BuiltPrograms();
    auto desktop = MakeFixtureHost(programs_, "Desktop");
    if (!desktop && Sandbox::Unsupported(desktop.error())) GTEST_SKIP() << desktop.error().Text();
    ASSERT_TRUE(desktop) << desktop.error().Text();
    machine_ = std::move(desktop->machine);
    sandbox_.emplace(std::move(*desktop->sandbox));
  }

  RunResult RunHere(std::vector<std::string> args, const std::optional<std::string>& input = std::nullopt) {
    return RunIn(*sandbox_, programs_, std::move(args), input);
  }

  // A plan made here by a dry run with the service's `scenario`.
  std::string DryRunPlan(const std::string& scenario) {
    StartService(scenario);
    const std::string input = Answers{}.Text();
    // The dry run asks no approval: the last answer is left out.
    RunResult r = RunHere({"--dry-run", "--save-plan", planPath}, input.substr(0, input.size() - 2));
    EXPECT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
    EXPECT_THAT(r.out, HasSubstr("The plan is saved in /run/plan.json; apply it with: kelvora --plan /run/plan.json\n"));
    return sandbox_->ReadFile(planPath).value_or("");
  }
};

// Made on the desktop by a dry run, applied on the intel_pstate laptop with
// --yes: no question, no service (none runs there), ondemand left out and
// listed in the result. Applied again, nothing changes: no backup, no
// `tlp start`, and the result says so.
TEST_F(Plans, ADryRunsPlanIsFittedToAnotherMachineAndThenChangesNothing) {
  const std::string plan = DryRunPlan("machine-values");
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf)) << "the dry run changed the file";
  ShellResult mode = SandboxShell(*sandbox_, "stat -c %a /run/plan.json");
  EXPECT_EQ(mode.out, "600\n");
  Json doc = Json::parse(plan, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << plan;
  EXPECT_EQ(doc["kelvora_plan"], 1);
  EXPECT_EQ(doc["settings"]["CPU_SCALING_GOVERNOR_ON_AC"], "ondemand");
  EXPECT_EQ(doc["service"]["provider"], "groq");
  EXPECT_EQ(doc["keep_current_settings"], true);
  EXPECT_EQ(doc["made_on"]["power"]["cpu_driver"], "acpi-cpufreq");
  EXPECT_THAT(plan, Not(HasSubstr(Answers{}.key)));
  for (const std::string& id : testing::FixtureMachineNamed("Desktop").Identifiers) {
    EXPECT_THAT(plan, Not(HasSubstr(id))) << "the plan names the machine";
  }

  auto laptop = MakeFixtureHost(programs_, "IntelLaptop");
  ASSERT_TRUE(laptop) << laptop.error().Text();
  const Sandbox& there = *laptop->sandbox;
  ASSERT_TRUE(there.WriteFile(planPath, plan));
  RunResult first = RunIn(there, programs_, {"--plan", planPath, "--yes", "--result", "/run/first.json"});
  ASSERT_TRUE(first.exit.Success()) << first.exit.Describe() << "\n" << first.out << first.err;
  EXPECT_THAT(first.out, Not(HasSubstr("(y/N)")));
  EXPECT_THAT(first.out, Not(HasSubstr("USER PREFERENCES")));
  EXPECT_THAT(first.out, ::testing::ContainsRegex("level=INFO msg=\"Applying a saved plan\" file=/run/plan.json "
                                                  "provider=groq model=[^ ]+ made_on_tlp=1.10.2\n"));
  EXPECT_THAT(first.out, HasSubstr("   - CPU_SCALING_GOVERNOR_ON_AC = ondemand: this machine offers: performance "
                                   "powersave\n"));
  // The laptop's own governor on AC, which the left-out one no longer
  // replaces, is kept, as the plan says.
  EXPECT_THAT(first.out, HasSubstr("\nThe plan keeps the 1 setting of the current file that it does not set.\n"));
  EXPECT_THAT(first.out, HasSubstr("\n✓ TLP configuration has been successfully applied!\n"));
  const std::string file = there.ReadFile("/etc/tlp.conf").value_or("");
  EXPECT_THAT(file, HasSubstr("# left out: CPU_SCALING_GOVERNOR_ON_AC=ondemand (this machine offers: performance "
                              "powersave)\n"));
  EXPECT_THAT(file, HasSubstr("\nCPU_SCALING_GOVERNOR_ON_AC=performance\n"));
  EXPECT_THAT(laptop->machine->Calls(), Contains("tlp start"));

  Json result = ReadJson(there, "/run/first.json");
  ASSERT_TRUE(result.is_object()) << there.ReadFile("/run/first.json").value_or("(none)");
  EXPECT_EQ(result["changed"], true);
  EXPECT_EQ(result["file"], "/etc/tlp.conf");
  EXPECT_THAT(result["backup"].get<std::string>(), ::testing::MatchesRegex(R"(/etc/tlp\.conf\.backup\.[0-9]+)"));
  EXPECT_EQ(result["exit_status"], 0);
  EXPECT_EQ(result["tlp_uses_all"], true);
  EXPECT_EQ(result["settings"]["CPU_SCALING_GOVERNOR_ON_BAT"], "powersave");
  EXPECT_FALSE(result["settings"].contains("START_CHARGE_THRESH_BAT0"));
  EXPECT_THAT(result["left_out"], Contains(Json{{"key", "CPU_SCALING_GOVERNOR_ON_AC"},
                                                {"value", "ondemand"},
                                                {"reason", "this machine offers: performance powersave"}}));
  EXPECT_FALSE(result.contains("error"));

  const auto entries = there.ListDir("/etc");
  laptop->machine->ClearCalls();
  RunResult second = RunIn(there, programs_, {"--plan", planPath, "--yes", "--result", "/run/second.json"});
  ASSERT_TRUE(second.exit.Success()) << second.exit.Describe() << "\n" << second.out << second.err;
  EXPECT_THAT(second.out, HasSubstr("\nNothing to change: TLP already uses these settings.\n"));
  EXPECT_THAT(second.out, Not(HasSubstr("Backed up")));
  EXPECT_EQ(there.ListDir("/etc"), entries) << "a backup was made";
  EXPECT_EQ(there.ReadFile("/etc/tlp.conf"), file);
  EXPECT_THAT(laptop->machine->Calls(), Not(Contains("tlp start")));
  result = ReadJson(there, "/run/second.json");
  EXPECT_EQ(result["changed"], false);
  EXPECT_EQ(result["backup"], nullptr);
  EXPECT_EQ(result["tlp_uses_all"], true);
  EXPECT_EQ(result["exit_status"], 0);
  EXPECT_EQ(result["left_out"].size(), 3u) << result.dump();
}

// A plan that is not one this program can apply: status 2, the file and the
// place named, and nothing read from the machine or changed on it; the result
// says the same.
TEST_F(Plans, ABrokenPlanIsRefusedWithItsPlaceAndChangesNothing) {
  const std::string good = DryRunPlan("good");
  Json doc = Json::parse(good);
  struct Case {
    const char* name;
    std::optional<std::string> plan;  // nothing: no file
    std::string error;
  };
  std::vector<Case> cases;
  Json governor = doc;
  governor["settings"]["CPU_SCALING_GOVERNOR_ON_AC"] = "turbo";
  cases.push_back({"a governor no kernel has", governor.dump(),
                   "settings.CPU_SCALING_GOVERNOR_ON_AC: invalid CPU governor: turbo"});
  Json typed = doc;
  typed["settings"]["TLP_ENABLE"] = 1;
  cases.push_back({"a setting that is no string", typed.dump(), "settings.TLP_ENABLE: not a string"});
  Json later = doc;
  later["kelvora_plan"] = 2;
  cases.push_back({"a later version", later.dump(), "kelvora_plan: version 2 is not known (this Kelvora reads "
                                                    "version 1)"});
  cases.push_back({"not JSON", good.substr(0, good.size() / 2), "not JSON: "});
  cases.push_back({"no file", std::nullopt, "open /run/plan.json: no such file or directory"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.plan) {
      ASSERT_TRUE(sandbox_->WriteFile(planPath, *c.plan));
    } else {
      ASSERT_TRUE(sandbox_->RemoveFile(planPath));
    }
    machine_->ClearCalls();
    const auto entries = sandbox_->ListDir("/etc");
    RunResult r = RunHere({"--plan", planPath, "--yes", "--result", "/run/result.json"});
    EXPECT_EQ(r.exit.Describe(), "exit status 2");
    EXPECT_THAT(r.err, HasSubstr("kelvora: invalid plan /run/plan.json: " + c.error));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(machine_->Calls(), std::vector<std::string>{});
    EXPECT_EQ(sandbox_->ListDir("/etc"), entries);
    EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
    Json result = ReadJson(*sandbox_, "/run/result.json");
    EXPECT_EQ(result["exit_status"], 2);
    EXPECT_EQ(result["changed"], false);
    EXPECT_THAT(result["error"].get<std::string>(), HasSubstr(c.error));
  }
}

// Without --yes only the approval question is asked; "n" changes nothing.
// A missing TLP is an error with --yes, and installed with --install-tlp.
TEST_F(Plans, WithoutYesOnlyTheApprovalIsAskedAndTLPIsInstalledOnlyWhenToldTo) {
  ASSERT_FALSE(DryRunPlan("good").empty());
  service_.reset();
  RunResult refused = RunHere({"--plan", planPath}, "n\n");
  EXPECT_EQ(refused.exit.Describe(), "exit status 1");
  EXPECT_THAT(refused.out, HasSubstr(approvalQuestion));
  EXPECT_THAT(refused.out, Not(HasSubstr("USER PREFERENCES")));
  EXPECT_THAT(refused.out, Not(HasSubstr("Keep the")));
  EXPECT_EQ(FailureText(refused.out), "failed to present configuration: configuration rejected by user");
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));

  // A dry run of the plan shows what it would do here, and asks nothing.
  RunResult dry = RunHere({"--plan", planPath, "--dry-run"});
  ASSERT_TRUE(dry.exit.Success()) << dry.exit.Describe() << "\n" << dry.out;
  EXPECT_THAT(dry.out, HasSubstr("\nDry run: nothing has been changed. A run with these answers would write "
                                 "/etc/tlp.conf so:\n"));
  EXPECT_THAT(dry.out, Not(HasSubstr("(y/N)")));
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));

  machine_->RemoveTLPCommand();
  RunResult missing = RunHere({"--plan", planPath, "--yes"});
  EXPECT_EQ(missing.exit.Describe(), "exit status 1");
  EXPECT_EQ(FailureText(missing.out), "failed to handle TLP installation: TLP is not installed, and --yes installs "
                                      "it only with --install-tlp");
  EXPECT_THAT(machine_->Calls(), Not(Contains(HasSubstr("install"))));

  RunResult installed = RunHere({"--plan", planPath, "--yes", "--install-tlp"});
  ASSERT_TRUE(installed.exit.Success()) << installed.exit.Describe() << "\n" << installed.out;
  EXPECT_THAT(machine_->Calls(), Contains(HasSubstr("apt install")));
  EXPECT_THAT(installed.out, Not(HasSubstr("(y/N)")));
  ExpectWrittenFile(EtcFile("tlp.conf").value_or(""), GoodConfiguration());
}

using RunPlans = EndToEnd;

// After the approval an interactive run saves what was approved, the answer
// to keep the current file's own settings included; the same run once more
// has nothing to change and says so.
TEST_F(RunPlans, AnApprovedRunSavesItsPlanAndTheSameRunAgainChangesNothing) {
  StartService("good");
  ASSERT_TRUE(sandbox_->WriteFile("/etc/tlp.conf", std::string(InitialTLPConf) + "DISK_DEVICES=nvme0n1\n"));
  Answers answers;
  answers.review = "n\ny";
  RunResult r = RunIn(*sandbox_, programs_, {"--save-plan", "/run/saved.json", "--result", "/run/first.json"},
                      answers.Text());
  ASSERT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  Json plan = ReadJson(*sandbox_, "/run/saved.json");
  ASSERT_TRUE(plan.is_object());
  EXPECT_EQ(plan["keep_current_settings"], false);
  EXPECT_EQ(plan["answers"]["power_profile"], "balanced");
  EXPECT_EQ(plan["service"]["provider"], "groq");
  EXPECT_FALSE(plan["service"]["model"].get<std::string>().empty());
  EXPECT_EQ(plan["description"], GoodConfiguration().description);
  EXPECT_EQ(ReadJson(*sandbox_, "/run/first.json")["changed"], true);

  machine_->ClearCalls();
  const auto entries = sandbox_->ListDir("/etc");
  RunResult again = RunIn(*sandbox_, programs_, {"--result", "/run/second.json"}, Answers{}.Text());
  ASSERT_TRUE(again.exit.Success()) << again.exit.Describe() << "\n" << again.out;
  EXPECT_TRUE(again.out.ends_with("\nNothing to change: TLP already uses these settings.\n")) << again.out;
  EXPECT_EQ(sandbox_->ListDir("/etc"), entries);
  EXPECT_THAT(machine_->Calls(), Not(Contains("tlp start")));
  EXPECT_EQ(ReadJson(*sandbox_, "/run/second.json")["changed"], false);
}

// A plan that could not be saved is found before the first question.
TEST_F(RunPlans, APlanThatCannotBeSavedStopsTheRunBeforeTheQuestions) {
  RunResult r = RunIn(*sandbox_, programs_, {"--save-plan", "/run/none/plan.json"}, Answers{}.Text());
  EXPECT_EQ(r.exit.Describe(), "exit status 1");
  EXPECT_EQ(FailureText(r.out), "failed to save plan /run/none/plan.json: open /run/none: no such file or directory");
  EXPECT_THAT(r.out, Not(HasSubstr("USER PREFERENCES")));
  EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
}

// The result of runs that fail: written all the same, with the failure line
// and the exit status; when TLP does not use a setting, which one and what it
// uses instead.
TEST_F(RunPlans, TheResultOfAFailedRunNamesTheFailure) {
  StartService("good");
  Answers refuse;
  refuse.review = "n";
  RunResult r = RunIn(*sandbox_, programs_, {"--result", "/run/refused.json"}, refuse.Text());
  EXPECT_EQ(r.exit.Describe(), "exit status 1");
  Json result = ReadJson(*sandbox_, "/run/refused.json");
  EXPECT_EQ(result["exit_status"], 1);
  EXPECT_EQ(result["changed"], false);
  EXPECT_EQ(result["tlp_uses_all"], nullptr);
  EXPECT_EQ(result["error"], "failed to present configuration: configuration rejected by user");

  // A later file sets the governor on battery otherwise, as far as TLP says.
  machine_->WriteLayerFile("tlp-stat-extra", "/etc/tlp.d/99-site.conf L0001: CPU_SCALING_GOVERNOR_ON_BAT=\"performance\"\n");
  r = RunIn(*sandbox_, programs_, {"--result", "/run/not-used.json"}, Answers{}.Text());
  EXPECT_EQ(r.exit.Describe(), "exit status 1");
  result = ReadJson(*sandbox_, "/run/not-used.json");
  EXPECT_EQ(result["exit_status"], 1);
  EXPECT_EQ(result["changed"], true);
  EXPECT_EQ(result["tlp_uses_all"], false);
  EXPECT_EQ(result["not_used"], (Json{{{"key", "CPU_SCALING_GOVERNOR_ON_BAT"},
                                       {"approved", "powersave"},
                                       {"used", "performance"},
                                       {"source", "/etc/tlp.d/99-site.conf L0001"}}}));
  EXPECT_EQ(result["error"], "failed to apply configuration: TLP does not use 1 of the approved settings");
}

// A key the model echoes into its texts is in neither the plan nor the
// result.
TEST_F(RunPlans, NeitherThePlanNorTheResultHoldsAnEchoedKey) {
  StartService("echo-key-in-settings");
  Answers answers;
  answers.key = "gsk-echoed-4c9e1f7a2b5d8e03";
  answers.review = "\ny";  // keep the current file's own settings, then approve
  RunResult r = RunIn(*sandbox_, programs_, {"--save-plan", "/run/echo.json", "--result", "/run/echo-result.json"},
                      answers.Text());
  EXPECT_EQ(r.exit.Describe(), "exit status 1") << r.out;
  const std::string plan = sandbox_->ReadFile("/run/echo.json").value_or("");
  const std::string result = sandbox_->ReadFile("/run/echo-result.json").value_or("");
  EXPECT_THAT(plan, HasSubstr("\"description\": \"Your key is [redacted]\""));
  EXPECT_THAT(result, HasSubstr("invalid value for DISK_DEVICES: [redacted];x"));
  for (const std::string& text : {plan, result}) EXPECT_THAT(text, Not(HasSubstr(answers.key)));
}

}  // namespace
}  // namespace kelvora::e2e
