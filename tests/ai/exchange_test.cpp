// The exchange end to end against the stand-in service on loopback: the bytes
// and headers each dialect sends, how every kind of failure is worded, the
// transport's limits, redirects, compression, TLS, connection reuse,
// cancellation and the key kept out of every result.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <regex>

#include "ai/client.h"
#include "ai/client_steps.h"
#include "ai/request_body.h"
#include "ai/retry.h"
#include "support/ai_service/admission.h"
#include "support/ai_service/stand_in_service.h"
#include "support/log_lines.h"
#include "support/test_support.h"
#include "transport/http_client.h"
#include "types/types.h"
#include "utils/context.h"
#include "utils/log_format.h"
#include "utils/logger.h"

namespace kelvora::ai {
namespace {

using transport::HttpClient;
using transport::HttpClientOptions;
using transport::ProxyEnvironment;
using kelvora::testing::RecordedRequest;
using kelvora::testing::Reply;
using kelvora::testing::StandInOptions;
using kelvora::testing::StandInService;
using Shape = kelvora::testing::Reply::Shape;

constexpr const char* testPrompt =
    "Respond with a JSON object containing 'status': 'OK' to confirm the connection is working.";
constexpr const char* chatPath = "/openai/v1/chat/completions";
constexpr const char* geminiPath = "/v1beta/models/gemini-flash-latest:generateContent";
constexpr const char* key = "sk-test-4f1d2a";

types::AIConfig chatConfig(std::string endpoint) {
  types::AIConfig c;
  c.Provider = "groq";
  c.APIKey = key;
  c.Endpoint = std::move(endpoint);
  c.Model = "openai/gpt-oss-20b";
  c.MaxTokens = 8192;
  c.Temperature = 0.3;
  return c;
}

types::AIConfig geminiConfig(std::string endpoint) {
  types::AIConfig c = chatConfig(std::move(endpoint));
  c.Provider = "gemini";
  c.Model = "gemini-flash-latest";
  return c;
}

// No proxy from the machine's environment reaches these tests.
HttpClientOptions directOptions() {
  HttpClientOptions o;
  o.Proxy = ProxyEnvironment{};
  return o;
}

// Every request gets one answer: retries have tests of their own.
ClientOptions oneAttempt() {
  ClientOptions o;
  o.Retries.MaxRetries = 0;
  return o;
}

// Retrying, with waits short enough for a test.
ClientOptions retrying() {
  ClientOptions o;
  o.Retries.FirstWait = std::chrono::milliseconds(10);
  return o;
}

std::set<std::string> headerNames(const RecordedRequest& r) {
  std::set<std::string> names;
  for (const auto& [k, v] : r.Headers) names.insert(k);
  return names;
}

// A port nothing listens on.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class ExchangeTest : public ::testing::Test {
 protected:
  std::unique_ptr<StandInService> serve(kelvora::testing::Handler handler, StandInOptions options = {}) {
    auto s = StandInService::Start(std::move(options), std::move(handler));
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      return nullptr;
    }
    return std::move(*s);
  }
  std::unique_ptr<StandInService> serve(std::vector<Reply> replies) {
    return serve(kelvora::testing::QueueHandler(std::move(replies)));
  }
  std::unique_ptr<Client> client(types::AIConfig config, HttpClientOptions options = directOptions(),
                                 ClientOptions exchange = oneAttempt()) {
    return std::make_unique<Client>(std::move(config), logger_, std::make_unique<HttpClient>(std::move(options)),
                                    exchange);
  }
  // The error text of a request that must fail.
  std::string failure(Client& c, const utils::Context& ctx, const std::string& prompt = testPrompt,
                      const Exchange& exchange = {}) {
    auto r = ClientSteps(c).makeRequest(ctx, prompt, exchange);
    if (r) {
      ADD_FAILURE() << "request succeeded with " << r->Text;
      return {};
    }
    return r.error().Text();
  }

  utils::Context ctx_;
  kelvora::testing::CapturedOutput out_;
  utils::Logger logger_ = utils::NewLoggerWithOutput(out_.Fd());
};

TEST_F(ExchangeTest, EachDialectSendsItsBodyAndHeadersOnly) {
  auto service = serve(*kelvora::testing::ScenarioHandler("good"));
  ASSERT_TRUE(service);
  struct Case {
    const char* name;
    types::AIConfig config;
    std::string path;
    std::string body;
    std::string credentialHeader;
    std::string credential;
  };
  const Case cases[] = {
      {"chat-completions", chatConfig(service->URL(chatPath)), chatPath,
       "{\"max_tokens\":8192,\"messages\":[{\"content\":\"Respond with a JSON object containing 'status': 'OK' to "
       "confirm the connection is working.\",\"role\":\"user\"}],\"model\":\"openai/gpt-oss-20b\","
       "\"reasoning_effort\":\"low\",\"response_format\":{\"type\":\"json_object\"},\"temperature\":0.3}",
       "authorization", std::string("Bearer ") + key},
      {"generateContent", geminiConfig(service->URL(geminiPath)), geminiPath,
       "{\"contents\":[{\"parts\":[{\"text\":\"Respond with a JSON object containing 'status': 'OK' to confirm the "
       "connection is working.\"}]}],\"generationConfig\":{\"maxOutputTokens\":8192,\"responseMimeType\":"
       "\"application/json\",\"thinkingConfig\":{\"thinkingLevel\":\"low\"}}}",
       "x-goog-api-key", key},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto cl = client(c.config);
    auto reply = ClientSteps(*cl).makeRequest(ctx_, testPrompt);
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->Text, "{\"status\": \"OK\"}");
    auto requests = service->Requests();
    ASSERT_EQ(requests.size(), i + 1);
    const RecordedRequest& r = requests.back();
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Path, c.path);  // the endpoint as configured: no key in the address
    EXPECT_EQ(r.Body, c.body);
    EXPECT_EQ(headerNames(r), (std::set<std::string>{"host", "user-agent", "content-length", "accept-encoding",
                                                      "content-type", c.credentialHeader}));
    EXPECT_EQ(r.Header(c.credentialHeader), c.credential);
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.Header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(r.Header("accept-encoding"), "gzip");
    EXPECT_EQ(r.Header("user-agent"), "Kelvora/1.0.0");
    EXPECT_EQ(r.Header("host"), "127.0.0.1:" + std::to_string(service->Port()));
  }
  EXPECT_EQ(out_.Text(), "");  // DEBUG lines only, below the minimum level
}

TEST_F(ExchangeTest, StatusAndBodyErrors) {
  const std::string valid = R"({"choices":[{"message":{"content":"OK"}}]})";
  const std::string html = "<html>\n<head><title>502 Bad Gateway</title></head>\n<body>nginx</body>\n</html>\n";
  // A member of the plain form, which is never left out.
  const std::string rejected = R"({"error":{"message":"'temperature' is not supported","type":"invalid_request_error"}})";
  struct Case {
    const char* name;
    Reply reply;
    std::string err;
  };
  const Case cases[] = {
      {"201 is not a reply", kelvora::testing::StatusReply(201, valid), "API request failed with status 201: " + valid},
      {"502 page", kelvora::testing::StatusReply(502, html, "text/html"), "API request failed with status 502: " + html},
      {"400 from a custom service", kelvora::testing::StatusReply(400, rejected),
       "API request failed with status 400: " + rejected},
      {"empty 500", kelvora::testing::StatusReply(500, ""), "API request failed with status 500: "},
      {"empty choices", kelvora::testing::StatusReply(200, R"({"choices":[]})"), "unexpected response format"},
      {"null content", kelvora::testing::StatusReply(200, R"({"choices":[{"message":{"content":null}}]})"),
       "unexpected response format"},
      {"array body", kelvora::testing::StatusReply(200, "[]"),
       "failed to parse response JSON: json: cannot unmarshal array into an object"},
      {"not JSON", kelvora::testing::StatusReply(200, html, "text/html"),
       "failed to parse response JSON: parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: '<'"},
  };
  std::vector<Reply> replies;
  for (const Case& c : cases) replies.push_back(c.reply);
  auto service = serve(replies);
  ASSERT_TRUE(service);
  auto cl = client(chatConfig(service->URL(chatPath)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(*cl, ctx_), c.err);
  }
}

TEST_F(ExchangeTest, EmptyContentIsAReply) {
  auto service = serve({kelvora::testing::ChatReply("")});
  ASSERT_TRUE(service);
  auto reply = ClientSteps(*client(chatConfig(service->URL(chatPath)))).makeRequest(ctx_, "x");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->Text, "");
}

TEST_F(ExchangeTest, AddressAndConnectionFailures) {
  const int port = freePort();
  const std::string refused = "http://127.0.0.1:" + std::to_string(port) + chatPath;
  struct Case {
    const char* name;
    std::string endpoint;
    std::string err;
  };
  const Case cases[] = {
      {"empty custom endpoint", "", R"(request failed: Post "": unsupported protocol scheme "")"},
      {"unsupported scheme", "ftp://127.0.0.1/x", R"(request failed: Post "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"no host", "http:///v1/chat", R"(request failed: Post "http:///v1/chat": http: no Host in request URL)"},
      {"invalid percent escape", "http://127.0.0.1:1/v1/%zz/chat",
       R"(failed to create request: parse "http://127.0.0.1:1/v1/%zz/chat": invalid URL escape "%zz")"},
      {"nobody listening", refused,
       "request failed: Post \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
           ": connect: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::AIConfig config = chatConfig(c.endpoint);
    config.Provider = "custom";
    EXPECT_EQ(failure(*client(config), ctx_), c.err);
  }
}

TEST_F(ExchangeTest, MarshalFailure) {
  types::AIConfig config = chatConfig("http://127.0.0.1:1/x");
  config.Temperature = std::nan("");
  EXPECT_EQ(failure(*client(config), ctx_), "failed to marshal request: json: unsupported value: NaN");
}

TEST_F(ExchangeTest, KeyThatWouldBreakTheHeaderIsRefused) {
  auto service = serve({kelvora::testing::ChatReply("OK")});
  ASSERT_TRUE(service);
  types::AIConfig config = chatConfig(service->URL(chatPath));
  config.APIKey = "sk-\x01-x";
  EXPECT_EQ(failure(*client(config), ctx_),
            "request failed: Post \"" + service->URL(chatPath) +
                "\": net/http: invalid header field value for \"Authorization\"");
  EXPECT_TRUE(service->Requests().empty());
}

TEST_F(ExchangeTest, TimeLimitCoversTheWholeExchange) {
  const Exchange shortLimit{"", std::chrono::milliseconds(400)};

  Reply stall;
  stall.Kind = Shape::Stall;
  Reply slowBody = kelvora::testing::ChatReply("a reply that arrives far too slowly");
  slowBody.Kind = Shape::Trickle;
  slowBody.TrickleInterval = std::chrono::milliseconds(100);
  auto service = serve({stall, slowBody});
  ASSERT_TRUE(service);
  auto cl = client(chatConfig(service->URL(chatPath)));
  EXPECT_EQ(failure(*cl, ctx_, testPrompt, shortLimit),
            "request failed: Post \"" + service->URL(chatPath) +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_EQ(failure(*cl, ctx_, testPrompt, shortLimit),
            "failed to read response: context deadline exceeded (Client.Timeout or context cancellation while reading "
            "body)");

  // Redirects share the one limit: each 300 ms hop fits in 500 ms, the
  // second one no longer does.
  auto hops = serve([](const RecordedRequest& r) {
    Reply next = kelvora::testing::RedirectReply(307, r.Path + "x");
    next.Delay = std::chrono::milliseconds(300);
    return next;
  });
  ASSERT_TRUE(hops);
  std::string err =
      failure(*client(chatConfig(hops->URL("/r"))), ctx_, testPrompt, Exchange{"", std::chrono::milliseconds(500)});
  EXPECT_EQ(err, "request failed: Post \"" + hops->URL("/rx") +
                     "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

TEST_F(ExchangeTest, ConnectionClosedEarly) {
  Reply before;
  before.Kind = Shape::CloseBeforeHeaders;
  Reply midway = kelvora::testing::ChatReply("half of this reply never arrives");
  midway.Kind = Shape::CloseMidBody;
  auto service = serve({before, midway});
  ASSERT_TRUE(service);
  auto cl = client(chatConfig(service->URL(chatPath)));
  EXPECT_EQ(failure(*cl, ctx_), "request failed: Post \"" + service->URL(chatPath) + "\": EOF");
  EXPECT_EQ(failure(*cl, ctx_), "failed to read response: unexpected EOF");
}

// A redirect target fixed after the service has started (it may name the
// service itself).
struct Target {
  std::mutex mu;
  std::string location;
  void Set(std::string l) {
    std::lock_guard lock(mu);
    location = std::move(l);
  }
  std::string Get() {
    std::lock_guard lock(mu);
    return location;
  }
};

kelvora::testing::Handler redirectingTo(std::shared_ptr<Target> target, int status) {
  return [target, status](const RecordedRequest& r) {
    if (r.Path.starts_with("/moved")) return kelvora::testing::DialectReply(r, "moved OK");
    return kelvora::testing::RedirectReply(status, target->Get());
  };
}

TEST_F(ExchangeTest, RedirectsKeepCredentialsWithinTheOriginOnly) {
  auto other = serve([](const RecordedRequest& r) { return kelvora::testing::DialectReply(r, "moved OK"); });
  ASSERT_TRUE(other);
  enum class Where { OtherPort, OtherHostName, Same, Relative };
  struct Case {
    const char* name;
    bool gemini;
    int status;
    Where where;
    bool credentials;
    const char* method;
    bool body;
  };
  const Case cases[] = {
      {"307 to another port", false, 307, Where::OtherPort, false, "POST", true},
      {"308 to another port, generateContent", true, 308, Where::OtherPort, false, "POST", true},
      {"302 to another port", false, 302, Where::OtherPort, false, "GET", false},
      {"303 to another host name, generateContent", true, 303, Where::OtherHostName, false, "GET", false},
      {"301 within the origin", false, 301, Where::Same, true, "GET", false},
      {"307 within the origin, relative, generateContent", true, 307, Where::Relative, true, "POST", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = std::make_shared<Target>();
    auto first = serve(redirectingTo(target, c.status));
    ASSERT_TRUE(first);
    // The path tells the service which dialect to answer in.
    const std::string moved = c.gemini ? "/moved/gemini-flash-latest:generateContent" : "/moved/chat/completions";
    switch (c.where) {
      case Where::OtherPort: target->Set(other->URL(moved)); break;
      case Where::OtherHostName: target->Set("http://localhost:" + std::to_string(first->Port()) + moved); break;
      case Where::Same: target->Set(first->URL(moved)); break;
      case Where::Relative: target->Set(moved); break;
    }
    types::AIConfig config = c.gemini ? geminiConfig(first->URL(geminiPath)) : chatConfig(first->URL(chatPath));
    auto reply = ClientSteps(*client(config)).makeRequest(ctx_, testPrompt);
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->Text, "moved OK");

    std::vector<RecordedRequest> all = first->Requests();
    if (c.where == Where::OtherPort) all = other->Requests();
    ASSERT_FALSE(all.empty());
    const std::string movedPath = moved;
    const RecordedRequest& last = all.back();
    EXPECT_EQ(last.Path, movedPath);
    EXPECT_EQ(last.Method, c.method);
    const std::string credential = c.gemini ? "x-goog-api-key" : "authorization";
    EXPECT_EQ(last.Headers.contains(credential), c.credentials);
    EXPECT_FALSE(last.Headers.contains(c.gemini ? "authorization" : "x-goog-api-key"));
    EXPECT_EQ(last.Key().empty(), !c.credentials);
    EXPECT_EQ(last.Body.empty(), !c.body);
    EXPECT_EQ(last.Headers.contains("content-type"), c.body);
    EXPECT_FALSE(last.Headers.contains("referer"));
  }
}

TEST_F(ExchangeTest, TenRedirectsAreFollowedButNotEleven) {
  for (int hops : {10, 11}) {
    SCOPED_TRACE(hops);
    auto service = serve([hops](const RecordedRequest& r) {
      int n = std::stoi(r.Path.substr(r.Path.rfind('/') + 1));
      if (n == hops) return kelvora::testing::ChatReply("arrived");
      return kelvora::testing::RedirectReply(307, "/hop/" + std::to_string(n + 1));
    });
    ASSERT_TRUE(service);
    auto cl = client(chatConfig(service->URL("/hop/0")));
    auto reply = ClientSteps(*cl).makeRequest(ctx_, "x");
    if (hops == 10) {
      ASSERT_TRUE(reply.has_value()) << reply.error().Text();
      EXPECT_EQ(reply->Text, "arrived");
      EXPECT_EQ(service->Requests().size(), 11u);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().Text(),
                "request failed: Post \"" + service->URL("/hop/10") + "\": stopped after 10 redirects");
      EXPECT_EQ(service->Requests().size(), 11u);
    }
  }
}

TEST_F(ExchangeTest, RedirectElsewhereThanHTTPFails) {
  auto service = serve({kelvora::testing::RedirectReply(302, "file:///etc/passwd")});
  ASSERT_TRUE(service);
  EXPECT_EQ(failure(*client(chatConfig(service->URL(chatPath))), ctx_),
            R"(request failed: Post "file:///etc/passwd": unsupported protocol scheme "file")");
}

TEST_F(ExchangeTest, CompressedResponses) {
  Reply zipped = kelvora::testing::ChatReply("compressed OK");
  zipped.Gzip = true;
  Reply corrupt = kelvora::testing::StatusReply(200, "this is not gzip data at all");
  corrupt.Headers.push_back({"Content-Encoding", "gzip"});
  auto service = serve({zipped, corrupt});
  ASSERT_TRUE(service);
  auto cl = client(chatConfig(service->URL(chatPath)));
  auto reply = ClientSteps(*cl).makeRequest(ctx_, "x");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->Text, "compressed OK");
  EXPECT_EQ(failure(*cl, ctx_), "failed to read response: gzip: incorrect header check");
}

TEST_F(ExchangeTest, EndlessBodyStopsAtTheBound) {
  Reply endless = kelvora::testing::ChatReply("");
  endless.Kind = Shape::Endless;
  auto service = serve({endless});
  ASSERT_TRUE(service);
  EXPECT_EQ(failure(*client(chatConfig(service->URL(chatPath))), ctx_),
            "failed to read response: response body exceeds 8 MiB");
}

TEST_F(ExchangeTest, BodyOfExactlyTheBoundIsRead) {
  HttpClientOptions small = directOptions();
  small.MaxBodyBytes = 1000;
  std::string content(1000 - kelvora::testing::ChatReply("").Body.size(), 'a');
  Reply exact = kelvora::testing::ChatReply(content);
  ASSERT_EQ(exact.Body.size(), 1000u);
  Reply over = kelvora::testing::ChatReply(content + "a");
  auto service = serve({exact, over});
  ASSERT_TRUE(service);
  auto cl = client(chatConfig(service->URL(chatPath)), small);
  auto reply = ClientSteps(*cl).makeRequest(ctx_, "x");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->Text, content);
  EXPECT_EQ(failure(*cl, ctx_), "failed to read response: response body exceeds 1000 bytes");
}

// The key is masked where a text from outside is shown (the service's body,
// the transport's texts), in its JSON-escaped forms too, and nowhere else: the
// reply reaches parsing as it came.
TEST_F(ExchangeTest, TheKeyIsMaskedInTextsFromOutsideOnly) {
  auto service = serve(*kelvora::testing::ScenarioHandler("unauthorized"));
  ASSERT_TRUE(service);
  EXPECT_EQ(failure(*client(chatConfig(service->URL(chatPath))), ctx_),
            R"(API request failed with status 401: {"error":{"code":"invalid_api_key","message":"Invalid API Key: [redacted]","type":"invalid_request_error"}})");
  EXPECT_EQ(failure(*client(geminiConfig(service->URL(geminiPath))), ctx_),
            R"(API request failed with status 401: {"error":{"code":401,"message":"API key not valid: [redacted]","status":"UNAUTHENTICATED"}})");
  ASSERT_EQ(service->Requests().size(), 2u);
  EXPECT_EQ(service->Requests()[0].Key(), key);  // it was sent, only not shown

  // Echoed with escapes a JSON writer may use.
  auto escaped = serve(*kelvora::testing::ScenarioHandler("echo-key-escaped"));
  ASSERT_TRUE(escaped);
  types::AIConfig slashed = chatConfig(escaped->URL(chatPath));
  slashed.APIKey = "sk-or-v1/9c1e-77ab";
  std::string err = failure(*client(slashed), ctx_);
  EXPECT_TRUE(err.starts_with("API request failed with status 401: ")) << err;
  EXPECT_EQ(err.find("9c1e"), std::string::npos) << err;
  EXPECT_NE(err.find("Incorrect API key provided: [redacted]."), std::string::npos) << err;

  // A reply quoting the key is the reply.
  auto echo = serve([](const RecordedRequest& r) { return kelvora::testing::DialectReply(r, "your key is " + r.Key()); });
  ASSERT_TRUE(echo);
  auto reply = ClientSteps(*client(chatConfig(echo->URL(chatPath)))).makeRequest(ctx_, "x");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->Text, std::string("your key is ") + key);

  // The transport's text naming an address that holds it.
  const std::string bad = "http://127.0.0.1:1/" + std::string(key) + "/%zz";
  auto created = ClientSteps(*client(chatConfig(bad))).makeRequest(ctx_, "x");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Text(), R"(failed to create request: parse "http://127.0.0.1:1/[redacted]/%zz": invalid URL escape "%zz")");
  EXPECT_EQ(created.error().Phrase(), "failed to create request");

  // A key too short to be one is left alone: masking "1" would rewrite "401".
  types::AIConfig shortKey = chatConfig(service->URL(chatPath));
  shortKey.APIKey = "1";
  EXPECT_EQ(failure(*client(shortKey), ctx_),
            R"(API request failed with status 401: {"error":{"code":"invalid_api_key","message":"Invalid API Key: 1","type":"invalid_request_error"}})");
}

// What the service sends back is cut after 4 KiB where it is shown.
TEST_F(ExchangeTest, LongServiceBodiesAreCutWhereShown) {
  const std::string page = "<html>" + std::string(10000, 'x') + "</html>";
  auto service = serve({kelvora::testing::StatusReply(502, page, "text/html")});
  ASSERT_TRUE(service);
  EXPECT_EQ(failure(*client(chatConfig(service->URL(chatPath))), ctx_),
            "API request failed with status 502: " + page.substr(0, 4096) + " ... [4096 of 10013 bytes shown]");
}

TEST_F(ExchangeTest, TwoRequestsShareOneConnection) {
  kelvora::testing::TempDir dir;
  ASSERT_TRUE(kelvora::testing::MakeCerts(dir.Root(), {"127.0.0.1"}).has_value());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    StandInOptions options;
    HttpClientOptions http = directOptions();
    if (tls) {
      options.CertFile = dir.Path("server.pem");
      options.KeyFile = dir.Path("server.key");
      http.CAFile = dir.Path("ca.pem");
    }
    auto service = serve(*kelvora::testing::ScenarioHandler("good"), options);
    ASSERT_TRUE(service);
    auto cl = client(chatConfig(service->URL(chatPath)), http);
    auto test = ClientSteps(*cl).makeRequest(ctx_, testPrompt);
    ASSERT_TRUE(test.has_value()) << test.error().Text();
    auto config = ClientSteps(*cl).makeRequest(ctx_, "Generate TLP configuration in JSON format.");
    ASSERT_TRUE(config.has_value()) << config.error().Text();
    EXPECT_EQ(config->Text, kelvora::testing::GoodConfigurationText());
    auto requests = service->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Conn, 1);
    EXPECT_EQ(requests[1].Conn, 1);
    EXPECT_EQ(service->Connections(), 1);
  }
}

TEST_F(ExchangeTest, CertificatesAreVerified) {
  kelvora::testing::TempDir dir;
  ASSERT_TRUE(kelvora::testing::MakeCerts(dir.Root(), {"localhost", "127.0.0.1"}).has_value());
  kelvora::testing::TempDir other;
  ASSERT_TRUE(kelvora::testing::MakeCerts(other.Root(), {"service.example"}).has_value());
  kelvora::testing::ScopedEnv noFile("SSL_CERT_FILE", std::nullopt), noDir("SSL_CERT_DIR", std::nullopt);

  StandInOptions tls;
  tls.CertFile = dir.Path("server.pem");
  tls.KeyFile = dir.Path("server.key");
  auto service = serve(*kelvora::testing::ScenarioHandler("good"), tls);
  ASSERT_TRUE(service);
  StandInOptions wrongName;
  wrongName.CertFile = other.Path("server.pem");
  wrongName.KeyFile = other.Path("server.key");
  auto misnamed = serve(*kelvora::testing::ScenarioHandler("good"), wrongName);
  ASSERT_TRUE(misnamed);

  // A CA that nothing on this machine trusts.
  EXPECT_EQ(failure(*client(chatConfig(service->URL(chatPath))), ctx_),
            "request failed: Post \"" + service->URL(chatPath) +
                "\": tls: failed to verify certificate: unable to get local issuer certificate");

  HttpClientOptions trusting = directOptions();
  trusting.CAFile = dir.Path("ca.pem");
  auto reply = ClientSteps(*client(chatConfig(service->URL(chatPath)), trusting)).makeRequest(ctx_, testPrompt);
  EXPECT_TRUE(reply.has_value()) << reply.error().Text();

  // The certificate must name the host asked for.
  HttpClientOptions trustingOther = directOptions();
  trustingOther.CAFile = other.Path("ca.pem");
  EXPECT_EQ(failure(*client(chatConfig(misnamed->URL(chatPath)), trustingOther), ctx_),
            "request failed: Post \"" + misnamed->URL(chatPath) +
                "\": tls: failed to verify certificate: no alternative certificate subject name matches target host "
                "name '127.0.0.1'");

  // SSL_CERT_FILE names the trusted roots as it does for other programs.
  kelvora::testing::ScopedEnv file("SSL_CERT_FILE", dir.Path("ca.pem"));
  reply = ClientSteps(*client(chatConfig(service->URL(chatPath)))).makeRequest(ctx_, testPrompt);
  EXPECT_TRUE(reply.has_value()) << reply.error().Text();
}

TEST_F(ExchangeTest, CancellationAbortsTheRequest) {
  Reply stall;
  stall.Kind = Shape::Stall;
  Reply slow = kelvora::testing::ChatReply("a body that takes a long time");
  slow.Kind = Shape::Trickle;
  // A byte a minute: nothing more arrives while the test runs.
  slow.TrickleInterval = std::chrono::seconds(60);
  auto service = serve({stall, slow});
  ASSERT_TRUE(service);
  struct Case {
    const char* name;
    std::size_t waitFor;  // requests recorded before cancelling
    std::chrono::milliseconds settle;
    std::string err;
  };
  const Case cases[] = {
      {"waiting for headers", 1, std::chrono::milliseconds(0),
       "request failed: Post \"" + service->URL(chatPath) + "\": context canceled"},
      {"reading the body", 2, std::chrono::milliseconds(300), "failed to read response: context canceled"},
  };
  // The default 30-second limit: a cancellation that did not work would end
  // in the time limit's error instead.
  auto cl = client(chatConfig(service->URL(chatPath)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils::Context ctx;
    std::chrono::steady_clock::time_point cancelled;
    std::thread canceller([&] {
      service->WaitForRequests(c.waitFor, std::chrono::seconds(10));
      std::this_thread::sleep_for(c.settle);
      cancelled = std::chrono::steady_clock::now();
      ctx.Cancel();
    });
    std::string err = failure(*cl, ctx);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_EQ(err, c.err);
    // A generous guard, far below what would otherwise end the request (the
    // stall never ends, the next byte is a minute away, the limit is 30 s):
    // a cancellation that waited for any of them fails here.
    EXPECT_LT(ended - cancelled, std::chrono::seconds(10));
  }
  // A context cancelled before the request: nothing is sent.
  utils::Context cancelled;
  cancelled.Cancel();
  EXPECT_EQ(failure(*cl, cancelled), "request failed: Post \"" + service->URL(chatPath) + "\": context canceled");
  EXPECT_EQ(service->Requests().size(), 2u);
}

// Each retry is a WARN line with the status that asked for it, the wait and
// the attempt that follows; the reply is that of the last attempt.
TEST_F(ExchangeTest, RetriesAreLogged) {
  const RecordedRequest chat;
  Reply limited = kelvora::testing::RateLimited(chat, "0");
  auto service = serve({limited, kelvora::testing::Overloaded(chat), kelvora::testing::ChatReply("OK at last")});
  ASSERT_TRUE(service);
  auto cl = client(chatConfig(service->URL(chatPath)), directOptions(), retrying());
  auto reply = ClientSteps(*cl).makeRequest(ctx_, testPrompt);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->Text, "OK at last");
  static const std::regex time(R"(time="[^"]*" )");
  EXPECT_EQ(std::regex_replace(out_.Text(), time, ""),
            "level=WARN msg=\"Retrying AI request\" component=ai status=429 wait=0s attempt=2\n"
            "level=WARN msg=\"Retrying AI request\" component=ai status=503 wait=0.02s attempt=3\n");
  EXPECT_EQ(service->Connections(), 1);

  // When every attempt is refused, the last answer is the error.
  auto busy = serve({kelvora::testing::Overloaded(chat), kelvora::testing::Overloaded(chat),
                     kelvora::testing::Overloaded(chat)});
  ASSERT_TRUE(busy);
  EXPECT_EQ(failure(*client(chatConfig(busy->URL(chatPath)), directOptions(), retrying()), ctx_),
            R"(API request failed with status 503: {"error":{"message":"The model is overloaded. Please try again later.","type":"internal_server_error"}})");
  EXPECT_EQ(busy->Requests().size(), 3u);
}

// When the exchange asks again, decided on a clock the test holds: each case
// is an answer that came `elapsed` into an exchange of the connection test
// (30 s in all) or of the configuration request (60 s in all).
TEST(RetryDecisionTest, OneDeadlineForTheWholeExchange) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  enum Kind { Test, Configuration };
  struct Case {
    const char* name;
    Kind kind;
    seconds elapsed;
    Refusal refusal;
    int retries;
    bool budgetLowered;
    std::optional<NextAttempt> want;
  };
  const auto retry = [](milliseconds wait) { return std::optional<NextAttempt>(NextAttempt{wait, {}, {}}); };
  const auto without = [](OptionalField f) { return std::optional<NextAttempt>(NextAttempt{milliseconds(0), f, {}}); };
  const auto budget = [](int64_t n) { return std::optional<NextAttempt>(NextAttempt{milliseconds(0), {}, n}); };
  const std::optional<NextAttempt> stands;
  const auto refused = [](long status) {
    Refusal r;
    r.Status = status;
    return r;
  };
  const auto after = [&](long status, std::string retryAfter) {
    Refusal r = refused(status);
    r.RetryAfter = std::move(retryAfter);
    return r;
  };
  const auto delayed = [&](milliseconds delay) {
    Refusal r = refused(429);
    r.RetryDelay = delay;
    return r;
  };
  const auto naming = [&](OptionalField f) {
    Refusal r = refused(400);
    r.RefusedField = f;
    return r;
  };
  // The budget of every case is 4096.
  const auto overLimit = [&](long status, int64_t limit, int64_t requested) {
    Refusal r = refused(status);
    r.OverLimit = TokenLimit{limit, requested};
    return r;
  };
  const auto affordable = [&](int64_t n) {
    Refusal r = refused(402);
    r.Affordable = n;
    return r;
  };
  const Case cases[] = {
      {"a 503 at once: 1 s", Test, seconds(0), refused(503), 0, false, retry(seconds(1))},
      {"a second 503: 2 s", Test, seconds(13), refused(503), 1, false, retry(seconds(2))},
      {"three slow 503s: the last wait ends before 30 s", Test, seconds(27), refused(503), 1, false, retry(seconds(2))},
      {"no third retry", Configuration, seconds(3), refused(503), 2, false, stands},
      {"a wait that would end at the deadline", Test, seconds(28), refused(503), 1, false, stands},
      {"Retry-After 5 at 26 s: beyond the test's 30 s", Test, seconds(26), after(429, "5"), 0, false, stands},
      {"Retry-After 5 at 26 s: within the configuration's 60 s", Configuration, seconds(26), after(429, "5"), 0, false,
       retry(seconds(5))},
      {"Retry-After 0", Test, seconds(1), after(429, "0"), 0, false, retry(seconds(0))},
      {"Retry-After as a date that has passed", Test, seconds(1), after(429, "Wed, 21 Oct 2015 07:27:00 GMT"), 0,
       false, retry(seconds(0))},
      {"Retry-After as a date 10 s away", Configuration, seconds(1), after(429, "Wed, 21 Oct 2015 07:28:06 GMT"), 0,
       false, retry(seconds(10))},
      {"an unreadable Retry-After: the wait without one", Test, seconds(1), after(429, "soon"), 0, false,
       retry(seconds(1))},
      {"Gemini's retryDelay of 47 s at 10 s", Configuration, seconds(10), delayed(milliseconds(47000)), 0, false,
       retry(seconds(47))},
      {"the same at 14 s", Configuration, seconds(14), delayed(milliseconds(47000)), 0, false, stands},
      {"Retry-After before retryDelay", Configuration, seconds(0), [&] {
         Refusal r = delayed(milliseconds(47000));
         r.RetryAfter = "3";
         return r;
       }(), 0, false,
       retry(seconds(3))},
      {"a daily quota is never asked again", Configuration, seconds(0), [&] {
         Refusal r = delayed(milliseconds(36000));
         r.DailyQuota = true;
         return r;
       }(), 0,
       false, stands},
      {"500, 502 and 504 too", Test, seconds(0), refused(504), 0, false, retry(seconds(1))},
      {"501 is an answer", Test, seconds(0), refused(501), 0, false, stands},
      {"400 is an answer", Test, seconds(0), refused(400), 0, false, stands},
      {"a refused thinking level: once more at once", Configuration, seconds(5),
       naming(OptionalField::ThinkingConfig), 0, false, without(OptionalField::ThinkingConfig)},
      {"a refused JSON mode", Test, seconds(1), naming(OptionalField::ResponseFormat), 0, true,
       without(OptionalField::ResponseFormat)},
      {"nothing once the deadline has passed", Configuration, seconds(60), naming(OptionalField::ThinkingConfig), 0,
       false, stands},
      {"413 over a limit of 8000 by 257: the budget less 257", Test, seconds(0), overLimit(413, 8000, 8257), 0, false,
       budget(3839)},
      {"the same as a 429", Test, seconds(0), overLimit(429, 8000, 8257), 0, false, budget(3839)},
      {"a limit of 3000: 1396 over", Configuration, seconds(1), overLimit(413, 3000, 4396), 0, false, budget(2700)},
      {"a budget that would fall below 1024", Configuration, seconds(1), overLimit(413, 1000, 4400), 0, false,
       stands},
      {"just 1024", Configuration, seconds(1), overLimit(413, 3000, 6072), 0, false, budget(1024)},
      {"lowered once only", Configuration, seconds(1), overLimit(413, 3000, 4396), 0, true, stands},
      {"a 429 too large is not waited for", Configuration, seconds(1), [&] {
         Refusal r = overLimit(429, 3000, 4396);
         r.RetryAfter = "2";
         return r;
       }(), 0, true, stands},
      {"a full minute: the wait its message asks for", Configuration, seconds(1), [&] {
         Refusal r = overLimit(429, 8000, 4396);
         r.RetryDelay = milliseconds(7275);
         return r;
       }(), 0, false, retry(milliseconds(7275))},
      {"credits for 2650 tokens", Configuration, seconds(1), affordable(2650), 0, false, budget(2650)},
      {"credits for 1023", Configuration, seconds(1), affordable(1023), 0, false, stands},
      {"credits for more than is asked: the 402 stands", Configuration, seconds(1), affordable(5000), 0, false,
       stands},
      {"a model without a free tier", Configuration, seconds(0), [&] {
         Refusal r = delayed(milliseconds(30000));
         r.NoFreeTier = true;
         return r;
       }(), 0, false, stands},
  };
  const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  const auto wall = std::chrono::system_clock::from_time_t(1445412475);  // Wed, 21 Oct 2015 07:27:55 GMT
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const milliseconds limit = c.kind == Test ? ConnectionTestTimeLimit : ConfigurationTimeLimit;
    const ExchangeState state{c.retries, 4096, c.budgetLowered, start + c.elapsed, start + limit, wall + c.elapsed};
    auto got = nextAttempt(RetryPolicy{}, c.refusal, state);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->Wait, c.want->Wait);
      EXPECT_EQ(got->Without, c.want->Without);
      EXPECT_EQ(got->Budget, c.want->Budget);
    }
  }
  EXPECT_EQ(ConnectionTestTimeLimit.Get(), std::chrono::seconds(30));
  EXPECT_EQ(ConfigurationTimeLimit.Get(), std::chrono::seconds(60));
}

// Answers that ask for it are asked again with the same request over the one
// connection, after the wait the WARN line names (RetriesAreLogged shows the
// lines whole); the last answer is the result.
TEST_F(ExchangeTest, RetriesAskTheSameRequestAgain) {
  using testing::StatusReply;
  const RecordedRequest chat;
  const Reply ok = testing::ChatReply("OK");
  auto withRetryAfter = [](Reply r, std::string value) {
    r.Headers.push_back({"Retry-After", std::move(value)});
    return r;
  };
  struct Case {
    const char* name;
    bool gemini;
    std::vector<Reply> replies;
    std::string result;  // the reply, or the error's start
    std::vector<std::string> waits;
  };
  const Case cases[] = {
      {"a Retry-After of seconds", false, {withRetryAfter(testing::Overloaded(chat), "1"), ok}, "OK", {"1s"}},
      {"500, 502 and 504, at most twice", false,
       {StatusReply(500, ""), StatusReply(502, "<html>"), StatusReply(504, ""), ok},
       "API request failed with status 504: ", {"0.01s", "0.02s"}},
      {"an error in a 200 body, retried like its code", false,
       {testing::OpenRouterErrorIn200(502, "Provider returned error"),
        testing::OpenRouterChoiceError(503, "Provider returned error"), ok},
       "OK", {"0.01s", "0.02s"}},
      {"Gemini's retryDelay is waited for", true,
       {testing::GeminiRateLimited("gemini-flash-latest", "0.05s"), testing::GenerateContentReply("OK")}, "OK",
       {"0.05s"}},
      {"a daily quota is not asked again", true,
       {testing::GeminiDailyQuota("gemini-flash-latest"), testing::GenerateContentReply("OK")},
       "the free daily quota is used up: API request failed with status 429: ", {}},
      {"nor OpenRouter's inside a 200", false, {testing::OpenRouterDailyQuota(true), ok},
       "the free daily quota is used up: API request failed with status 429: Rate limit exceeded: "
       "free-models-per-day",
       {}},
      {"other statuses are answers", false, {StatusReply(400, "bad"), ok}, "API request failed with status 400: bad",
       {}},
      {"a reply of the wrong shape is no refusal", false, {StatusReply(200, R"({"choices":[]})"), ok},
       "unexpected response format", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = serve(c.replies);
    ASSERT_TRUE(service);
    kelvora::testing::CapturedOutput out;
    Client cl(c.gemini ? geminiConfig(service->URL(geminiPath)) : chatConfig(service->URL(chatPath)),
              utils::NewLoggerWithOutput(out.Fd()), std::make_unique<HttpClient>(directOptions()), retrying());
    auto reply = ClientSteps(cl).makeRequest(ctx_, testPrompt);
    EXPECT_TRUE(reply ? reply->Text == c.result : reply.error().Text().starts_with(c.result))
        << (reply ? reply->Text : reply.error().Text());
    std::vector<std::string> waits;
    static const std::regex warn(R"(msg="Retrying AI request" component=ai status=\d+ wait=(\S+) attempt=(\d+))");
    for (const std::string& line : testing::LogLines(out.Text())) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, warn)) << line;
      waits.push_back(m[1]);
      EXPECT_EQ(m[2], std::to_string(waits.size() + 1));
    }
    EXPECT_EQ(waits, c.waits);
    auto requests = service->Requests();
    ASSERT_EQ(requests.size(), c.waits.size() + 1);
    for (const RecordedRequest& q : requests) {
      EXPECT_EQ(q.Body, requests[0].Body);
      EXPECT_EQ(q.Conn, 1);
    }
  }
}

// Three slow 503s: the third attempt is cut at the exchange's deadline, which
// covers the attempts and the waits between them; a wait that would end after
// it is not made.
TEST_F(ExchangeTest, OneDeadlineCoversAttemptsAndWaits) {
  using std::chrono::milliseconds;
  auto slow503 = [](const RecordedRequest& r) {
    Reply busy = testing::Overloaded(r);
    busy.Delay = milliseconds(400);
    return busy;
  };
  auto service = serve(slow503);
  ASSERT_TRUE(service);
  ClientOptions options;
  options.Retries.FirstWait = milliseconds(100);
  auto cl = client(chatConfig(service->URL(chatPath)), directOptions(), options);
  // 400 ms, 100 ms, 400 ms, 200 ms: the third attempt starts before the
  // 1.3 s are up and is cut when they are.
  const auto started = std::chrono::steady_clock::now();
  std::string err = failure(*cl, ctx_, testPrompt, Exchange{"", milliseconds(1300)});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(err, "request failed: Post \"" + service->URL(chatPath) +
                     "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_EQ(service->Requests().size(), 3u);
  EXPECT_GE(took, milliseconds(1300));  // the deadline cannot come early
  EXPECT_LT(took, milliseconds(1300 + 5000));

  // A wait asked for that ends after the deadline: the answer stands at once.
  auto limited = serve({testing::RateLimited(RecordedRequest{}, "2"), testing::ChatReply("OK")});
  ASSERT_TRUE(limited);
  auto once = client(chatConfig(limited->URL(chatPath)), directOptions(), options);
  EXPECT_TRUE(failure(*once, ctx_, testPrompt, Exchange{"", milliseconds(1500)})
                  .starts_with("API request failed with status 429: "));
  EXPECT_EQ(limited->Requests().size(), 1u);
}

// The connection test and the configuration request each have their own
// limit; neither is cut by the other's.
TEST_F(ExchangeTest, EachExchangeHasItsLimit) {
  using std::chrono::milliseconds;
  Reply stall;
  stall.Kind = Shape::Stall;
  auto service = serve([stall](const RecordedRequest&) { return stall; });
  ASSERT_TRUE(service);
  ClientOptions options = oneAttempt();
  options.ConnectionTestLimit = milliseconds(200);
  options.ConfigurationLimit = milliseconds(2500);
  Client cl(chatConfig(service->URL(chatPath)), logger_, std::make_unique<HttpClient>(directOptions()), options);
  const std::string timedOut = "request failed: Post \"" + service->URL(chatPath) +
                               "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)";

  auto started = std::chrono::steady_clock::now();
  auto tested = cl.validateConnection(ctx_);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(tested.has_value());
  EXPECT_EQ(tested.error().Text(), "connection test failed: " + timedOut);
  EXPECT_LT(took, milliseconds(2500));

  types::SystemInfo sysInfo;
  types::UserPreferences prefs;
  started = std::chrono::steady_clock::now();
  auto generated = cl.GenerateConfig(ctx_, sysInfo, prefs);
  took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(generated.has_value());
  EXPECT_EQ(generated.error().Text(), "AI request failed: " + timedOut);
  EXPECT_GE(took, milliseconds(2500));
}

// Gemini refuses the thinking level of a model that takes none: the request
// is sent once more without thinkingConfig, and only once; the client's later
// requests go without it.
TEST_F(ExchangeTest, RefusedThinkingLevelIsDroppedOnce) {
  auto refusing = serve(*testing::ScenarioHandler("thinking-refused"));
  ASSERT_TRUE(refusing);
  kelvora::testing::CapturedOutput out;
  Client cl(geminiConfig(refusing->URL(geminiPath)), utils::NewLoggerWithOutput(out.Fd()),
            std::make_unique<HttpClient>(directOptions()), oneAttempt());
  auto reply = ClientSteps(cl).makeRequest(ctx_, testPrompt);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->Text, "{\"status\": \"OK\"}");
  auto requests = refusing->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].Body.find(",\"thinkingConfig\":{\"thinkingLevel\":\"low\"}"), std::string::npos);
  EXPECT_EQ(requests[1].Body, *generateContentBody(cl.Config(), testPrompt,
                                                   RequestShape{cl.Config().MaxTokens, {OptionalField::ResponseMimeType}}));
  static const std::regex time(R"(time="[^"]*" )");
  EXPECT_EQ(std::regex_replace(out.Text(), time, ""),
            "level=WARN msg=\"Retrying AI request without thinkingConfig\" component=ai status=400 "
            "field=thinkingConfig attempt=2\n");
  ASSERT_TRUE(ClientSteps(cl).makeRequest(ctx_, "Generate TLP configuration in JSON format.").has_value());
  requests = refusing->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].Body.find("thinkingConfig"), std::string::npos);

  auto always = serve({testing::GeminiThinkingRefused(), testing::GeminiThinkingRefused(),
                       testing::GenerateContentReply("OK")});
  ASSERT_TRUE(always);
  EXPECT_EQ(failure(*client(geminiConfig(always->URL(geminiPath))), ctx_),
            "API request failed with status 400: " + testing::GeminiThinkingRefused().Body);
  EXPECT_EQ(always->Requests().size(), 2u);
}

// The budget of earlier runs on Groq's free plan: its stand-in refuses it as
// Groq does (the 90-byte test prompt and 8192 make "Requested 8257"), and the
// request is asked once more with the budget less the excess, once.
TEST_F(ExchangeTest, ABudgetOverTheMinutesLimitIsAskedOnceMoreSmaller) {
  auto service = serve(kelvora::testing::TokensPerMinute(8000, [](const RecordedRequest& r) {
    return kelvora::testing::DialectReply(r, "{\"status\": \"OK\"}");
  }));
  ASSERT_TRUE(service);
  kelvora::testing::CapturedOutput out;
  Client cl(chatConfig(service->URL(chatPath)), utils::NewLoggerWithOutput(out.Fd()),
            std::make_unique<HttpClient>(directOptions()), oneAttempt());
  auto reply = ClientSteps(cl).makeRequest(ctx_, testPrompt);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  auto requests = service->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].Body.find("{\"max_tokens\":8192,"), std::string::npos);
  EXPECT_EQ(kelvora::testing::RequestedTokens(requests[0]), 8257);
  EXPECT_NE(requests[1].Body.find("{\"max_tokens\":7935,"), std::string::npos) << requests[1].Body;
  static const std::regex time(R"(time="[^"]*" )");
  EXPECT_EQ(std::regex_replace(out.Text(), time, ""),
            "level=WARN msg=\"Retrying AI request with a smaller answer budget\" component=ai status=413 "
            "max_tokens=7935 attempt=2\n");
}

// A member a model does not take, in the service's words: left out once, and
// from the client's later requests; a second refusal stands.
TEST_F(ExchangeTest, ARefusedMemberIsLeftOutOnce) {
  auto service = serve({kelvora::testing::GroqReasoningEffortRefused(false), kelvora::testing::ChatReply("OK"),
                        kelvora::testing::ChatReply("OK")});
  ASSERT_TRUE(service);
  auto cl = client(chatConfig(service->URL(chatPath)));
  ASSERT_TRUE(ClientSteps(*cl).makeRequest(ctx_, testPrompt).has_value());
  ASSERT_TRUE(ClientSteps(*cl).makeRequest(ctx_, "Generate TLP configuration in JSON format.").has_value());
  auto requests = service->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].Body.find("\"reasoning_effort\":\"low\""), std::string::npos);
  for (std::size_t i : {1u, 2u}) EXPECT_EQ(requests[i].Body.find("reasoning_effort"), std::string::npos) << i;
  EXPECT_NE(requests[2].Body.find("\"response_format\""), std::string::npos);

  auto twice = serve({kelvora::testing::LMStudioResponseFormatRefused(),
                      kelvora::testing::LMStudioResponseFormatRefused(), kelvora::testing::ChatReply("OK")});
  ASSERT_TRUE(twice);
  types::AIConfig custom = chatConfig(twice->URL("/v1/chat/completions"));
  custom.Provider = "custom";
  EXPECT_EQ(failure(*client(custom), ctx_),
            "API request failed with status 400: " + kelvora::testing::LMStudioResponseFormatRefused().Body);
  EXPECT_EQ(twice->Requests().size(), 2u);
}

// A thinking model behind a local server that left its content empty: the
// object in its reasoning is the reply, with a WARN line; reasoning without an
// object is no reply.
TEST_F(ExchangeTest, AnAnswerInTheReasoningIsTheReply) {
  const std::string answer = "{\"settings\": {\"TLP_ENABLE\": \"1\"}}";
  auto service = serve({kelvora::testing::ReasoningChatReply("", answer),
                        kelvora::testing::ReasoningChatReply("", "Thinking about governors, no answer yet")});
  ASSERT_TRUE(service);
  kelvora::testing::CapturedOutput out;
  types::AIConfig custom = chatConfig(service->URL("/v1/chat/completions"));
  custom.Provider = "custom";
  Client cl(custom, utils::NewLoggerWithOutput(out.Fd()), std::make_unique<HttpClient>(directOptions()), oneAttempt());
  auto reply = ClientSteps(cl).makeRequest(ctx_, testPrompt);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->Text, answer);
  EXPECT_EQ(reply->ReadFrom, "reasoning");
  static const std::regex time(R"(time="[^"]*" )");
  EXPECT_EQ(std::regex_replace(out.Text(), time, ""),
            "level=WARN msg=\"The model's content was empty; reading its answer from its reasoning\" component=ai "
            "field=reasoning\n");
  auto empty = ClientSteps(cl).makeRequest(ctx_, testPrompt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Text, "");
  EXPECT_EQ(empty->ReadFrom, "");
}

// Groq's refused JSON is the model's reply all the same, with a WARN line.
TEST_F(ExchangeTest, RefusedJSONIsTheReply) {
  auto service = serve({testing::GroqJSONValidateFailed(testing::GoodConfigurationText())});
  ASSERT_TRUE(service);
  auto reply = ClientSteps(*client(chatConfig(service->URL(chatPath)))).makeRequest(ctx_, "x");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->Text, testing::GoodConfigurationText());
  static const std::regex time(R"(time="[^"]*" )");
  EXPECT_EQ(std::regex_replace(out_.Text(), time, ""),
            "level=WARN msg=\"The service refused the model's reply as JSON; reading it all the same\" "
            "component=ai status=400\n");
}

// Ctrl-C during the wait between two attempts ends the exchange at once.
TEST_F(ExchangeTest, CancellationEndsTheWaitBetweenAttempts) {
  auto service = serve({testing::RateLimited(RecordedRequest{}, "20"), testing::ChatReply("OK")});
  ASSERT_TRUE(service);
  utils::Context ctx;
  std::thread canceller([&] {
    service->WaitForRequests(1, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  auto cl = client(chatConfig(service->URL(chatPath)), directOptions(), retrying());
  const auto started = std::chrono::steady_clock::now();
  std::string err = failure(*cl, ctx, testPrompt, Exchange{"", ConfigurationTimeLimit});
  const auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  EXPECT_EQ(err, "request failed: Post \"" + service->URL(chatPath) + "\": context canceled");
  EXPECT_LT(took, std::chrono::seconds(10));  // far below the 20 s asked for
  EXPECT_EQ(service->Requests().size(), 1u);
}

// The status line a terminal shows while a request waits: drawn once the
// wait lasts, erased before a log line and at the end; nothing of it on
// anything but a terminal.
TEST_F(ExchangeTest, WaitingIsShownOnATerminalOnly) {
  const RecordedRequest chat;
  Reply slow = kelvora::testing::ChatReply("OK");
  slow.Delay = std::chrono::milliseconds(700);
  const std::string waiting = "Asking the AI service (groq) for TLP settings...";

  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw{};
  ::tcgetattr(slave, &raw);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the bytes as written
  ::tcsetattr(slave, TCSANOW, &raw);
  auto service = serve({kelvora::testing::RateLimited(chat, "1"), slow});
  ASSERT_TRUE(service);
  {
    ClientOptions options = retrying();
    options.StatusFd = slave;
    Client onTerminal(chatConfig(service->URL(chatPath)), utils::NewLoggerWithOutput(slave),
                      std::make_unique<HttpClient>(directOptions()), options);
    auto reply = ClientSteps(onTerminal).makeRequest(ctx_, "x", Exchange{waiting});
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  }
  std::string screen;
  for (char buf[4096];;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    screen.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  ::close(slave);

  const std::string erase = "\r\x1b[K";
  // Drawn during the one-second wait between the attempts and during the
  // second attempt, with the time since the request began.
  EXPECT_NE(screen.find("\r" + waiting + " 0."), std::string::npos) << screen;
  EXPECT_NE(screen.find("\r" + waiting + " 1."), std::string::npos) << screen;
  // The log line stands on a line of its own, and the screen is left clean.
  std::size_t warn = screen.find("time=");
  ASSERT_NE(warn, std::string::npos) << screen;
  EXPECT_TRUE(warn == 0 || screen.substr(0, warn).ends_with(erase)) << screen;
  EXPECT_TRUE(screen.ends_with(erase)) << screen;

  // The same over a pipe: the log line alone.
  auto again = serve({kelvora::testing::RateLimited(chat, "1"), slow});
  ASSERT_TRUE(again);
  kelvora::testing::CapturedOutput pipe;
  ClientOptions onPipeOptions = retrying();
  onPipeOptions.StatusFd = pipe.Fd();
  Client onPipe(chatConfig(again->URL(chatPath)), utils::NewLoggerWithOutput(pipe.Fd()),
                std::make_unique<HttpClient>(directOptions()), onPipeOptions);
  ASSERT_TRUE(ClientSteps(onPipe).makeRequest(ctx_, "x", Exchange{waiting}).has_value());
  EXPECT_EQ(pipe.Text().find('\x1b'), std::string::npos) << pipe.Text();
  EXPECT_EQ(pipe.Text().find(waiting), std::string::npos) << pipe.Text();
  EXPECT_NE(pipe.Text().find("level=WARN msg=\"Retrying AI request\" component=ai status=429 wait=1s attempt=2"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvora::ai
