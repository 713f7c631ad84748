// The transport against libcurl's own habits and the servers it meets:
// libcurl alone would honour ALL_PROXY and a lower-case http_proxy even for
// loopback addresses and ignore an upper-case HTTP_PROXY, which the exchange
// does not; HTTP/2 is used whenever a server offers it; a Post is one attempt
// before its deadline and hands on the Retry-After it got, and a pause between
// attempts ends at once when the run is cancelled; redirects resolve relative
// addresses and never downgrade to plain http; a body that does not decode is
// named by its encoding; an option libcurl refuses is an error.
#include "transport/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "support/ai_service/stand_in_service.h"
#include "support/test_support.h"
#include "utils/context.h"

// Declared at global scope so that it names the C library's variable; inside the namespace it
// would be another symbol that nothing defines.
extern char** environ;

namespace kelvora::transport {
namespace {

using kelvora::testing::RecordedRequest;
using kelvora::testing::ScopedEnv;
using kelvora::testing::StandInService;

// Every proxy variable unset for the scope.
struct CleanProxyEnvironment {
  // Held by pointer, so that a growing vector moves pointers and the guards themselves stay where
  // they were made.
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  CleanProxyEnvironment() {
    // REQUEST_METHOD is cleared with the proxies because it marks a CGI process, and there
    // HTTP_PROXY is ignored.
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                          "ALL_PROXY", "all_proxy", "REQUEST_METHOD"})
      vars.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
  }
};

// ASSERT_* cannot be used in a function that returns a value, so a failed start is recorded
// without ending the test and null is returned. The caller must check the pointer before using it.
std::unique_ptr<StandInService> serve(kelvora::testing::Handler h) {
  auto s = StandInService::Start({}, std::move(h));
  if (!s) {
    ADD_FAILURE() << s.error().Text();
    return nullptr;
  }
  return std::move(*s);
}

// Serves as proxy and as target alike. A CONNECT gets 403, so an https request sent through the
// proxy ends there with a known status and needs no TLS. The text is captured by value because the
// handler outlives this call.
kelvora::testing::Handler answering(std::string text) {
  return [text](const RecordedRequest& r) {
    if (r.Method == "CONNECT") return kelvora::testing::StatusReply(403, "", "text/plain");
    return kelvora::testing::DialectReply(r, text);
  };
}

// The Authorization header gives the tunnel test something that must not show up in the CONNECT
// request.
const std::vector<HttpHeader> headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};

// Two servers with different answers: the body that comes back tells which way a request went.
class ProxyTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may use both pointers
  // unchecked.
  void SetUp() override {
    proxy_ = serve(answering("via proxy"));
    target_ = serve(answering("direct"));
    ASSERT_TRUE(proxy_ && target_);
  }
  // Boils an exchange down to "proxy", "direct" or "error: ..." with the full text. A variable
  // must be set before the call, as each call builds its own client. An answer without "via proxy"
  // counts as direct.
  std::string post(const std::string& url) {
    HttpClient client;  // proxy settings read from the environment now
    auto r = client.Post(ctx_, url, headers, "{}");
    if (!r) return "error: " + r.error().Err.Text();
    return r->Body.find("via proxy") != std::string::npos ? "proxy" : "direct";
  }

  // Declared first, so the variables are cleared before the servers start in SetUp and come back
  // only after both are gone.
  CleanProxyEnvironment clean_;
  utils::Context ctx_;
  std::unique_ptr<StandInService> proxy_;
  std::unique_ptr<StandInService> target_;
};

TEST_F(ProxyTest, LibcurlsOwnVariablesAreNotUsed) {
  {
    // Each variable lives in its own block, so ALL_PROXY is gone again before http_proxy is tried.
    ScopedEnv all("ALL_PROXY", "http://" + proxy_->Address());
    EXPECT_EQ(post(target_->URL("/v1/chat/completions")), "direct");
  }
  {
    ScopedEnv lower("http_proxy", "http://" + proxy_->Address());
    EXPECT_EQ(post(target_->URL("/v1/chat/completions")), "direct");  // loopback goes direct
  }
  EXPECT_TRUE(proxy_->Requests().empty());
  EXPECT_EQ(target_->Requests().size(), 2u);
}

// The host needs no address: the proxy is handed the name and answers the request itself.
TEST_F(ProxyTest, HTTPProxyCarriesRequestsForOtherHosts) {
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(name);
    ScopedEnv var(name, proxy_->Address());  // without a scheme: an HTTP proxy
    EXPECT_EQ(post("http://ai.example.test/v1/chat/completions"), "proxy");
    // Fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(proxy_->Requests().empty());
    // The proxy keeps its requests over both rounds, so the last one belongs to the current
    // variable.
    const RecordedRequest r = proxy_->Requests().back();
    EXPECT_EQ(r.Method, "POST");
    // A plain HTTP proxy is sent the whole address as the request target, not just the path.
    EXPECT_EQ(r.Path, "http://ai.example.test/v1/chat/completions");
    EXPECT_EQ(r.Header("host"), "ai.example.test");
  }
}

TEST_F(ProxyTest, HTTPSGoesThroughATunnel) {
  ScopedEnv var("HTTPS_PROXY", "http://" + proxy_->Address());
  // A decoy: were it used for https, the result would be a failed connection to port 1 and not the
  // status 403 expected below.
  ScopedEnv unused("HTTP_PROXY", "http://127.0.0.1:1");
  EXPECT_EQ(post("https://ai.example.test/v1/chat/completions"),
            "error: Post \"https://ai.example.test/v1/chat/completions\": proxyconnect: the proxy refused the tunnel with "
            "status 403");
  ASSERT_EQ(proxy_->Requests().size(), 1u);
  const RecordedRequest r = proxy_->Requests()[0];
  EXPECT_EQ(r.Method, "CONNECT");
  EXPECT_EQ(r.Path, "ai.example.test:443");
  EXPECT_FALSE(r.Headers.contains("authorization"));  // the tunnel carries no credentials of the request
}


// ---- HTTP/2 ----

// A free loopback port for a server of another program to bind.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so sin_port is 0 and bind lets the kernel pick a free port, which getsockname then
  // reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::close(fd);
  // The port is stored in network byte order. It is returned after the socket is closed, since the
  // other server could not bind it otherwise; -1 means that none was found.
  return ntohs(addr.sin_port);
}

// A readiness probe: it connects, closes at once and sends nothing.
bool acceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// nghttpd, an HTTP/2 server that answers every request with the file at its
// path; stopped and waited for on destruction.
class NghttpServer {
 public:
  // A full path, because posix_spawn does not search PATH; the test checks the same path before it
  // starts the server.
  static constexpr const char* program = "/usr/sbin/nghttpd";

  NghttpServer(const std::string& docs, const std::string& key, const std::string& cert, int port) {
    std::vector<std::string> args = {program, "--htdocs=" + docs, std::to_string(port), key, cert};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must be complete before this loop and must
    // live until the spawn. The list has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server's output goes to /dev/null to keep it out of the test log.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns its error and may leave the pid unspecified, so a failure is pinned to
    // -1, the value that Started and the destructor test for.
    if (::posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~NghttpServer() {
    // Without this check a failed start would call kill(-1), which signals every process the user
    // may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and wait for the same pid a second time.
  NghttpServer(const NghttpServer&) = delete;
  NghttpServer& operator=(const NghttpServer&) = delete;
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// One client talks to both servers, which shows that the protocol is settled for each connection
// and not once for the client.
TEST(HTTP2Test, UsedWhenTheServerOffersItAndHTTP11Otherwise) {
  if (::access(NghttpServer::program, X_OK) != 0) {
    GTEST_SKIP() << NghttpServer::program << " is missing: install the package nghttp2-server";
  }
  CleanProxyEnvironment clean;
  kelvora::testing::TempDir dir;
  ASSERT_TRUE(kelvora::testing::MakeCerts(dir.Root(), {"127.0.0.1"}).has_value());
  const std::string reply = R"({"choices":[{"message":{"content":"OK"}}]})";
  // The file's place below www matches the request path, which is how nghttpd finds the reply to
  // the Post.
  dir.WriteFile("www/v1/chat/completions", reply);
  const int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  NghttpServer server(dir.Path("www"), dir.Path("server.key"), dir.Path("server.pem"), port);
  ASSERT_TRUE(server.Started());
  // Spawning returns before the server listens. 500 tries with 10 ms between them allow it about
  // five seconds.
  for (int i = 0; i < 500 && !acceptsConnections(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(acceptsConnections(port)) << "nghttpd did not come up on port " << port;

  HttpClientOptions options;
  // The certificates are made for this test, so the client has to be given their CA or the
  // handshake fails.
  options.CAFile = dir.Path("ca.pem");
  HttpClient client(options);
  utils::Context ctx;
  auto h2 = client.Post(ctx, "https://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions", headers, "{}");
  ASSERT_TRUE(h2.has_value()) << h2.error().Err.Text();
  EXPECT_EQ(h2->Status, 200);
  // The version is agreed during the TLS handshake, so this also needs a libcurl built with
  // HTTP/2.
  EXPECT_EQ(h2->Protocol, "HTTP/2");
  EXPECT_EQ(h2->Body, reply);

  // The stand-in service offers HTTP/1.1 only.
  kelvora::testing::StandInOptions tls;
  tls.CertFile = dir.Path("server.pem");
  tls.KeyFile = dir.Path("server.key");
  auto standIn = StandInService::Start(tls, answering("OK"));
  ASSERT_TRUE(standIn.has_value()) << standIn.error().Text();
  auto h1 = client.Post(ctx, (*standIn)->URL("/v1/chat/completions"), headers, "{}");
  ASSERT_TRUE(h1.has_value()) << h1.error().Err.Text();
  EXPECT_EQ(h1->Status, 200);
  EXPECT_EQ(h1->Protocol, "HTTP/1.1");
}


kelvora::testing::Reply withRetryAfter(kelvora::testing::Reply r, std::string retryAfter) {
  r.Headers.push_back({"Retry-After", std::move(retryAfter)});
  return r;
}

// A 429 is an answer like any other: one request, its Retry-After handed on.
TEST(RetryTest, APostIsOneAttempt) {
  auto service =
      serve(kelvora::testing::QueueHandler({withRetryAfter(kelvora::testing::RateLimited({}, ""), "7")}));
  ASSERT_TRUE(service);
  HttpClientOptions options;
  // An empty set of proxies given here takes the place of the environment's, so no
  // CleanProxyEnvironment is needed.
  options.Proxy = ProxyEnvironment{};
  HttpClient client(options);
  utils::Context ctx;
  auto r = client.Post(ctx, service->URL("/v1/chat/completions"), headers, "{}");
  // A 429 arrives as a value with its status; the error side is for exchanges that yield no usable
  // answer.
  ASSERT_TRUE(r.has_value()) << r.error().Err.Text();
  EXPECT_EQ(r->Status, 429);
  EXPECT_EQ(r->RetryAfter, "7");
  EXPECT_EQ(service->Requests().size(), 1u);
}

TEST(RetryTest, APauseEndsWhenTheRunIsCancelled) {
  HttpClient client;
  utils::Context ctx;
  int waiting = 0;
  ExchangeObserver observer;
  observer.Waiting = [&] { ++waiting; };
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The query is there to be left out: the error text below must show the address without the key.
  const std::string url = "https://api.groq.com/openai/v1/chat/completions?key=k";
  auto r = client.Pause(ctx, url, std::chrono::seconds(10), observer);
  // Taken before the join, so that only the pause itself is measured.
  auto took = std::chrono::steady_clock::now() - start;
  // Joined ahead of the assertions: a fatal one returns at once, and destroying a thread that is
  // still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Stage, HttpStage::Send);
  EXPECT_EQ(r.error().Err.Text(), "Post \"https://api.groq.com/openai/v1/chat/completions\": context canceled");
  // The cancel comes after 0.3 s of a 10 s pause. The limit of 3 s leaves room for a slow machine
  // and still rules out a pause that ran its course.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_GE(waiting, 2);  // the pause is a wait the caller sees
}

TEST(RetryTest, RetryAfterValues) {
  const auto now = std::chrono::system_clock::from_time_t(1445412475);  // Wed, 21 Oct 2015 07:27:55 GMT
  using std::chrono::seconds;
  // Takes whole seconds, with blanks around them allowed, or one of the three HTTP date forms,
  // which count from now: 07:28:00 less 07:27:55 is 5. A huge number is capped at 999999999 and a
  // past date gives 0, never a negative wait. Nullopt means no usable value, which differs from 0,
  // a retry without delay.
  const std::pair<const char*, std::optional<seconds>> cases[] = {
      {"120", seconds(120)},
      {" 3 ", seconds(3)},
      {"0", seconds(0)},
      {"99999999999999999999", seconds(999999999)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", seconds(5)},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", seconds(5)},
      {"Wed Oct 21 07:28:00 2015", seconds(5)},
      {"Wed, 21 Oct 2015 07:27:00 GMT", seconds(0)},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(parseRetryAfter(value, now), want);
  }
}

TEST(RedirectTest, RelativeLocationsAreResolvedWhateverTheBody) {
  struct Case {
    const char* location;
    std::size_t bodyBytes;
    const char* arrives;  // the path the request ends at
    bool sameConnection;
  };
  // The last segment of the request path is replaced: "../v2/chat" joins /v1/chat/ to give
  // /v1/chat/../v2/chat, hence /v1/v2/chat. A reference that is only a query keeps the whole path.
  const Case cases[] = {
      {"next", 6 * 1024, "/v1/chat/next", true},
      {"../v2/chat", 6 * 1024, "/v1/v2/chat", true},
      {"/moved?x=1", 100, "/moved?x=1", true},
      {"?page=2", 0, "/v1/chat/completions?page=2", true},
      // A body too long to read to its end costs the connection, not the hop.
      {"next", 200 * 1024, "/v1/chat/next", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.location) + " after " + std::to_string(c.bodyBytes) + " bytes");
    auto service = serve([c](const RecordedRequest& r) {
      if (r.Path != "/v1/chat/completions") return kelvora::testing::ChatReply("arrived at " + r.Path);
      // 307 obliges the client to repeat the method and the body, which is why the second request
      // must still be a POST.
      auto moved = kelvora::testing::RedirectReply(307, c.location);
      moved.Body = std::string(c.bodyBytes, '.');
      return moved;
    });
    ASSERT_TRUE(service);
    HttpClient client;
    utils::Context ctx;
    auto r = client.Post(ctx, service->URL("/v1/chat/completions"), headers, "{}");
    ASSERT_TRUE(r.has_value()) << r.error().Err.Text();
    EXPECT_NE(r->Body.find(std::string("arrived at ") + c.arrives), std::string::npos) << r->Body;
    // Fatal, because the next line reads the second request.
    ASSERT_EQ(service->Requests().size(), 2u);
    EXPECT_EQ(service->Requests()[1].Method, "POST");
    // After a body read to its end the second request reuses the connection; the 200 KB body is
    // abandoned, so a second connection is opened.
    EXPECT_EQ(service->Connections(), c.sameConnection ? 1 : 2);
  }
}

// What the request carries (the key, the inventory) must not travel in clear
// text: a redirect from https to http is refused before anything is sent.
TEST(RedirectTest, HTTPSIsNeverDowngraded) {
  CleanProxyEnvironment clean;
  auto plain = serve(answering("plain OK"));
  ASSERT_TRUE(plain);
  kelvora::testing::TempDir dir;
  ASSERT_TRUE(kelvora::testing::MakeCerts(dir.Root(), {"127.0.0.1"}).has_value());
  kelvora::testing::StandInOptions tls;
  tls.CertFile = dir.Path("server.pem");
  tls.KeyFile = dir.Path("server.key");
  const std::string target = plain->URL("/v1/chat/completions");
  // 308 keeps method and body, so following it would resend everything to the plain server.
  auto secure = StandInService::Start(tls, kelvora::testing::QueueHandler({kelvora::testing::RedirectReply(308, target)}));
  ASSERT_TRUE(secure.has_value()) << secure.error().Text();

  HttpClientOptions options;
  options.CAFile = dir.Path("ca.pem");
  HttpClient client(options);
  utils::Context ctx;
  auto r = client.Post(ctx, (*secure)->URL("/v1/chat/completions"), headers, "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Stage, HttpStage::Send);
  // The error names the refused target, not the address that was first asked for.
  EXPECT_EQ(r.error().Err.Text(), "Post \"" + target + "\": refusing to follow a redirect from https to plain http");
  EXPECT_EQ((*secure)->Requests().size(), 1u);
  EXPECT_TRUE(plain->Requests().empty());
  // Stronger than having no requests: not even a connection was opened.
  EXPECT_EQ(plain->Connections(), 0);
}

// Only gzip is asked for, but libcurl decodes what else it knows as well; a
// body that will not decode is named by the encoding it came in.
TEST(DecodingTest, TheErrorNamesTheBodysEncoding) {
  struct Case {
    const char* encoding;
    std::string error;
  };
  // The same bytes fail under each name. For gzip and deflate the detail is zlib's, for br it is
  // libcurl's general text for a bad encoding. The name is lower-cased, and a list is given whole.
  const Case cases[] = {
      {"gzip", "gzip: incorrect header check"},
      {"br", "br: unrecognized or bad HTTP Content or Transfer-Encoding"},
      {"deflate", "deflate: invalid code lengths set"},
      {"BR", "br: unrecognized or bad HTTP Content or Transfer-Encoding"},
      {"gzip, br", "gzip, br: unrecognized or bad HTTP Content or Transfer-Encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    auto bad = kelvora::testing::StatusReply(200, "this is no compressed data at all");
    bad.Headers.push_back({"Content-Encoding", c.encoding});
    auto service = serve(kelvora::testing::QueueHandler({bad}));
    ASSERT_TRUE(service);
    HttpClientOptions options;
    options.Proxy = ProxyEnvironment{};
    HttpClient client(options);
    utils::Context ctx;
    auto r = client.Post(ctx, service->URL("/v1/chat/completions"), headers, "{}");
    ASSERT_FALSE(r.has_value());
    // Status and headers had arrived by then, so this is a failure to read and not to send.
    EXPECT_EQ(r.error().Stage, HttpStage::Read);
    EXPECT_EQ(r.error().Err.Text(), c.error);
  }
}

TEST(TransportOptionsTest, AnOptionLibcurlRefusesIsAnError) {
  // libcurl takes no text option longer than 8,000,000 bytes.
  const std::string url = "http://127.0.0.1:9/" + std::string(8000000, 'a');
  HttpClient client;
  utils::Context ctx;
  auto r = client.Post(ctx, url, headers, "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Stage, HttpStage::Send);
  // Only the end is compared and printed, as the text carries the whole address of eight million
  // bytes.
  EXPECT_TRUE(r.error().Err.Text().ends_with("\": cannot set CURLOPT_URL: a libcurl function was given a bad argument"))
      << r.error().Err.Text().substr(r.error().Err.Text().size() - 200);
}

TEST(ObserverTest, AWaitingExchangeSaysSoAboutTenTimesASecond) {
  auto ok = kelvora::testing::ChatReply("OK");
  ok.Delay = std::chrono::milliseconds(500);
  auto service = serve(kelvora::testing::QueueHandler({ok}));
  ASSERT_TRUE(service);
  HttpClient client;
  utils::Context ctx;
  int waiting = 0;
  ExchangeObserver observer;
  observer.Waiting = [&] { ++waiting; };
  auto r = client.Post(ctx, service->URL("/v1/chat/completions"), headers, "{}", observer);
  ASSERT_TRUE(r.has_value()) << r.error().Err.Text();
  // About five calls are due in the 500 ms delay; the wide bounds allow for a busy machine but not
  // for silence or a busy loop.
  EXPECT_GE(waiting, 2);
  EXPECT_LE(waiting, 20);
}

}  // namespace
}  // namespace kelvora::transport
