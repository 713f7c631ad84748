// The transport against libcurl's own habits and the servers it meets:
// libcurl alone would honour ALL_PROXY and a lower-case http_proxy even for
// loopback addresses and ignore an upper-case HTTP_PROXY, which the exchange
// does not; and HTTP/2 is used whenever a server offers it.
#include "ai/http_client.h"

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
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "support/ai_service/stand_in_service.h"
#include "support/test_support.h"
#include "utils/context.h"

// POSIX leaves this declaration to the program; NghttpServer hands it to posix_spawn so the child
// inherits the test's environment as it stands at that moment.
extern char** environ;

namespace kelvora::ai {
namespace {

using kelvora::testing::RecordedRequest;
using kelvora::testing::ScopedEnv;
using kelvora::testing::StandInService;

// Every proxy variable unset for the scope.
struct CleanProxyEnvironment {
  // Held by pointer, so a growing vector moves only the pointers and the guards stay where they
  // were built.
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  CleanProxyEnvironment() {
    // REQUEST_METHOD is no proxy variable but a CGI one. Under CGI, HTTP_PROXY can stem from a
    // request's Proxy header, so HTTP clients commonly disregard it while REQUEST_METHOD is set; a
    // value left over from outside could change the outcome.
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                          "ALL_PROXY", "all_proxy", "REQUEST_METHOD"})
      vars.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
  }
};

// A failed start is recorded without ending the test, since the ASSERT macros cannot be used in a
// function that returns a value. Callers therefore have to check the pointer before using it.
std::unique_ptr<StandInService> serve(kelvora::testing::Handler h) {
  auto s = StandInService::Start({}, std::move(h));
  if (!s) {
    ADD_FAILURE() << s.error().Text();
    return nullptr;
  }
  return std::move(*s);
}

kelvora::testing::Handler answering(std::string text) {
  // The text is captured by copy because the handler is called after this function has returned.
  return [text](const RecordedRequest& r) {
    if (r.Method == "CONNECT") return kelvora::testing::StatusReply(403, "", "text/plain");
    return kelvora::testing::DialectReply(r, text);
  };
}

const std::vector<HttpHeader> headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_ = serve(answering("via proxy"));
    target_ = serve(answering("direct"));
    ASSERT_TRUE(proxy_ && target_);
  }
  // Reduces an exchange to "proxy", "direct" or "error: ...". Any body without the proxy's text
  // counts as "direct", so the tests look at the recorded requests as well.
  std::string post(const std::string& url) {
    HttpClient client;  // proxy settings read from the environment now
    auto r = client.Post(ctx_, url, headers, "{}");
    if (!r) return "error: " + r.error().Err.Text();
    return r->Body.find("via proxy") != std::string::npos ? "proxy" : "direct";
  }

  CleanProxyEnvironment clean_;
  utils::Context ctx_;
  std::unique_ptr<StandInService> proxy_;
  std::unique_ptr<StandInService> target_;
};

TEST_F(ProxyTest, LibcurlsOwnVariablesAreNotUsed) {
  {
    ScopedEnv all("ALL_PROXY", "http://" + proxy_->Address());
    EXPECT_EQ(post(target_->URL("/v1/chat/completions")), "direct");
  }
  {
    ScopedEnv lower("http_proxy", "http://" + proxy_->Address());
    EXPECT_EQ(post(target_->URL("/v1/chat/completions")), "direct");  // loopback goes direct
  }
  // Confirms the labels by counting: the two posts above must both be on the target's record, with
  // nothing on the proxy's.
  EXPECT_TRUE(proxy_->Requests().empty());
  EXPECT_EQ(target_->Requests().size(), 2u);
}

TEST_F(ProxyTest, HTTPProxyCarriesRequestsForOtherHosts) {
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(name);
    ScopedEnv var(name, proxy_->Address());  // without a scheme: an HTTP proxy
    // The .test domain is reserved and has no public hosts, so an answer can only have come by way
    // of the proxy.
    EXPECT_EQ(post("http://ai.example.test/v1/chat/completions"), "proxy");
    ASSERT_FALSE(proxy_->Requests().empty());
    // The same proxy serves both turns of the loop, so the newest entry is the one this turn
    // caused.
    const RecordedRequest r = proxy_->Requests().back();
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Path, "http://ai.example.test/v1/chat/completions");
    EXPECT_EQ(r.Header("host"), "ai.example.test");
  }
}

TEST_F(ProxyTest, HTTPSGoesThroughATunnel) {
  ScopedEnv var("HTTPS_PROXY", "http://" + proxy_->Address());
  // A decoy: if an https request took its proxy from HTTP_PROXY, the post would fail to connect to
  // port 1 instead of reporting the 403 that answering() gives to CONNECT.
  ScopedEnv unused("HTTP_PROXY", "http://127.0.0.1:1");
  EXPECT_EQ(post("https://ai.example.test/v1/chat/completions"),
            "error: Post \"https://ai.example.test/v1/chat/completions\": proxyconnect: the proxy refused the tunnel with "
            "status 403");
  // One entry means that the refused tunnel was not tried again and that the POST itself did not
  // reach the proxy.
  ASSERT_EQ(proxy_->Requests().size(), 1u);
  const RecordedRequest r = proxy_->Requests()[0];
  EXPECT_EQ(r.Method, "CONNECT");
  EXPECT_EQ(r.Path, "ai.example.test:443");
  EXPECT_FALSE(r.Headers.contains("authorization"));  // the tunnel carries no credentials of the request
}


// ---- HTTP/2 ----

// A free loopback port for a server of another program to bind.
int freeLoopbackPort() {
  // The port in addr stays 0, which asks the kernel to pick a free one; getsockname then reads
  // back the choice. The socket is closed before returning so that the server can bind the same
  // port. Any failure gives -1.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  return ntohs(addr.sin_port);
}

// A bare TCP connect without a TLS handshake: true tells only that something listens on the port,
// which is enough to know that the server is up.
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
  // A full path is needed because posix_spawn, unlike posix_spawnp, does not search PATH.
  static constexpr const char* program = "/usr/sbin/nghttpd";

  NghttpServer(const std::string& docs, const std::string& key, const std::string& cert, int port) {
    // args owns the characters and argv only points into them, so args must not change once argv
    // is filled, and both must last until posix_spawn returns.
    std::vector<std::string> args = {program, "--htdocs=" + docs, std::to_string(port), key, cert};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns an error number and may leave the pid unspecified on failure, so -1 is
    // set to mark that there is no child.
    if (::posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~NghttpServer() {
    // The guard matters: kill with -1 would signal every process this user may signal, and with 0
    // the test's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would share the pid, and two destructors would kill and wait for the same child.
  NghttpServer(const NghttpServer&) = delete;
  NghttpServer& operator=(const NghttpServer&) = delete;
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(HTTP2Test, UsedWhenTheServerOffersItAndHTTP11Otherwise) {
  if (::access(NghttpServer::program, X_OK) != 0) {
    GTEST_SKIP() << NghttpServer::program << " is missing: install the package nghttp2-server";
  }
  CleanProxyEnvironment clean;
  kelvora::testing::TempDir dir;
  ASSERT_TRUE(kelvora::testing::MakeCerts(dir.Root(), {"127.0.0.1"}).has_value());
  const std::string reply = R"({"choices":[{"message":{"content":"OK"}}]})";
  // The file lies at the path the request will name, since nghttpd serves files from the www
  // directory.
  dir.WriteFile("www/v1/chat/completions", reply);
  const int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  NghttpServer server(dir.Path("www"), dir.Path("server.key"), dir.Path("server.pem"), port);
  ASSERT_TRUE(server.Started());
  // Waits up to 500 times 10 ms, about five seconds, because a successful spawn does not mean the
  // server is listening yet.
  for (int i = 0; i < 500 && !acceptsConnections(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(acceptsConnections(port)) << "nghttpd did not come up on port " << port;

  HttpClientOptions options;
  // The certificate comes from the test's own authority, so the client has to be told to accept
  // that one.
  options.CAFile = dir.Path("ca.pem");
  HttpClient client(options);
  utils::Context ctx;
  auto h2 = client.Post(ctx, "https://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions", headers, "{}");
  ASSERT_TRUE(h2.has_value()) << h2.error().Err.Text();
  EXPECT_EQ(h2->Status, 200);
  EXPECT_EQ(h2->Protocol, "HTTP/2");
  EXPECT_EQ(h2->Body, reply);

  // The stand-in service offers HTTP/1.1 only.
  kelvora::testing::StandInOptions tls;
  tls.CertFile = dir.Path("server.pem");
  tls.KeyFile = dir.Path("server.key");
  auto standIn = StandInService::Start(tls, answering("OK"));
  ASSERT_TRUE(standIn.has_value()) << standIn.error().Text();
  // The same client is used again on purpose: the protocol is settled with the server at hand, and
  // the earlier HTTP/2 exchange must not influence this one.
  auto h1 = client.Post(ctx, (*standIn)->URL("/v1/chat/completions"), headers, "{}");
  ASSERT_TRUE(h1.has_value()) << h1.error().Err.Text();
  EXPECT_EQ(h1->Status, 200);
  EXPECT_EQ(h1->Protocol, "HTTP/1.1");
}

}  // namespace
}  // namespace kelvora::ai
