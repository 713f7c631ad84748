#include "ai/http_client.h"

#include <curl/curl.h>

#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "utils/logger.h"
#include "utils/text.h"

namespace kelvora::ai {
namespace {

// What is read of a redirect's own body before the connection is given up.
constexpr std::size_t redirectBodySlurp = 2048;

bool headerNameIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return utils::ToLower(line.substr(0, name.size())) == name;
}

bool isCredentialHeader(const std::string& name) {
  std::string lower = utils::ToLower(name);
  return lower == "authorization" || lower == "x-goog-api-key" || lower == "cookie" || lower == "www-authenticate";
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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

// "SSL certificate problem: ..." keeps its acronym; "Failed to ..." becomes
// "failed to ...".
std::string lowerFirst(std::string s) {
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string afterPrefix(std::string s, std::string_view prefix) {
  if (utils::StartsWith(s, prefix)) s.erase(0, prefix.size());
  return s;
}

std::string sizeText(std::size_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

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

// The state of one transfer (one hop), filled by libcurl's callbacks.
struct Transfer {
  std::size_t maxBody = 0;
  long status = 0;
  bool hasLocation = false;
  std::string location;
  bool headersDone = false;  // the final (non-1xx) response's headers are in
  bool redirect = false;     // ... and they are a redirect that is followed
  std::string body;
  bool tooLarge = false;
  std::size_t discarded = 0;
  bool cut = false;  // a redirect body given up on purpose
};

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::string_view line(data, size * count);
  if (utils::StartsWith(line, "HTTP/")) {
    // A new response begins: an interim 1xx one, or the final one.
    t->status = 0;
    t->hasLocation = false;
    t->location.clear();
    t->headersDone = false;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
      t->status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) {
      t->headersDone = true;
      t->redirect = isFollowedRedirect(t->status) && t->hasLocation;
    }
  } else if (headerNameIs(line, "location")) {
    std::string_view value = utils::TrimSpace(line.substr(9));
    if (!value.empty()) {
      t->hasLocation = true;
      t->location = std::string(value);
    }
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::size_t n = size * count;
  if (t->redirect) {
    t->discarded += n;
    if (t->discarded > redirectBodySlurp) {
      t->cut = true;
      return 0;
    }
    return n;
  }
  if (t->body.size() + n > t->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

enum class Outcome { Done, Cancelled, TimedOut, Broken };

}  // namespace

struct HttpClient::Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handles() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)),
      proxy_(options_.Proxy ? *options_.Proxy : ProxyEnvironment::FromEnvironment()),
      handles_(std::make_unique<Handles>()) {
  caFile_ = options_.CAFile;
  if (caFile_.empty()) {
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr) caFile_ = f;
  }
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr) caPath_ = d;
}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, HttpError> HttpClient::Post(const utils::Context& ctx, const std::string& url,
                                                        const std::vector<HttpHeader>& headers,
                                                        const std::string& body) {
  auto parsed = parseURL(url);
  if (!parsed) return std::unexpected(HttpError{HttpStage::Create, parsed.error()});
  const URL original = *parsed;

  auto sendError = [](const URL& u, std::string reason) {
    return std::unexpected(
        HttpError{HttpStage::Send, utils::Error("Post " + utils::Quote(u.Redacted()), utils::Error(std::move(reason)))});
  };
  auto readError = [](std::string reason) {
    return std::unexpected(HttpError{HttpStage::Read, utils::Error(std::move(reason))});
  };
  auto checkTarget = [](const URL& u) -> std::optional<std::string> {
    if (u.Scheme != "http" && u.Scheme != "https") return "unsupported protocol scheme " + utils::Quote(u.Scheme);
    if (u.Host.empty()) return std::string("http: no Host in request URL");
    return std::nullopt;
  };

  if (original.Scheme == "http" || original.Scheme == "https") {
    for (const HttpHeader& h : headers) {
      if (!validHeaderName(h.Name)) return sendError(original, "net/http: invalid header field name " + utils::Quote(h.Name));
      if (!validHeaderValue(h.Value))
        return sendError(original, "net/http: invalid header field value for " + utils::Quote(h.Name));
    }
  }
  if (auto bad = checkTarget(original)) return sendError(original, *bad);
  if (handles_->multi == nullptr || handles_->easy == nullptr)
    return sendError(original, "cannot set up the HTTP transport: out of memory");

  const auto deadline = std::chrono::steady_clock::now() + options_.Timeout;
  CURLM* multi = handles_->multi;
  CURL* easy = handles_->easy;

  URL current = original;
  bool post = true;
  int redirects = 0;
  for (;;) {
    if (ctx.Cancelled()) return sendError(current, "context canceled");
    if (std::chrono::steady_clock::now() >= deadline)
      return sendError(current, "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

    const bool sameOrigin = current.Origin() == original.Origin();
    SList list;
    bool listOK = true;
    for (const HttpHeader& h : headers) {
      if (!sameOrigin && isCredentialHeader(h.Name)) continue;
      if (!post && utils::ToLower(h.Name) == "content-type") continue;
      listOK = listOK && list.Append(h.Value.empty() ? h.Name + ";" : h.Name + ": " + h.Value);
    }
    // libcurl's own "Accept: */*" and "Expect: 100-continue" are not sent.
    listOK = listOK && list.Append("Accept:") && list.Append("Expect:");
    if (!listOK) return sendError(current, "cannot set up the request headers: out of memory");

    Transfer t;
    t.maxBody = options_.MaxBodyBytes;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string wire = current.WireForm();
    const std::string proxy = proxyForURL(proxy_, current);

    curl_easy_reset(easy);  // options only: the multi handle keeps the connections
    curl_easy_setopt(easy, CURLOPT_URL, wire.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, UserAgent);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!caFile_.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile_.c_str());
    if (!caPath_.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, caPath_.c_str());
    // The proxy is chosen here; "" keeps libcurl from reading ALL_PROXY and
    // the others by itself, and an empty NOPROXY from reading NO_PROXY.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.list);
    if (post) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return sendError(current, "cannot start the transfer");
    struct Attached {
      CURLM* m;
      CURL* e;
      // Detached on every way out; the reset drops the options that point
      // at this hop's buffers.
      ~Attached() {
        curl_multi_remove_handle(m, e);
        curl_easy_reset(e);
      }
    } attached{multi, easy};

    Outcome outcome = Outcome::Broken;
    CURLcode code = CURLE_OK;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      int left = 0;
      bool done = false;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          done = true;
          code = msg->data.result;
        }
      }
      if (done) {
        outcome = Outcome::Done;
        break;
      }
      if (ctx.Cancelled()) {
        outcome = Outcome::Cancelled;
        break;
      }
      auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (remaining.count() <= 0) {
        outcome = Outcome::TimedOut;
        break;
      }
      // The run context's descriptor wakes the wait the moment it is
      // cancelled; without one the wait is cut into short slices.
      curl_waitfd wake{};
      int nfds = 0;
      int slice = remaining.count() > INT_MAX ? INT_MAX : static_cast<int>(remaining.count());
      if (ctx.WakeFd() >= 0) {
        wake.fd = ctx.WakeFd();
        wake.events = CURL_WAIT_POLLIN;
        nfds = 1;
      } else if (slice > 20) {
        slice = 20;
      }
      if (curl_multi_poll(multi, nfds ? &wake : nullptr, nfds, slice, nullptr) != CURLM_OK) break;
    }

    const bool reading = t.headersDone && !t.redirect;
    switch (outcome) {
      case Outcome::Cancelled:
        if (reading) return readError("context canceled");
        return sendError(current, "context canceled");
      case Outcome::TimedOut:
        if (reading) return readError("context deadline exceeded (Client.Timeout or context cancellation while reading body)");
        return sendError(current, "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
      case Outcome::Broken:
        return sendError(current, "the transfer could not be driven");
      case Outcome::Done:
        break;
    }

    if (t.tooLarge) return readError("response body exceeds " + sizeText(options_.MaxBodyBytes));
    if (!t.redirect) {
      if (code != CURLE_OK) {
        std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        std::string reason;
        long connectCode = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        switch (code) {
          case CURLE_COULDNT_RESOLVE_HOST:
            reason = "dial tcp: lookup " + current.Hostname() + ": no such host";
            break;
          case CURLE_COULDNT_CONNECT: {
            long oserr = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &oserr);
            const char* ip = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
            long port = 0;
            curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
            std::string addr = ip != nullptr && *ip != '\0' ? std::string(ip) : current.Hostname();
            if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
            addr += ":" + (port != 0 ? std::to_string(port) : current.EffectivePort());
            reason = (proxy.empty() ? "" : "proxyconnect tcp: ") + std::string("dial tcp ") + addr + ": connect: " +
                     (oserr != 0 ? utils::ErrnoText(static_cast<int>(oserr)) : lowerFirst(detail));
            break;
          }
          case CURLE_PEER_FAILED_VERIFICATION:
            reason = "tls: failed to verify certificate: " +
                     lowerFirst(afterPrefix(afterPrefix(detail, "SSL certificate problem: "), "SSL: "));
            break;
          case CURLE_SSL_CONNECT_ERROR:
            reason = "tls: handshake failure: " + lowerFirst(detail);
            break;
          case CURLE_GOT_NOTHING:
            reason = "EOF";
            break;
          case CURLE_PARTIAL_FILE:
            reason = "unexpected EOF";
            break;
          case CURLE_BAD_CONTENT_ENCODING:
            reason = "gzip: " + lowerFirst(afterPrefix(detail, "Error while processing content unencoding: "));
            break;
          case CURLE_RECV_ERROR:
          case CURLE_SEND_ERROR: {
            if (!proxy.empty() && connectCode != 0 && connectCode != 200) {
              reason = "proxyconnect: the proxy refused the tunnel with status " + std::to_string(connectCode);
              break;
            }
            long oserr = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &oserr);
            reason = std::string(code == CURLE_RECV_ERROR ? "read: " : "write: ") +
                     (oserr != 0 ? utils::ErrnoText(static_cast<int>(oserr)) : lowerFirst(detail));
            break;
          }
          default:
            reason = lowerFirst(detail);
        }
        if (t.headersDone) return readError(reason);
        return sendError(current, reason);
      }
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      long version = 0;
      curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
      return HttpResponse{status, std::move(t.body), version == CURL_HTTP_VERSION_2_0 ? "HTTP/2" : "HTTP/1.1"};
    }

    // A redirect to follow. Its own body was read (or given up) already.
    if (redirects == MaxRedirects) return sendError(current, "stopped after " + std::to_string(MaxRedirects) + " redirects");
    const char* target = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target);
    auto next = target != nullptr ? parseURL(target) : parseURL(t.location);
    if (!next) {
      return sendError(current, "failed to parse Location header " + utils::Quote(withoutQuery(t.location)) + ": " +
                                    next.error().Text());
    }
    if (t.status == 301 || t.status == 302 || t.status == 303) post = false;
    current = *next;
    ++redirects;
    if (auto bad = checkTarget(current)) return sendError(current, *bad);
  }
}

}  // namespace kelvora::ai
