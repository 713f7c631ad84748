// The transport's proxy handling against libcurl's own habits: libcurl alone
// would honour ALL_PROXY and a lower-case http_proxy even for loopback
// addresses and ignore an upper-case HTTP_PROXY; the exchange does neither.
#include "ai/http_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ai_service/stand_in_service.h"
#include "support/test_support.h"
#include "utils/context.h"

namespace kelvora::ai {
namespace {

using kelvora::testing::RecordedRequest;
using kelvora::testing::ScopedEnv;
using kelvora::testing::StandInService;

// Every proxy variable unset for the scope.
struct CleanProxyEnvironment {
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  CleanProxyEnvironment() {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy",
                          "ALL_PROXY", "all_proxy", "REQUEST_METHOD"})
      vars.push_back(std::make_unique<ScopedEnv>(n, std::nullopt));
  }
};

std::unique_ptr<StandInService> serve(kelvora::testing::Handler h) {
  auto s = StandInService::Start({}, std::move(h));
  if (!s) {
    ADD_FAILURE() << s.error().Text();
    return nullptr;
  }
  return std::move(*s);
}

kelvora::testing::Handler answering(std::string text) {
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
  EXPECT_TRUE(proxy_->Requests().empty());
  EXPECT_EQ(target_->Requests().size(), 2u);
}

TEST_F(ProxyTest, HTTPProxyCarriesRequestsForOtherHosts) {
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(name);
    ScopedEnv var(name, proxy_->Address());  // without a scheme: an HTTP proxy
    EXPECT_EQ(post("http://ai.example.test/v1/chat/completions"), "proxy");
    ASSERT_FALSE(proxy_->Requests().empty());
    const RecordedRequest r = proxy_->Requests().back();
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Path, "http://ai.example.test/v1/chat/completions");
    EXPECT_EQ(r.Header("host"), "ai.example.test");
  }
}

TEST_F(ProxyTest, HTTPSGoesThroughATunnel) {
  ScopedEnv var("HTTPS_PROXY", "http://" + proxy_->Address());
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

}  // namespace
}  // namespace kelvora::ai
