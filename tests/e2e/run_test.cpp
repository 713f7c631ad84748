// Whole successful runs of the real binary: each of the four provider choices
// over a pipe, and one run on a real terminal.
#include <gtest/gtest.h>
#include <termios.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "support/e2e/harness.h"
#include "support/e2e/screens.h"

namespace kelvora::e2e {
namespace {

const std::string testPrompt =
    "Respond with a JSON object containing 'status': 'OK' to confirm the connection is working.";

// The configuration prompt for the fixture laptop and answers given with Enter.
const std::string configurationPrompt =
    "Generate TLP configuration in JSON format.\n\n"
    "System: Laptop, ubuntu, 2 cores\n"
    "Profile: balanced, Use: general, Mode: adaptive\n"
    "Battery priority: balanced\n"
    "Special requirements: none\n"
    "TLP release: 1.10.2\n"
    "CPU frequency driver: unknown\n"
    "CPU governors offered: unknown\n"
    "Energy-performance preferences offered: unknown\n"
    "Platform profiles offered: unknown\n"
    "PCIe ASPM policies offered: unknown\n"
    "Batteries: BAT0 (charge thresholds: start and stop)\n"
    "Disks: NVMe SSD, MMC SSD\n"
    "Wi-Fi: unknown\n\n"
    "Use only settings that TLP 1.10.2 knows, and only values this machine offers as listed above; where a list is "
    "unknown, leave its settings out.\n\n"
    "Return JSON with this structure:\n"
    "{\"description\": \"Config description\", \"settings\": {\"TLP_ENABLE\": \"1\", \"CPU_SCALING_GOVERNOR_ON_AC\": "
    "\"performance\", \"CPU_SCALING_GOVERNOR_ON_BAT\": \"powersave\", \"DISK_APM_LEVEL_ON_AC\": \"254\", "
    "\"DISK_APM_LEVEL_ON_BAT\": \"128\", \"WIFI_PWR_ON_AC\": \"off\", \"WIFI_PWR_ON_BAT\": \"on\", "
    "\"USB_AUTOSUSPEND\": \"1\"}, \"rationale\": {\"CPU_SCALING_GOVERNOR_ON_AC\": \"Max performance on AC\"}, "
    "\"warnings\": [\"Monitor temperatures\"]}\n\n"
    "Generate 8-10 TLP settings for this system.";

// The exact bytes of a request body (members in name order, compact): the
// built-in services get a budget that fits their free plans (1024 for the
// connection test, 4096 for the configuration) and a low reasoning effort, a
// custom service the body it has always been sent.
std::string chatBody(const std::string& prompt, const std::string& model, const std::string& provider, bool test) {
  const bool builtIn = provider != "custom";
  nlohmann::json body = {{"max_tokens", builtIn ? (test ? 1024 : 4096) : 1500},
                         {"messages", {{{"content", prompt}, {"role", "user"}}}},
                         {"model", model},
                         {"response_format", {{"type", "json_object"}}},
                         {"temperature", 0.3}};
  if (provider == "groq") body["reasoning_effort"] = "low";
  if (provider == "openrouter") body["reasoning"] = {{"effort", "low"}, {"exclude", true}};
  return body.dump();
}
std::string generateContentBody(const std::string& prompt, bool test) {
  nlohmann::json body = {{"contents", {{{"parts", {{{"text", prompt}}}}}}},
                         {"generationConfig",
                          {{"maxOutputTokens", test ? 1024 : 4096},
                           {"responseMimeType", "application/json"},
                           {"thinkingConfig", {{"thinkingLevel", "low"}}}}}};
  return body.dump();
}

struct ProviderCase {
  std::string name;
  std::string choice;
  std::vector<std::string> questions;  // answers to the provider's own questions
  std::string questionScreen;          // those questions as shown, between the menu and the key prompt
  std::string provider;
  std::string model;
  std::string host;
  std::string path;
  bool gemini = false;
};

std::vector<ProviderCase> providerCases() {
  return {
      {"Groq", "1", {}, "", "groq", "openai/gpt-oss-20b", "api.groq.com", "/openai/v1/chat/completions"},
      {"OpenRouter", "2", {""}, "Model name [openrouter/free]: ", "openrouter", "openrouter/free", "openrouter.ai",
       "/api/v1/chat/completions"},
      {"Gemini", "3", {}, "", "gemini", "gemini-flash-latest", "generativelanguage.googleapis.com",
       "/v1beta/models/gemini-flash-latest:generateContent", true},
      {"Custom", "4", {CustomEndpoint, "local/tlp-tuner-7b"}, "API endpoint: Model name: ", "custom",
       "local/tlp-tuner-7b", "llm.internal.test:8443", "/v1/chat/completions"},
  };
}

void PrintTo(const ProviderCase& c, std::ostream* os) { *os << c.name; }

class SuccessfulRun : public EndToEnd, public ::testing::WithParamInterface<ProviderCase> {};

TEST_P(SuccessfulRun, ConfiguresTLPThroughTheChosenService) {
  const ProviderCase& c = GetParam();
  StartService("good");
  Answers answers;
  answers.provider = c.choice;
  answers.providerQuestions = c.questions;
  RunResult r = Run(answers);
  const Expected good = GoodConfiguration();

  EXPECT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_EQ(r.err, "");

  // The screens, in run order.
  size_t pos = 0;
  for (const std::string& screen :
       {WelcomeText(), DefaultQuestionnaire(),
        ProviderMenu() + c.questionScreen + "\nEnter your API key for " + c.provider +
            ": \u2713 AI service configured successfully!\n"}) {
    size_t at = r.out.find(screen, pos);
    ASSERT_NE(at, std::string::npos) << "screen not found after offset " << pos << ":\n" << screen << "\n--- in:\n" << r.out;
    pos = at + screen.size();
  }
  ExpectReviewScreen(r.out, good);
  EXPECT_TRUE(r.out.ends_with(SuccessEndingOf(r.out, good.settings.size()))) << r.out;
  EXPECT_EQ(r.out.find("TLP is not installed"), std::string::npos);

  // The log lines, with the backup named after the time of the run.
  auto logs = LogLines(r.out, LogsIn::ScreenOutput);
  ASSERT_EQ(logs.size(), 9u) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(logs[5], m,
                               std::regex(R"(level=INFO msg="Backed up existing configuration" component=tlp )"
                                          R"(backup=/etc/tlp\.conf\.backup\.(\d+))")))
      << logs[5];
  const std::string backup = "tlp.conf.backup." + m[1].str();
  long long seconds = std::stoll(m[1].str());
  EXPECT_GE(seconds, r.startedUnix);
  EXPECT_LE(seconds, r.endedUnix);
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "level=INFO msg=\"Starting Kelvora\" version=1.0.0",
                      "level=INFO msg=\"System detected\" distro=ubuntu version=24.04 arch=amd64",
                      "level=INFO msg=\"Generating TLP configuration using AI\" component=ai provider=" + c.provider +
                          " model=" + c.model,
                      "level=INFO msg=\"TLP configuration generated successfully\" component=ai settings_count=" +
                          std::to_string(good.settings.size()),
                      "level=INFO msg=\"Applying TLP configuration\" component=tlp",
                      logs[5],
                      "level=INFO msg=\"Reloading TLP configuration\" component=tlp",
                      "level=INFO msg=\"TLP configuration applied successfully\" component=tlp",
                      "level=INFO msg=\"TLP configuration applied successfully\"",
                  }));

  // The file written, the backup of the old one, and TLP told to apply it.
  auto written = EtcFile("tlp.conf");
  ASSERT_TRUE(written);
  ExpectWrittenFile(*written, good);
  EXPECT_EQ(EtcFile(backup), std::string(InitialTLPConf));
  EXPECT_EQ(TLPEntries(), (std::vector<std::string>{"tlp.conf", backup}));
  EXPECT_EQ(TLPEntries("/etc/default"), std::vector<std::string>{});
  EXPECT_EQ(machine_->Calls(),
            (std::vector<std::string>{"tlp --version", "systemctl is-active tlp", PowerManagersProbe, "tlp start", "tlp-stat -c",
                                      "systemctl is-enabled tlp"}));

  // Two requests on one connection: the test, then the configuration request
  // with the fixture laptop in its prompt.
  auto requests = service_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(service_->Connections(), 1);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const RecordedRequest& q = requests[i];
    const std::string& prompt = i == 0 ? testPrompt : configurationPrompt;
    EXPECT_EQ(q.Method, "POST");
    EXPECT_EQ(q.Path, c.path);
    EXPECT_EQ(q.Headers.at("host"), c.host);
    EXPECT_EQ(q.Headers.at("content-type"), "application/json");
    EXPECT_EQ(q.Body, c.gemini ? generateContentBody(prompt, i == 0) : chatBody(prompt, c.model, c.provider, i == 0));
    if (c.gemini) {
      // The key travels in a header, so no address carries it.
      EXPECT_FALSE(q.Headers.contains("authorization"));
      EXPECT_EQ(q.Headers.at("x-goog-api-key"), answers.key);
    } else {
      EXPECT_EQ(q.Headers.at("authorization"), "Bearer " + answers.key);
    }
  }
  EXPECT_EQ(r.out.find(answers.key), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EveryProvider, SuccessfulRun, ::testing::ValuesIn(providerCases()),
                         [](const auto& info) { return info.param.name; });

using TerminalRun = EndToEnd;

// On a terminal the key is typed with echo off, and echo is back for the
// answers that follow.
TEST_F(TerminalRun, KeyIsNotEchoedAndEchoComesBack) {
  StartService("good");
  auto session = Start(Session::Mode::Terminal);
  const std::string key = "gsk-typed-on-a-terminal-0815";
  session->Write("\n\n\n\n\ny\n1\n");
  ASSERT_TRUE(session->WaitFor("Enter your API key for groq: ")) << session->Output();
  ASSERT_TRUE(WaitUntil([&] { return !session->TerminalEchoes(); }, milliseconds(10000))) << "echo never went off";
  session->Write(key + "\n");
  ASSERT_TRUE(WaitUntil([&] { return session->TerminalEchoes(); }, milliseconds(10000))) << "echo never came back";
  ASSERT_TRUE(session->WaitFor("Do you want to apply this configuration? (y/N): ")) << session->Output();
  session->Write("yes\n");
  RunResult r = Finish(*session);

  EXPECT_TRUE(r.exit.Success()) << r.exit.Describe() << "\n" << r.out;
  EXPECT_EQ(r.out.find(key), std::string::npos) << r.out;
  // The line break after the hidden key comes from the program; the answer
  // after it is echoed by the terminal again.
  EXPECT_NE(r.out.find("Enter your API key for groq: \n\u2713 AI service configured successfully!\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Do you want to apply this configuration? (y/N): yes\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(SuccessEndingOf(r.out, GoodConfiguration().settings.size()))) << r.out;
  EXPECT_TRUE(session->TerminalEchoes());
  auto requests = service_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Headers.at("authorization"), "Bearer " + key);
}

}  // namespace
}  // namespace kelvora::e2e
