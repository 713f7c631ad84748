#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ai/client.h"
#include "ai/client_steps.h"
#include "ai/endpoints.h"
#include "ai/provider.h"
#include "support/ai_service/stand_in_service.h"
#include "support/test_support.h"
#include "types/types.h"
#include "utils/console.h"
#include "utils/context.h"
#include "utils/log_format.h"
#include "utils/logger.h"

namespace kelvora::ai {
namespace {

using testing::CapturedOutput;
using testing::ChatReply;
using testing::QueueHandler;
using testing::Reply;
using testing::ScriptedInput;
using testing::StandInService;
using testing::StatusReply;

// Stands at the start of the screen text in each dialogue, so expectations append what follows it.
// It ends without a line break, and scripted answers do not appear on the screen, so the next
// question comes straight after "[1]: ".
const std::string menu =
    "\n==================================================\n"
    "AI SERVICE CONFIGURATION\n"
    "==================================================\n"
    "\n"
    "Available AI providers:\n"
    "1. Groq (Fast inference)\n"
    "2. OpenRouter (Multiple models)\n"
    "3. Gemini (Google)\n"
    "4. Custom (OpenAI-compatible)\n"
    "Select provider (1-4) [1]: ";

// Hands the running service to the caller, or records a failure and returns null. ASSERT macros
// need a function returning void, so the callers stop the test themselves with ASSERT_NE.
std::unique_ptr<StandInService> startService(testing::Handler handler) {
  auto service = StandInService::Start({}, std::move(handler));
  if (!service) {
    ADD_FAILURE() << service.error().Text();
    return nullptr;
  }
  return std::move(*service);
}

ServiceChoices withModel(std::string model) {
  ServiceChoices choices;
  choices.Model = std::move(model);
  return choices;
}

ServiceChoices withBudget(std::optional<int64_t> maxTokens) {
  ServiceChoices choices;
  choices.MaxTokens = maxTokens;
  return choices;
}

// One dialogue over scripted input, its screen and its log kept apart.
struct Dialogue {
  explicit Dialogue(std::string_view input) : in(input) {}
  // The client gets a logger that writes to `log`, so the Dialogue has to outlive the client; the
  // tests ensure this by declaring the client after it.
  utils::Result<std::unique_ptr<Client>> Run() {
    utils::Console console(in.Fd(), screen.Fd());
    return ConfigureClient(console, utils::NewLoggerWithOutput(log.Fd()));
  }
  ScriptedInput in;
  CapturedOutput screen;
  CapturedOutput log;
};

TEST(ConfigureClientTest, ChoicesUpToTheKeyPrompt) {
  // An empty key ends the dialogue before any request, so the built-in
  // providers are seen without reaching their services.
  struct Case {
    const char* name;
    std::string input;
    std::string afterMenu;
  };
  // Each input line answers one question. In "2\n\n\n" the 2 picks OpenRouter, the first empty
  // line accepts the default model and the second is the empty key. Input that has ended counts as
  // an empty answer, and a key of blanks and tabs counts as no key.
  const Case cases[] = {
      {"empty answer chooses groq", "\n\n", "\nEnter your API key for groq: "},
      {"1 chooses groq", "1\n\n", "\nEnter your API key for groq: "},
      {"blanks around 3 choose gemini", " 3 \n\n", "\nEnter your API key for gemini: "},
      {"2 asks the model with its default", "2\n\n\n",
       "Model name [openrouter/free]: \nEnter your API key for openrouter: "},
      {"4 asks endpoint and model without defaults", "4\n\n\n\n",
       "API endpoint: Model name: \nEnter your API key for custom: "},
      {"input ended before the menu answer", "", "\nEnter your API key for groq: "},
      {"input ended at the key", "3\n", "\nEnter your API key for gemini: "},
      {"a key line of blanks", "1\n  \t \n", "\nEnter your API key for groq: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dialogue d(c.input);
    auto client = d.Run();
    ASSERT_FALSE(client.has_value());
    // In the case for 4 the endpoint and the model are empty too, yet the missing key is what gets
    // reported.
    EXPECT_EQ(client.error().Text(), "API key is required");
    // Comparing the whole screen also shows that no success line and no further question was
    // printed.
    EXPECT_EQ(d.screen.Text(), menu + c.afterMenu);
    EXPECT_EQ(d.log.Text(), "");
  }
}

// The command line's --model is the default answer of the model questions
// (Groq and Gemini ask none: their model is replaced, see the end-to-end runs).
TEST(ConfigureClientTest, ModelFromTheCommandLine) {
  struct Case {
    const char* name;
    std::string input;
    std::string afterMenu;
  };
  const Case cases[] = {
      {"OpenRouter offers it", "2\n\n\n",
       "Model name [meta-llama/llama-3.3-70b-instruct:free]: \nEnter your API key for openrouter: "},
      {"a custom service offers it", "4\n\n\n\n",
       "API endpoint: Model name [meta-llama/llama-3.3-70b-instruct:free]: \nEnter your API key for custom: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInput in(c.input);
    CapturedOutput screen, log;
    utils::Console console(in.Fd(), screen.Fd());
    auto client = ConfigureClient(console, utils::NewLoggerWithOutput(log.Fd()),
                                  withModel("meta-llama/llama-3.3-70b-instruct:free"));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().Text(), "API key is required");
    EXPECT_EQ(screen.Text(), menu + c.afterMenu);
  }

  // Taken when the answer is empty, replaced by a typed one.
  auto service = startService(QueueHandler({ChatReply("OK"), ChatReply("OK")}));
  ASSERT_NE(service, nullptr);
  for (const auto& [typed, model] : {std::pair{"", "tuned-7b"}, std::pair{"other-3b", "other-3b"}}) {
    SCOPED_TRACE(typed);
    ScriptedInput in("4\n" + service->URL("/v1/chat/completions") + "\n" + typed + "\nsk-x\n");
    CapturedOutput screen, log;
    utils::Console console(in.Fd(), screen.Fd());
    auto client = ConfigureClient(console, utils::NewLoggerWithOutput(log.Fd()), withModel("tuned-7b"));
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    EXPECT_EQ((*client)->Config().Model, model);
  }
}

// The model is part of the path here, so it is percent-encoded: in the last case "/" becomes %2F
// and "%" itself becomes %25. A bare "?" or "#" would end the path early. The colon before
// generateContent is a separator and stays as it is.
TEST(ConfigureClientTest, GeminiNamesTheModelInItsPath) {
  EXPECT_EQ(GeminiEndpointFor("gemini-flash-latest"),
            "https://generativelanguage.googleapis.com/v1beta/models/gemini-flash-latest:generateContent");
  EXPECT_EQ(GeminiEndpointFor("gemini-flash-lite-latest"),
            "https://generativelanguage.googleapis.com/v1beta/models/gemini-flash-lite-latest:generateContent");
  // Nothing in a model name can change where the request goes.
  EXPECT_EQ(GeminiEndpointFor("a/b?c#d e%"),
            "https://generativelanguage.googleapis.com/v1beta/models/a%2Fb%3Fc%23d%20e%25:generateContent");
}

TEST(ConfigureClientTest, InvalidSelectionAsksNothingMore) {
  // The answer must be exactly one of the four digits once blanks around it are removed: "01" is
  // not taken as 1, "12" is not cut to its first digit, and a digit outside ASCII does not count.
  for (const char* answer : {"0", "5", "12", "01", "groq", "a", "1 2", "\xEF\xBC\x91" /* fullwidth 1 */}) {
    SCOPED_TRACE(answer);
    // A key line follows the bad answer, so a dialogue that went on would have input to read. The
    // screen holding just the menu shows that it did not.
    Dialogue d(std::string(answer) + "\nkey\n");
    auto client = d.Run();
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().Text(), "invalid provider selection");
    EXPECT_EQ(d.screen.Text(), menu);
  }
}

TEST(ConfigureClientTest, CustomServiceConfiguredAndTested) {
  auto service = startService(QueueHandler({ChatReply("{\"status\": \"OK\"}")}));
  ASSERT_NE(service, nullptr);
  const std::string endpoint = service->URL("/v1/chat/completions");

  // The model loses the blanks around it, while the key ends at its first blank: "abc def" becomes
  // "abc". The last line is left over after the final question.
  Dialogue d("4\n" + endpoint + "\n  my-model  \nabc def\nnot read\n");
  auto client = d.Run();
  ASSERT_TRUE(client.has_value()) << client.error().Text();

  EXPECT_EQ(d.screen.Text(), menu +
                                 "API endpoint: Model name: \n"
                                 "Enter your API key for custom: "
                                 "✓ AI service configured successfully!\n");
  // Compares the whole configuration, including the token limit and the temperature, which the
  // dialogue does not ask for.
  EXPECT_EQ((*client)->Config(), (types::AIConfig{.Provider = "custom",
                                                  .APIKey = "abc",
                                                  .Endpoint = endpoint,
                                                  .Model = "my-model",
                                                  .MaxTokens = 1500,
                                                  .Temperature = 0.3}));
  // Nothing at INFO or above.
  EXPECT_EQ(d.log.Text(), "");

  auto requests = service->Requests();
  // Configuring costs exactly one request, the connection test.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].Key(), "abc");
  EXPECT_EQ(requests[0].Prompt(), ConnectionTestPrompt);
  EXPECT_EQ(ConnectionTestPrompt.size(), 90u);
}

// A local server's endpoint as its documentation gives it ends in /v1: the
// chat-completions path is added; Ollama's own API is refused with the
// address to use; anything else is taken as typed.
TEST(ConfigureClientTest, CustomEndpointAsLocalServersWriteIt) {
  struct Case {
    std::string typed;
    std::string want;  // or the error
    bool refused;
  };
  const Case cases[] = {
      {"http://localhost:11434/v1", "http://localhost:11434/v1/chat/completions", false},
      {"http://localhost:1234/v1/", "http://localhost:1234/v1/chat/completions", false},
      {"http://127.0.0.1:8080/v1?x=1", "http://127.0.0.1:8080/v1/chat/completions?x=1", false},
      {"https://llm.internal.test:8443/v1/chat/completions", "https://llm.internal.test:8443/v1/chat/completions",
       false},
      {"https://api.example.com/openai/v1", "https://api.example.com/openai/v1/chat/completions", false},
      {"http://host/v10", "http://host/v10", false},
      {"", "", false},
      {"http://localhost:11434/api/chat",
       "the endpoint http://localhost:11434/api/chat is Ollama's own API, which Kelvora does not speak; use its "
       "chat-completions endpoint http://localhost:11434/v1/chat/completions",
       true},
      {"http://me:secret@localhost:11434/api/chat?x=1",
       "the endpoint http://me:***@localhost:11434/api/chat is Ollama's own API, which Kelvora does not speak; use "
       "its chat-completions endpoint http://me:***@localhost:11434/v1/chat/completions",
       true},
      {"http://localhost:11434/api/generate",
       "the endpoint http://localhost:11434/api/generate is Ollama's own API, which Kelvora does not speak; use its "
       "chat-completions endpoint http://localhost:11434/v1/chat/completions",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto endpoint = CustomEndpoint(c.typed);
    if (c.refused) {
      ASSERT_FALSE(endpoint);
      EXPECT_EQ(endpoint.error().Text(), c.want);
    } else {
      ASSERT_TRUE(endpoint) << endpoint.error().Text();
      EXPECT_EQ(*endpoint, c.want);
    }
  }
}

// A server on this machine may be given no key, and then hears of none; one
// elsewhere still needs a key.
TEST(ConfigureClientTest, NoKeyForAServerOnThisMachine) {
  auto service = startService([](const testing::RecordedRequest&) { return ChatReply("{\"status\": \"OK\"}"); });
  ASSERT_NE(service, nullptr);
  for (const std::string& host : {std::string("localhost"), std::string("127.0.0.1")}) {
    SCOPED_TRACE(host);
    const std::string endpoint = "http://" + host + ":" + std::to_string(service->Port()) + "/v1";
    Dialogue d("4\n" + endpoint + "\nqwen3:8b\n\n");
    auto client = d.Run();
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    EXPECT_EQ((*client)->Config().APIKey, "");
    EXPECT_EQ((*client)->Config().Endpoint, endpoint + "/chat/completions");
    EXPECT_EQ(d.screen.Text(), menu +
                                   "API endpoint: The endpoint ends in /v1: the requests go to " + endpoint +
                                   "/chat/completions.\n"
                                   "Model name: \n"
                                   "Enter your API key for custom: No API key: the server is on this machine, and "
                                   "its requests carry none.\n"
                                   "✓ AI service configured successfully!\n");
    auto requests = service->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_FALSE(requests.back().Headers.contains("authorization"));
  }
  Dialogue elsewhere("4\nhttps://llm.example.com/v1\nqwen3:8b\n\n");
  auto refused = elsewhere.Run();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "API key is required");
}

// The budgets: 4096 for a built-in service's configuration request and 1024
// for its connection test, the plain form's 1500 for both of a custom one;
// --max-tokens sets the configuration's and caps the test's.
TEST(ConfigureClientTest, BudgetsOfEachService) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<int64_t> maxTokens;
    int64_t configuration;
    int64_t test;
  };
  auto service = startService([](const testing::RecordedRequest&) { return ChatReply("{\"status\": \"OK\"}"); });
  ASSERT_NE(service, nullptr);
  const std::string custom = "4\n" + service->URL("/v1/chat/completions") + "\nm\nk\n";
  const Case cases[] = {
      {"custom", custom, std::nullopt, 1500, 1500},
      {"custom with --max-tokens 8000", custom, 8000, 8000, 1500},
      {"custom with --max-tokens 512", custom, 512, 512, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInput in(c.input);
    CapturedOutput screen, log;
    utils::Console console(in.Fd(), screen.Fd());
    const std::size_t before = service->Requests().size();
    auto client = ConfigureClient(console, utils::NewLoggerWithOutput(log.Fd()), withBudget(c.maxTokens));
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    EXPECT_EQ((*client)->Config().MaxTokens, c.configuration);
    auto requests = service->Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_NE(requests.back().Body.find("{\"max_tokens\":" + std::to_string(c.test) + ","), std::string::npos)
        << requests.back().Body;
  }
  EXPECT_EQ(BuiltInBudget, 4096);
  EXPECT_EQ(ConnectionTestBudget, 1024);
}

TEST(ConfigureClientTest, ConnectionTestVerdict) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // empty when the test passes
  };
  // The verdict rests on an "ok" in either case anywhere in the reply, so "Booking" passes while
  // "O K" fails. Errors after "connection test failed:" mean that no usable answer came back; the
  // others quote an answer that lacked the word. A quoted answer is limited to 4096 bytes, so of
  // 5000 bytes the first 4096 are shown, followed by both sizes.
  const Case cases[] = {
      {"ok in lower case", ChatReply("ok"), ""},
      {"status OK", ChatReply("{\"status\": \"OK\"}"), ""},
      {"Looking good", ChatReply("Looking good"), ""},
      {"OK inside a word", ChatReply("Booking confirmed"), ""},
      {"status ready", ChatReply("{\"status\":\"ready\"}"),
       "failed to validate AI connection: unexpected response from AI service: {\"status\":\"ready\"}"},
      {"o and k apart", ChatReply("O K"), "failed to validate AI connection: unexpected response from AI service: O K"},
      {"empty reply", ChatReply(""), "failed to validate AI connection: unexpected response from AI service: "},
      {"rejected key", StatusReply(401, "{\"error\":{\"message\":\"Invalid API Key\"}}"),
       "failed to validate AI connection: connection test failed: API request failed with status 401: "
       "{\"error\":{\"message\":\"Invalid API Key\"}}"},
      {"reply of another shape", StatusReply(200, "{\"choices\":[]}"),
       "failed to validate AI connection: connection test failed: unexpected response format"},
      {"cut at the token limit", testing::CutAtTokenLimit(testing::RecordedRequest{}),
       "failed to validate AI connection: connection test failed: the service's answer was cut at its token limit"},
      {"a long reply without it, cut where shown", ChatReply(std::string(5000, 'n')),
       "failed to validate AI connection: unexpected response from AI service: " + std::string(4096, 'n') +
           " ... [4096 of 5000 bytes shown]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, so that the request count at the end belongs to this case
    // alone.
    auto service = startService(QueueHandler({c.reply}));
    ASSERT_NE(service, nullptr);
    Dialogue d("4\n" + service->URL("/v1/chat/completions") + "\nm\nsk-test\n");
    auto client = d.Run();
    if (c.error.empty()) {
      ASSERT_TRUE(client.has_value()) << client.error().Text();
      EXPECT_TRUE(d.screen.Text().ends_with("✓ AI service configured successfully!\n"));
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().Text(), c.error);
      // On failure the screen stops at the key question: the error is returned to the caller and
      // not printed by the dialogue.
      EXPECT_TRUE(d.screen.Text().ends_with("Enter your API key for custom: "));
    }
    // One request whatever the outcome: a rejected key or a cut answer is not tried again.
    EXPECT_EQ(service->Requests().size(), 1u);
  }
}

TEST(ConfigureClientTest, KeyEchoedByTheServiceIsNotShown) {
  auto service = startService(*testing::ScenarioHandler("unauthorized"));
  ASSERT_NE(service, nullptr);
  Dialogue d("4\n" + service->URL("/v1/chat/completions") + "\nm\ngsk_topsecret\n");
  auto client = d.Run();
  ASSERT_FALSE(client.has_value());
  const std::string text = client.error().Text();
  EXPECT_TRUE(text.starts_with(
      "failed to validate AI connection: connection test failed: API request failed with status 401: "))
      << text;
  EXPECT_EQ(text.find("gsk_topsecret"), std::string::npos) << text;
  // The marker has to be there as well: the key's absence alone would also be met by a reply that
  // had not repeated it.
  EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
}

TEST(ConfigureClientTest, UnreachableOrEmptyEndpointIsARequestFailure) {
  // A port that was just bound and released: nothing listens there.
  std::string closed;
  {
    // The service lives only in this block; its URL is kept outside, so the address is still known
    // once the port is released.
    auto service = startService(QueueHandler({}));
    ASSERT_NE(service, nullptr);
    closed = service->URL("/v1/chat/completions");
  }
  const struct {
    std::string endpoint;
    std::string cause;
  } cases[] = {
      {closed, "Post \"" + closed + "\": dial tcp " + closed.substr(7, closed.find('/', 7) - 7) +
                   ": connect: connection refused"},
      {"", "Post \"\": unsupported protocol scheme \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Dialogue d("4\n" + c.endpoint + "\nm\nkey\n");
    auto client = d.Run();
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().Text(),
              "failed to validate AI connection: connection test failed: request failed: " + c.cause);
  }
}

// The key is typed on a terminal: the dialogue reads it with echo off and
// puts the line break on the screen itself.
TEST(ConfigureClientTest, KeyIsNotEchoedOnATerminal) {
  auto service = startService(QueueHandler({ChatReply("OK")}));
  ASSERT_NE(service, nullptr);
  int master = -1;
  int slave = -1;
  // The slave end is the dialogue's input; the master end plays the keyboard and receives what the
  // terminal echoes.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  auto echoOn = [&] {
    termios t{};
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  };
  // The key is left out here. A terminal echoes input as it arrives, so the key may be written
  // only after echo has been switched off.
  const std::string answers = "4\n" + service->URL("/v1/chat/completions") + "\nvisible-model\n";
  ASSERT_EQ(::write(master, answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));

  CapturedOutput screen;
  CapturedOutput log;
  // Starts as an error and is assigned by the thread; it is read only after join().
  utils::Result<std::unique_ptr<Client>> client = utils::Fail("not run");
  // Runs on a thread of its own because ConfigureClient waits for the key while the test still has
  // to type it.
  std::thread dialogue([&] {
    utils::Console console(slave, screen.Fd());
    client = ConfigureClient(console, utils::NewLoggerWithOutput(log.Fd()));
  });
  // Waits for the dialogue to reach the key question, which shows as echo going off. The deadline
  // keeps a dialogue that never gets there from holding the loop forever.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (echoOn() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(echoOn());
  ASSERT_EQ(::write(master, "gsk_typed_key\n", 14), 14);
  dialogue.join();

  std::string echoed;
  for (;;) {
    // A poll with no waiting time ends the loop once nothing is left; a plain read would block
    // while the slave end is open.
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) break;
    char buf[512];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    echoed.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  ::close(slave);

  ASSERT_TRUE(client.has_value()) << client.error().Text();
  EXPECT_EQ((*client)->Config().APIKey, "gsk_typed_key");
  // Finding the model proves that the terminal did echo and that the echo was read, which gives
  // the key's absence its meaning.
  EXPECT_NE(echoed.find("visible-model"), std::string::npos);
  EXPECT_EQ(echoed.find("gsk_typed_key"), std::string::npos);
  // The line break after the key question comes from the dialogue here. With scripted input the
  // success line follows the question directly.
  EXPECT_TRUE(screen.Text().ends_with("Enter your API key for custom: \n✓ AI service configured successfully!\n"))
      << screen.Text();
}

// Provider selection and generation share one Client, and so one connection.
TEST(ConfigureClientTest, SelectionAndGenerationOverOneConnection) {
  auto service = startService(*testing::ScenarioHandler("good"));
  ASSERT_NE(service, nullptr);
  Dialogue d("4\n" + service->URL("/v1/chat/completions") + "\nstand-in-model\nsk-run\n");
  auto client = d.Run();
  ASSERT_TRUE(client.has_value()) << client.error().Text();

  types::SystemInfo sysInfo;
  sysInfo.Battery.emplace().Present = true;
  sysInfo.Distribution.ID = "fedora";
  sysInfo.CPU.Cores = 16;
  types::UserPreferences prefs;
  prefs.PowerProfile = "balanced";
  prefs.UseCase = "development";
  prefs.BatteryPriority = "balanced";
  prefs.PerformanceMode = "adaptive";
  utils::Context run;
  auto configuration = (*client)->GenerateConfig(run, sysInfo, prefs);
  ASSERT_TRUE(configuration.has_value()) << configuration.error().Text();
  EXPECT_EQ(configuration->Settings.size(), 10u);
  EXPECT_EQ(configuration->Settings.at("TLP_ENABLE"), "1");
  EXPECT_EQ(configuration->Description, "Balanced configuration for a development laptop");

  auto requests = service->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].IsConnectionTest());
  EXPECT_EQ(requests[0].Prompt(), ConnectionTestPrompt);
  EXPECT_EQ(requests[1].Prompt(), ClientSteps(**client).buildPrompt(sysInfo, prefs));
  for (const auto& r : requests) {
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Path, "/v1/chat/completions");
    EXPECT_EQ(r.Key(), "sk-run");
    EXPECT_EQ(r.Conn, 1);
  }
  EXPECT_EQ(service->Connections(), 1);
}

// --key-file: a file only its owner may read; the mode and owner are those
// of the file whose line is taken.
TEST(ReadKeyFileTest, OnlyAPrivateFileOfTheUserServes) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string want;  // the key, or the error
  };
  const std::string path = dir.Path("key");
  const Case cases[] = {
      {"owner only", "gsk-key-1\n# a comment\n", 0600, "gsk-key-1"},
      {"owner may only read", "  gsk-key-2  \r\n", 0400, "gsk-key-2"},
      {"no line break", "gsk-key-3", 0600, "gsk-key-3"},
      {"its group may read", "gsk-key-4\n", 0640,
       "the key file " + path + " may be read by other users (mode 0640); keep it private: chmod 600 " + path},
      {"others may read", "gsk-key-5\n", 0604,
       "the key file " + path + " may be read by other users (mode 0604); keep it private: chmod 600 " + path},
      {"empty first line", "\ngsk-key-6\n", 0600, "the key file " + path + " holds no key on its first line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteWholeFile(path, c.content, c.mode);
    auto key = ReadKeyFile(path);
    EXPECT_EQ(key ? *key : key.error().Text(), c.want);
  }
  auto missing = ReadKeyFile(dir.Path("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "failed to read the key file: open " + dir.Path("absent") + ": no such file or directory");
  if (::geteuid() == 0) {
    // A file of another user that root could read all the same.
    testing::WriteWholeFile(path, "gsk-key-7\n", 0600);
    ASSERT_EQ(::chown(path.c_str(), 54321, 54321), 0);
    auto theirs = ReadKeyFile(path);
    EXPECT_EQ(theirs ? *theirs : theirs.error().Text(),
              "the key file " + path + " belongs to another user (uid 54321); use a file of your own");
  }
}

// The name swapped between a private file and one others may read, as fast
// as it can be, while the key is read: a line of the open file is never
// taken.
TEST(ReadKeyFileTest, ANameSwappedMeanwhileNeverGivesTheOpenFilesLine) {
  testing::TempDir dir;
  testing::WriteWholeFile(dir.Path("private"), "private-key\n", 0600);
  testing::WriteWholeFile(dir.Path("open"), "open-line\n", 0644);
  const std::string link = dir.Path("key");
  ASSERT_EQ(::symlink(dir.Path("private").c_str(), link.c_str()), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string next = dir.Path("key.next");
    for (bool open = true; !stop.load(); open = !open) {
      (void)::symlink(dir.Path(open ? "open" : "private").c_str(), next.c_str());
      (void)::rename(next.c_str(), link.c_str());
    }
  });
  for (int i = 0; i < 3000; ++i) {
    // Refused, or the private file's line.
    if (auto key = ReadKeyFile(link)) {
      ASSERT_EQ(*key, "private-key");
    }
  }
  stop = true;
  swapper.join();
}

}  // namespace
}  // namespace kelvora::ai
