// One attempt as a loop over hops. Each hop checks the clock, sets the
// transport's fixed options and its own, runs the transfer, and hands back
// what the response was (status, body, protocol, where a redirect leads, the
// wait a Retry-After asks for) as data; the hop loop then returns the response
// or works out the next hop. The callbacks that fill a hop are
// in transport_callbacks.h, the words of its failures in transport_errors.h.
#include "transport/http_client.h"

#include <curl/curl.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>

#include "transport/transport_callbacks.h"
#include "transport/transport_errors.h"
#include "utils/logger.h"
#include "utils/status_line.h"
#include "utils/text.h"

namespace kelvora::transport {
namespace {

// One hop's request: where it goes, and whether it still is the POST with its
// body (301, 302 and 303 turn it into a GET without one).
struct Hop {
  URL Target;
  bool Post = true;
};

// What a hop brought back when it did not fail.
struct HopReply {
  long Status = 0;
  std::string Body;      // empty for a redirect
  std::string Protocol;  // "HTTP/2" or "HTTP/1.1"
  bool Redirect = false;
  std::string Location;    // a redirect's Location, as written
  std::string RetryAfter;  // the response's Retry-After, as written
};

std::unexpected<HttpError> sendError(const URL& u, std::string_view reason) {
  return std::unexpected(
      HttpError{HttpStage::Send, utils::Error("Post " + utils::Quote(u.Redacted()), utils::Error(std::string(reason)))});
}

std::unexpected<HttpError> readError(std::string_view reason) {
  return std::unexpected(HttpError{HttpStage::Read, utils::Error(std::string(reason))});
}

// --- The request checks.

bool isCredentialHeader(const std::string& name) {
  std::string lower = utils::ToLower(name);
  return lower == "authorization" || lower == "x-goog-api-key" || lower == "cookie" || lower == "www-authenticate";
}

// A header value may not hold control characters other than the tab: they
// would end the header line (or the request) early.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

// Why the exchange cannot go to `u`, if it cannot: checked for the first
// address and for every redirect's.
std::optional<std::string> checkTarget(const URL& u) {
  if (u.Scheme != "http" && u.Scheme != "https") return "unsupported protocol scheme " + utils::Quote(u.Scheme);
  if (u.Host.empty()) return std::string("http: no Host in request URL");
  return std::nullopt;
}

// The first hop's address, once the address parses, the header lines are well
// formed and the address is one the exchange can go to.
std::expected<URL, HttpError> checkRequest(const std::string& url, const std::vector<HttpHeader>& headers) {
  auto parsed = parseURL(url);
  if (!parsed) return std::unexpected(HttpError{HttpStage::Create, parsed.error()});
  if (parsed->Scheme == "http" || parsed->Scheme == "https") {
    for (const HttpHeader& h : headers) {
      if (!validHeaderName(h.Name)) return sendError(*parsed, "net/http: invalid header field name " + utils::Quote(h.Name));
      if (!validHeaderValue(h.Value))
        return sendError(*parsed, "net/http: invalid header field value for " + utils::Quote(h.Name));
    }
  }
  if (auto bad = checkTarget(*parsed)) return sendError(*parsed, *bad);
  return std::move(*parsed);
}

// --- The options.

// Sets options one after the other and keeps the first one libcurl refuses:
// an option that did not take would leave the request other than meant.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <class T>
  Options& Set(CURLoption option, const char* name, T value) {
    if (!failure_) {
      if (CURLcode code = curl_easy_setopt(easy_, option, value); code != CURLE_OK)
        failure_ = optionFailureReason(name, code);
    }
    return *this;
  }
  const std::optional<std::string>& Failure() const { return failure_; }

 private:
  CURL* easy_;
  std::optional<std::string> failure_;
};

// An option and its name, for Options::Set.
#define KELVORA_CURLOPT(option) option, #option

struct SList {
  curl_slist* list = nullptr;
  SList() = default;
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// The caller's header lines as this hop sends them: credentials only to the
// first request's origin, no Content-Type without a body.
std::vector<std::string> hopHeaderLines(const std::vector<HttpHeader>& headers, const Hop& hop, const URL& first) {
  const bool sameOrigin = hop.Target.Origin() == first.Origin();
  std::vector<std::string> lines;
  for (const HttpHeader& h : headers) {
    if (!sameOrigin && isCredentialHeader(h.Name)) continue;
    if (!hop.Post && utils::ToLower(h.Name) == "content-type") continue;
    lines.push_back(h.Value.empty() ? h.Name + ";" : h.Name + ": " + h.Value);
  }
  // libcurl's own "Accept: */*" and "Expect: 100-continue" are not sent.
  lines.push_back("Accept:");
  lines.push_back("Expect:");
  return lines;
}

// The options of this hop alone: its address, headers, method and body, and
// the callbacks with the hop's buffers.
void setHopOptions(Options& o, const std::string& wire, const SList& headers, const std::string* postBody,
                   Transfer& t, char* errbuf) {
  o.Set(KELVORA_CURLOPT(CURLOPT_URL), wire.c_str()).Set(KELVORA_CURLOPT(CURLOPT_HTTPHEADER), headers.list);
  if (postBody != nullptr) {
    o.Set(KELVORA_CURLOPT(CURLOPT_POST), 1L)
        .Set(KELVORA_CURLOPT(CURLOPT_POSTFIELDSIZE_LARGE), static_cast<curl_off_t>(postBody->size()))
        .Set(KELVORA_CURLOPT(CURLOPT_POSTFIELDS), postBody->data());
  } else {
    o.Set(KELVORA_CURLOPT(CURLOPT_HTTPGET), 1L);
  }
  o.Set(KELVORA_CURLOPT(CURLOPT_HEADERFUNCTION), onHeader)
      .Set(KELVORA_CURLOPT(CURLOPT_HEADERDATA), &t)
      .Set(KELVORA_CURLOPT(CURLOPT_WRITEFUNCTION), onBody)
      .Set(KELVORA_CURLOPT(CURLOPT_WRITEDATA), &t)
      .Set(KELVORA_CURLOPT(CURLOPT_ERRORBUFFER), errbuf);
}

// --- The transfer.

enum class Outcome { Done, Cancelled, TimedOut, Broken };

struct Driven {
  Outcome outcome = Outcome::Broken;
  CURLcode code = CURLE_OK;  // libcurl's result when Done
};

// One wait of curl_multi_poll of at most `slice`, woken at once by the
// context's cancellation; while the caller watches, the slices are short and
// each one ends with a word to it.
bool waitOnce(CURLM* multi, const utils::Context& ctx, std::chrono::milliseconds slice,
              const ExchangeObserver& observer) {
  if (observer.Waiting && slice > utils::StatusLine::TickInterval) slice = utils::StatusLine::TickInterval;
  // The run context's descriptor wakes the wait the moment it is cancelled;
  // without one the wait is cut into short slices.
  curl_waitfd wake{};
  int nfds = 0;
  if (ctx.WakeFd() >= 0) {
    wake.fd = ctx.WakeFd();
    wake.events = CURL_WAIT_POLLIN;
    nfds = 1;
  } else if (slice.count() > 20) {
    slice = std::chrono::milliseconds(20);
  }
  int ms = slice.count() > INT_MAX ? INT_MAX : static_cast<int>(slice.count());
  if (curl_multi_poll(multi, nfds ? &wake : nullptr, nfds, ms, nullptr) != CURLM_OK) return false;
  if (observer.Waiting) observer.Waiting();
  return true;
}

// Drives the attached transfer until it ends, the context is cancelled or the
// deadline passes.
Driven drive(CURLM* multi, CURL* easy, const utils::Context& ctx, Deadline deadline,
             const ExchangeObserver& observer) {
  Driven d;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return d;
    int left = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        d.code = msg->data.result;
      }
    }
    if (done) {
      d.outcome = Outcome::Done;
      return d;
    }
    if (ctx.Cancelled()) {
      d.outcome = Outcome::Cancelled;
      return d;
    }
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      d.outcome = Outcome::TimedOut;
      return d;
    }
    if (!waitOnce(multi, ctx, remaining, observer)) return d;
  }
}

// The error of a transfer that did not run to its end; `reading` tells
// whether the final response's body had begun.
std::optional<std::unexpected<HttpError>> unfinished(Outcome outcome, bool reading, const URL& target) {
  switch (outcome) {
    case Outcome::Cancelled:
      if (reading) return readError(CanceledReason);
      return sendError(target, CanceledReason);
    case Outcome::TimedOut:
      if (reading) return readError(BodyTimeoutReason);
      return sendError(target, HeadersTimeoutReason);
    case Outcome::Broken:
      return sendError(target, "the transfer could not be driven");
    case Outcome::Done:
      break;
  }
  return std::nullopt;
}

// What the finished hop brought back, read from the handle while it still
// holds the hop's information.
std::expected<HopReply, HttpError> hopReply(CURL* easy, Transfer& t, CURLcode code, const char* errbuf,
                                            const URL& target, bool proxied) {
  if (t.tooLarge) return readError(bodyTooLargeReason(t.maxBody));
  HopReply reply;
  if (t.redirect) {
    // Its own body was read (or given up) already; how the transfer ended
    // does not matter.
    reply.Redirect = true;
    reply.Status = t.status;
    reply.Location = t.location;
    return reply;
  }
  if (code != CURLE_OK) {
    std::string reason = transferFailureReason(easy, code, errbuf, target, proxied);
    if (t.headersDone) return readError(reason);
    return sendError(target, reason);
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.Status);
  long version = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  reply.Protocol = version == CURL_HTTP_VERSION_2_0 ? "HTTP/2" : "HTTP/1.1";
  reply.Body = std::move(t.body);
  reply.RetryAfter = std::move(t.retryAfter);
  return reply;
}

// --- The next hop.

// Where the redirect `reply` of `hop` leads, after `redirects` followed ones.
std::expected<Hop, HttpError> nextHop(const Hop& hop, const HopReply& reply, int redirects) {
  if (redirects == MaxRedirects) return sendError(hop.Target, "stopped after " + std::to_string(MaxRedirects) + " redirects");
  auto next = resolveReference(hop.Target, reply.Location);
  if (!next) {
    return sendError(hop.Target, "failed to parse Location header " + utils::Quote(withoutQuery(reply.Location)) +
                                     ": " + next.error().Text());
  }
  const bool toGet = reply.Status == 301 || reply.Status == 302 || reply.Status == 303;
  Hop to{std::move(*next), hop.Post && !toGet};
  if (auto bad = checkTarget(to.Target)) return sendError(to.Target, *bad);
  if (hop.Target.Scheme == "https" && to.Target.Scheme == "http") return sendError(to.Target, DowngradeReason);
  return to;
}

}  // namespace

struct HttpClient::Transport {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  HttpClientOptions options;
  ProxyEnvironment proxy;
  std::string caFile;  // a PEM bundle in place of the system's, or empty
  std::string caPath;  // a directory in place of the system's, or empty

  explicit Transport(HttpClientOptions o)
      : multi(curl_multi_init()),
        easy(curl_easy_init()),
        options(std::move(o)),
        proxy(options.Proxy ? *options.Proxy : ProxyEnvironment::FromEnvironment()),
        caFile(options.CAFile) {
    if (caFile.empty()) {
      if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr) caFile = f;
    }
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr) caPath = d;
  }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // The options every hop sets alike: protocols, HTTP/2, compression, TLS and
  // the trusted roots, the proxy chosen for the hop, keep-alive.
  void setTransportOptions(Options& o, const std::string& proxyAddress) const {
    o.Set(KELVORA_CURLOPT(CURLOPT_PROTOCOLS_STR), "http,https")
        .Set(KELVORA_CURLOPT(CURLOPT_FOLLOWLOCATION), 0L)
        .Set(KELVORA_CURLOPT(CURLOPT_NOSIGNAL), 1L)
        .Set(KELVORA_CURLOPT(CURLOPT_HTTP_VERSION), static_cast<long>(CURL_HTTP_VERSION_2TLS))
        .Set(KELVORA_CURLOPT(CURLOPT_ACCEPT_ENCODING), "gzip")
        .Set(KELVORA_CURLOPT(CURLOPT_USERAGENT), UserAgent)
        .Set(KELVORA_CURLOPT(CURLOPT_SSL_VERIFYPEER), 1L)
        .Set(KELVORA_CURLOPT(CURLOPT_SSL_VERIFYHOST), 2L)
        .Set(KELVORA_CURLOPT(CURLOPT_SSLVERSION), static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!caFile.empty()) o.Set(KELVORA_CURLOPT(CURLOPT_CAINFO), caFile.c_str());
    if (!caPath.empty()) o.Set(KELVORA_CURLOPT(CURLOPT_CAPATH), caPath.c_str());
    // The proxy is chosen here; "" keeps libcurl from reading ALL_PROXY and
    // the others by itself, and an empty NOPROXY from reading NO_PROXY.
    o.Set(KELVORA_CURLOPT(CURLOPT_PROXY), proxyAddress.c_str())
        .Set(KELVORA_CURLOPT(CURLOPT_NOPROXY), "")
        .Set(KELVORA_CURLOPT(CURLOPT_SUPPRESS_CONNECT_HEADERS), 1L)
        .Set(KELVORA_CURLOPT(CURLOPT_TCP_KEEPALIVE), 1L);
  }

  std::expected<HopReply, HttpError> transfer(const utils::Context& ctx, Deadline deadline, const Hop& hop,
                                              const std::vector<std::string>& headerLines, const std::string& body,
                                              const ExchangeObserver& observer) {
    if (ctx.Cancelled()) return sendError(hop.Target, CanceledReason);
    if (std::chrono::steady_clock::now() >= deadline) return sendError(hop.Target, HeadersTimeoutReason);
    SList headers;
    for (const std::string& line : headerLines)
      if (!headers.Append(line)) return sendError(hop.Target, "cannot set up the request headers: out of memory");

    // The buffers libcurl points at during the hop.
    Transfer t;
    t.maxBody = options.MaxBodyBytes;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string wire = hop.Target.WireForm();
    const std::string proxyAddress = proxyForURL(proxy, hop.Target);

    curl_easy_reset(easy);  // options only: the multi handle keeps the connections
    // The reset also drops the options that point at this hop's buffers, on
    // every way out.
    struct Reset {
      CURL* e;
      ~Reset() { curl_easy_reset(e); }
    } reset{easy};
    Options options(easy);
    setTransportOptions(options, proxyAddress);
    setHopOptions(options, wire, headers, hop.Post ? &body : nullptr, t, errbuf);
    if (options.Failure()) return sendError(hop.Target, *options.Failure());

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return sendError(hop.Target, "cannot start the transfer");
    struct Attached {
      CURLM* m;
      CURL* e;
      ~Attached() { curl_multi_remove_handle(m, e); }  // detached on every way out
    } attached{multi, easy};

    const Driven driven = drive(multi, easy, ctx, deadline, observer);
    if (auto err = unfinished(driven.outcome, t.headersDone && !t.redirect, hop.Target)) return *err;
    return hopReply(easy, t, driven.code, errbuf, hop.Target, !proxyAddress.empty());
  }

  // One attempt: the request and the redirects it leads to, all before
  // `deadline`.
  std::expected<HopReply, HttpError> attempt(const utils::Context& ctx, const URL& first,
                                             const std::vector<HttpHeader>& headers, const std::string& body,
                                             const ExchangeObserver& observer, Deadline deadline) {
    Hop hop{first, /*Post=*/true};
    for (int redirects = 0;; ++redirects) {
      auto reply = transfer(ctx, deadline, hop, hopHeaderLines(headers, hop, first), body, observer);
      if (!reply || !reply->Redirect) return reply;
      auto next = nextHop(hop, *reply, redirects);
      if (!next) return std::unexpected(std::move(next.error()));
      hop = std::move(*next);
    }
  }

  // Waits `wait` between attempts; false when the context was cancelled
  // first. Nothing is attached to the multi handle, so only the context and
  // the clock end the wait; the idle connection stays in its cache.
  bool pause(const utils::Context& ctx, std::chrono::milliseconds wait, const ExchangeObserver& observer) {
    const Deadline end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (ctx.Cancelled()) return false;
      auto remaining = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (remaining.count() <= 0) return true;
      if (!waitOnce(multi, ctx, remaining, observer)) return !ctx.Cancelled();
    }
  }
};

HttpClient::HttpClient(HttpClientOptions options) : transport_(std::make_unique<Transport>(std::move(options))) {}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, HttpError> HttpClient::Post(const utils::Context& ctx, const std::string& url,
                                                        const std::vector<HttpHeader>& headers,
                                                        const std::string& body, const ExchangeObserver& observer,
                                                        std::optional<Deadline> deadline) {
  const Deadline until = deadline.value_or(std::chrono::steady_clock::now() + transport_->options.Timeout);
  auto first = checkRequest(url, headers);
  if (!first) return std::unexpected(std::move(first.error()));
  if (transport_->multi == nullptr || transport_->easy == nullptr)
    return sendError(*first, "cannot set up the HTTP transport: out of memory");
  auto reply = transport_->attempt(ctx, *first, headers, body, observer, until);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return HttpResponse{reply->Status, std::move(reply->Body), std::move(reply->Protocol), std::move(reply->RetryAfter)};
}

std::expected<void, HttpError> HttpClient::Pause(const utils::Context& ctx, const std::string& url,
                                                 std::chrono::milliseconds wait, const ExchangeObserver& observer) {
  if (transport_->pause(ctx, wait, observer)) return {};
  auto parsed = parseURL(url);
  return std::unexpected(HttpError{
      HttpStage::Send, utils::Error("Post " + utils::Quote(parsed ? parsed->Redacted() : withoutQuery(url)),
                                    utils::Error(std::string(CanceledReason)))});
}

bool retryableStatus(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  value = utils::TrimSpace(value);
  if (value.empty()) return std::nullopt;
  if (utils::AllDigits(value)) {
    // More digits than any wait worth the name: as long as the bound allows.
    if (value.size() > 9) return std::chrono::seconds(999999999);
    return std::chrono::seconds(utils::ParseInt64(value));
  }
  // An HTTP date (IMF-fixdate, or the obsolete RFC 850 and asctime forms),
  // which curl_getdate reads; its -1 means it could not.
  std::time_t when = curl_getdate(std::string(value).c_str(), nullptr);
  if (when == -1) return std::nullopt;
  auto left = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::from_time_t(when) - now);
  return left.count() > 0 ? left : std::chrono::seconds(0);
}

HttpGlobal::HttpGlobal() : code_(curl_global_init(CURL_GLOBAL_DEFAULT)) {}

HttpGlobal::~HttpGlobal() {
  if (code_ == CURLE_OK) curl_global_cleanup();
}

utils::Status HttpGlobal::Status() const {
  if (code_ == CURLE_OK) return {};
  return utils::Fail(std::string("failed to set up the HTTP transport: ") +
                     curl_easy_strerror(static_cast<CURLcode>(code_)));
}

}  // namespace kelvora::transport
