// HttpClient sends the exchange's POST requests, one at a time from one
// thread, over one libcurl multi/easy pair that lives as long as the client,
// so a second request reuses the first one's connection when the server keeps
// it open.
//
// One time limit covers a whole exchange: connecting, the TLS handshake,
// sending, waiting, the body and every redirect. The wait also watches the
// caller's Context and gives up the moment it is cancelled. Redirects are
// followed here rather than by libcurl, so that credentials never travel to
// another origin: 301/302/303 turn the POST into a GET without body, 307/308
// keep method and body, and the Authorization and x-goog-api-key headers are
// dropped when scheme, host or port differ from the first request's; a
// relative Location is resolved as RFC 3986 says, and a redirect from https to
// plain http is refused (what the request carries must not travel in clear
// text). A Post is one attempt; whether and when to ask again is the caller's
// (retry.h), which waits in between with Pause. Every attempt reuses the open
// connection when the server keeps it. The proxy comes
// from the environment (see ProxyEnvironment). Certificates are
// verified against the system's trusted roots, over TLS 1.2 or later;
// SSL_CERT_FILE and SSL_CERT_DIR replace the bundle and the directory, as they
// do for other programs. HTTP/2 is used when the server offers it; responses
// may be gzip-compressed; the body read is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/url.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/time_limit.h"

namespace kelvora::transport {

// The limit of an exchange that is given no deadline of its own.
inline constinit utils::TimeLimit DefaultExchangeTimeout{"http-exchange", std::chrono::seconds(30)};
inline constexpr std::size_t MaxResponseBodyBytes = 8u << 20;
inline constexpr int MaxRedirects = 10;
inline constexpr const char* UserAgent = "Kelvora/1.0.0";

using Deadline = std::chrono::steady_clock::time_point;

struct HttpClientOptions {
  // The time limit of a Post that is given no deadline of its own.
  std::chrono::milliseconds Timeout = DefaultExchangeTimeout;
  std::size_t MaxBodyBytes = MaxResponseBodyBytes;
  // A PEM bundle of trusted roots used in place of the system's; empty for
  // the system's (or SSL_CERT_FILE).
  std::string CAFile;
  // The proxy settings; nullopt reads them from the environment when the
  // client is made.
  std::optional<ProxyEnvironment> Proxy;
};

// What an exchange tells its caller while it runs; may be empty.
struct ExchangeObserver {
  // Called about every StatusLine::TickInterval while the exchange waits.
  std::function<void()> Waiting;
};

struct HttpHeader {
  std::string Name;
  std::string Value;
};

struct HttpResponse {
  long Status = 0;
  std::string Body;
  // The protocol the final response came over: "HTTP/2" or "HTTP/1.1".
  std::string Protocol;
  std::string RetryAfter;  // the response's Retry-After header, as written
};

// Where an exchange failed, which decides the caller's context phrase.
enum class HttpStage {
  Create,  // the address does not parse
  Send,    // before the final response's headers arrived
  Read,    // while reading the final response's body
};

struct HttpError {
  HttpStage Stage;
  utils::Error Err;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` to `url` with `headers` (plus Host, Content-Length,
  // User-Agent and Accept-Encoding of its own) and follows its redirects,
  // all before `deadline` (the client's Timeout from now when none is
  // given). Send errors read `Post "<address without query>": <reason>`;
  // read errors are the reason alone; create errors
  // `parse "<address>": <reason>`.
  std::expected<HttpResponse, HttpError> Post(const utils::Context& ctx, const std::string& url,
                                              const std::vector<HttpHeader>& headers, const std::string& body,
                                              const ExchangeObserver& observer = {},
                                              std::optional<Deadline> deadline = std::nullopt);

  // Waits `wait` between two attempts at `url`, keeping the idle connection;
  // fails as a Post to `url` does when `ctx` is cancelled first.
  std::expected<void, HttpError> Pause(const utils::Context& ctx, const std::string& url,
                                       std::chrono::milliseconds wait, const ExchangeObserver& observer = {});

 private:
  // The libcurl handles and the settings every hop uses (http_client.cpp).
  struct Transport;
  std::unique_ptr<Transport> transport_;
};

// Whether an answer with this status is asked again: 429, 500, 502, 503, 504.
bool retryableStatus(long status);

// The wait a Retry-After value asks for: delay-seconds ("120") or an HTTP
// date, less `now` (no wait for a date that has passed); nullopt when the
// value is neither.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

// libcurl's process-wide set-up, made once by the entry point before any other
// thread starts, and undone when it goes out of scope.
class HttpGlobal {
 public:
  HttpGlobal();
  ~HttpGlobal();
  HttpGlobal(const HttpGlobal&) = delete;
  HttpGlobal& operator=(const HttpGlobal&) = delete;
  // "failed to set up the HTTP transport: %s" when it could not be made.
  utils::Status Status() const;

 private:
  int code_;
};

}  // namespace kelvora::transport
