// The reasons of failures the loopback tests cannot bring about (a lookup, a
// handshake, a read error, libcurl's own text): the fixed words, and libcurl's
// detail cut and lower-cased the way the chain reads it.
#include "transport/transport_errors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kelvora::transport {
namespace {

// unique_ptr does not call this for a null handle, so a failed curl_easy_init needs no care.
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

TEST(TransportErrorsTest, ReasonForEachResult) {
  struct Case {
    const char* name;
    CURLcode code;
    // What libcurl would have left in its error buffer; when it is empty, the general text for the
    // code takes its place.
    const char* errbuf;
    const char* url;
    bool proxied;
    std::string reason;
  };
  // The host is lower-cased and a missing port comes from the scheme, so https gives :443. Known
  // prefixes such as "SSL certificate problem: " are cut, as is a trailing newline. Only the first
  // letter of the rest is lowered, and not in an acronym: "Send failure: Broken pipe" becomes
  // "send failure: Broken pipe", while "TLS connect" stays.
  const Case cases[] = {
      {"lookup", CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: API.Example.com", "https://API.Example.com/v1",
       false, "dial tcp: lookup api.example.com: no such host"},
      {"connect without an address or errno", CURLE_COULDNT_CONNECT, "Failed to connect to api.example.com\n",
       "https://api.example.com/v1", false, "dial tcp api.example.com:443: connect: failed to connect to api.example.com"},
      {"connect through a proxy to an IPv6 literal", CURLE_COULDNT_CONNECT, "Failed to connect", "http://[fd00::1]:8080/",
       true, "proxyconnect tcp: dial tcp [fd00::1]:8080: connect: failed to connect"},
      {"certificate problem", CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: certificate has expired",
       "https://api.example.com/", false, "tls: failed to verify certificate: certificate has expired"},
      {"handshake keeps an acronym", CURLE_SSL_CONNECT_ERROR, "TLS connect error: error:0A000410", "https://api.example.com/",
       false, "tls: handshake failure: TLS connect error: error:0A000410"},
      {"read error without errno", CURLE_RECV_ERROR, "Connection died", "https://api.example.com/", false,
       "read: connection died"},
      {"send error through a proxy that did not answer CONNECT", CURLE_SEND_ERROR, "Send failure: Broken pipe",
       "https://api.example.com/", true, "write: send failure: Broken pipe"},
      {"a body that will not decode, with no Content-Encoding known", CURLE_BAD_CONTENT_ENCODING,
       "Error while processing content unencoding: invalid block type", "https://api.example.com/", false,
       "decode: invalid block type"},
      {"libcurl's text when the buffer is empty", CURLE_OPERATION_TIMEDOUT, "", "https://api.example.com/", false,
       "timeout was reached"},
  };
  // This handle has never made a transfer, so it has no peer address, errno or Content-Encoding to
  // report. That is what brings out the shorter wordings, and why one handle can serve all the
  // cases.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  ASSERT_NE(easy, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = parseURL(c.url);
    ASSERT_TRUE(target.has_value());
    // For a proxied connect failure the target passed in is the proxy's own address, as in the
    // IPv6 case.
    EXPECT_EQ(transferFailureReason(easy.get(), c.code, c.errbuf, *target, c.proxied), c.reason);
  }
}

}  // namespace
}  // namespace kelvora::transport
