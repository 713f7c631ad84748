#include "support/ai_service/stand_in_service.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/ai_service/admission.h"
#include "tryout/tryout_answer.h"
#include "utils/text.h"

namespace kelvora::testing {
namespace {

using nlohmann::json;

constexpr std::size_t maxHeaderBytes = 64 * 1024;
constexpr std::size_t maxRequestBody = 64u << 20;

std::string dumpJSON(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

utils::Result<std::string> gzipText(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return utils::Fail("deflateInit2 failed");
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return utils::Fail("deflate failed");
  return out;
}

// One accepted connection, plain or TLS, on a non-blocking socket. Every wait
// also watches the service's stop descriptor, so stopping never hangs on a
// silent client.
class Conn {
 public:
  Conn(int fd, SSL* ssl, int stopFd) : fd_(fd), ssl_(ssl), stopFd_(stopFd) {}
  ~Conn() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // False once the service stops (or after `timeoutMs`).
  bool Wait(short events, int timeoutMs = -1) {
    pollfd fds[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (fds[1].revents != 0) return false;
      return true;
    }
  }
  // False when the service stops; true when the time has passed.
  bool Sleep(std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    pollfd fd{stopFd_, POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return true;
      int n = ::poll(&fd, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) return false;
    }
  }
  // Returns when the service stops or the client closes its side.
  void StallUntilGone() {
    pollfd fds[2] = {{fd_, POLLRDHUP, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }

  bool Handshake() {
    if (ssl_ == nullptr) return true;
    for (;;) {
      int r = SSL_accept(ssl_);
      if (r == 1) return true;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) {
        if (!Wait(POLLIN, 10000)) return false;
      } else if (e == SSL_ERROR_WANT_WRITE) {
        if (!Wait(POLLOUT, 10000)) return false;
      } else {
        ERR_clear_error();
        return false;
      }
    }
  }

  // >0 bytes read; 0 at the end, on an error or when stopping.
  std::size_t Read(char* buf, std::size_t n) {
    for (;;) {
      if (ssl_ != nullptr) {
        int r = SSL_read(ssl_, buf, static_cast<int>(n));
        if (r > 0) return static_cast<std::size_t>(r);
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ) {
          if (!Wait(POLLIN)) return 0;
        } else if (e == SSL_ERROR_WANT_WRITE) {
          if (!Wait(POLLOUT)) return 0;
        } else {
          ERR_clear_error();
          return 0;
        }
      } else {
        ssize_t r = ::recv(fd_, buf, n, 0);
        if (r > 0) return static_cast<std::size_t>(r);
        if (r == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        if (!Wait(POLLIN)) return 0;
      }
    }
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (r > 0) {
          data.remove_prefix(static_cast<std::size_t>(r));
          continue;
        }
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_WRITE) {
          if (!Wait(POLLOUT)) return false;
        } else if (e == SSL_ERROR_WANT_READ) {
          if (!Wait(POLLIN)) return false;
        } else {
          ERR_clear_error();
          return false;
        }
      } else {
        ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (r >= 0) {
          data.remove_prefix(static_cast<std::size_t>(r));
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!Wait(POLLOUT)) return false;
      }
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
  int stopFd_;
};

enum class ReadResult { Ok, Closed, Bad };

ReadResult readRequest(Conn& conn, std::string& in, RecordedRequest& req) {
  char buf[16384];
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > maxHeaderBytes) return ReadResult::Bad;
    std::size_t n = conn.Read(buf, sizeof buf);
    if (n == 0) return ReadResult::Closed;
    in.append(buf, n);
  }
  std::string_view head(in.data(), end);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  std::size_t sp1 = requestLine.find(' ');
  std::size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return ReadResult::Bad;
  req.Method = std::string(requestLine.substr(0, sp1));
  req.Path = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    std::string_view line = head.substr(pos, next - pos);
    pos = next + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return ReadResult::Bad;
    std::string name = utils::ToLower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    auto [it, fresh] = req.Headers.emplace(name, std::string(value));
    if (!fresh) it->second += ", " + std::string(value);
  }
  in.erase(0, end + 4);
  if (req.Headers.contains("transfer-encoding")) return ReadResult::Bad;  // our client never chunks
  std::size_t length = 0;
  if (auto it = req.Headers.find("content-length"); it != req.Headers.end()) {
    if (it->second.empty()) return ReadResult::Bad;
    for (char c : it->second) {
      if (c < '0' || c > '9') return ReadResult::Bad;
      length = length * 10 + static_cast<std::size_t>(c - '0');
      if (length > maxRequestBody) return ReadResult::Bad;
    }
  }
  while (in.size() < length) {
    std::size_t n = conn.Read(buf, sizeof buf);
    if (n == 0) return ReadResult::Closed;
    in.append(buf, n);
  }
  req.Body = in.substr(0, length);
  in.erase(0, length);
  return ReadResult::Ok;
}

struct Listener {
  int fd = -1;
  std::string host;  // as given
  bool v6 = false;
  uint16_t port = 0;
};

utils::Result<Listener> openListener(const std::string& address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return utils::Fail("listen address " + address + ": no port");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return utils::Fail("listen address " + address + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, res->ai_protocol);
  if (fd < 0) return utils::Fail("socket: " + utils::ErrnoText(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return utils::Fail("listen " + address + ": " + utils::ErrnoText(err));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  Listener l;
  l.fd = fd;
  l.host = host;
  l.v6 = ss.ss_family == AF_INET6;
  l.port = ntohs(l.v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return l;
}

void blockSigpipe() {
  // A TLS write to a client that has left raises SIGPIPE; the write's error
  // is enough.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

struct StandInService::State {
  StandInOptions options;
  Handler handler;
  SSL_CTX* ssl = nullptr;
  std::vector<Listener> listeners;
  int stopPipe[2] = {-1, -1};
  std::thread acceptThread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  std::vector<std::thread> connThreads;
  std::atomic<int> connections{0};

  std::mutex recordMu;
  FILE* record = nullptr;

  ~State() {
    if (stopPipe[1] >= 0) {
      char c = 1;
      (void)!::write(stopPipe[1], &c, 1);
    }
    if (acceptThread.joinable()) acceptThread.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu);
      threads.swap(connThreads);
    }
    for (auto& t : threads) t.join();
    for (auto& l : listeners) ::close(l.fd);
    for (int fd : stopPipe)
      if (fd >= 0) ::close(fd);
    if (ssl != nullptr) SSL_CTX_free(ssl);
    if (record != nullptr) std::fclose(record);
  }

  void acceptLoop() {
    blockSigpipe();
    std::vector<pollfd> fds;
    for (auto& l : listeners) fds.push_back({l.fd, POLLIN, 0});
    fds.push_back({stopPipe[0], POLLIN, 0});
    for (;;) {
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds.back().revents != 0) return;
      for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A reply's head and body go out in separate writes; without this,
        // Nagle's algorithm and the client's delayed acknowledgement hold the
        // body back for tens of milliseconds.
        int noDelay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        int id = ++connections;
        std::lock_guard lock(mu);
        connThreads.emplace_back([this, fd, id] { serveConnection(fd, id); });
      }
    }
  }

  void recordRequest(const RecordedRequest& req) {
    {
      std::lock_guard lock(mu);
      requests.push_back(req);
    }
    cv.notify_all();
    if (record == nullptr) return;
    std::string text = RecordLine(req);
    std::lock_guard lock(recordMu);
    std::fwrite(text.data(), 1, text.size(), record);
    std::fflush(record);
  }

  // Sends `reply`; false when the connection is done with.
  bool sendReply(Conn& conn, const Reply& reply) {
    if (!conn.Sleep(reply.Delay)) return false;
    switch (reply.Kind) {
      case Reply::Shape::Stall:
        conn.StallUntilGone();
        return false;
      case Reply::Shape::CloseBeforeHeaders:
        return false;
      default:
        break;
    }
    std::string body = reply.Body;
    if (reply.Gzip) {
      auto z = gzipText(body);
      if (!z) return false;
      body = std::move(*z);
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.Status) + " " + reasonPhrase(reply.Status) + "\r\n";
    bool hasType = false;
    for (const auto& [k, v] : reply.Headers) {
      if (utils::ToLower(k) == "content-type") hasType = true;
      head += k + ": " + v + "\r\n";
    }
    if (!hasType) head += "Content-Type: application/json\r\n";
    if (reply.Gzip) head += "Content-Encoding: gzip\r\n";
    if (reply.Kind == Reply::Shape::Endless) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    head += reply.Close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    head += "\r\n";
    if (!conn.Write(head)) return false;
    switch (reply.Kind) {
      case Reply::Shape::CloseMidBody:
        conn.Write(std::string_view(body).substr(0, body.size() / 2));
        return false;
      case Reply::Shape::StallMidBody:
        conn.Write(std::string_view(body).substr(0, body.size() / 2));
        conn.StallUntilGone();
        return false;
      case Reply::Shape::Endless: {
        std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
        while (conn.Write(chunk)) {
        }
        return false;
      }
      case Reply::Shape::Trickle:
        for (char c : body) {
          if (!conn.Write(std::string_view(&c, 1)) || !conn.Sleep(reply.TrickleInterval)) return false;
        }
        return !reply.Close;
      default:
        if (!conn.Write(body)) return false;
        return !reply.Close;
    }
  }

  void serveConnection(int fd, int id) {
    blockSigpipe();
    SSL* s = nullptr;
    if (ssl != nullptr) {
      s = SSL_new(ssl);
      if (s == nullptr) {
        ::close(fd);
        return;
      }
      SSL_set_fd(s, fd);
    }
    Conn conn(fd, s, stopPipe[0]);
    if (!conn.Handshake()) return;
    std::string in;
    for (;;) {
      RecordedRequest req;
      req.Conn = id;
      ReadResult r = readRequest(conn, in, req);
      if (r == ReadResult::Closed) return;
      if (r == ReadResult::Bad) {
        Reply bad = StatusReply(400, "{\"error\":\"malformed request\"}");
        bad.Close = true;
        sendReply(conn, bad);
        return;
      }
      recordRequest(req);
      Reply reply;
      try {
        reply = handler(req);
      } catch (const std::exception& e) {
        reply = StatusReply(500, e.what(), "text/plain");
      }
      if (!sendReply(conn, reply)) return;
    }
  }
};

StandInService::StandInService(std::unique_ptr<State> state) : state_(std::move(state)) {}
StandInService::~StandInService() = default;

utils::Result<std::unique_ptr<StandInService>> StandInService::Start(StandInOptions options, Handler handler) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  state->handler = std::move(handler);
  if (!state->options.CertFile.empty() || !state->options.KeyFile.empty()) {
    state->ssl = SSL_CTX_new(TLS_server_method());
    if (state->ssl == nullptr) return utils::Fail("SSL_CTX_new failed");
    if (SSL_CTX_use_certificate_chain_file(state->ssl, state->options.CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(state->ssl, state->options.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(state->ssl) != 1) {
      unsigned long e = ERR_get_error();
      char text[256];
      ERR_error_string_n(e, text, sizeof text);
      ERR_clear_error();
      return utils::Fail("load certificate " + state->options.CertFile + ": " + text);
    }
  }
  if (!state->options.RecordFile.empty()) {
    state->record = std::fopen(state->options.RecordFile.c_str(), "ae");
    if (state->record == nullptr) return utils::Fail(utils::SysErrorText("open", state->options.RecordFile, errno));
  }
  if (::pipe2(state->stopPipe, O_CLOEXEC) != 0) return utils::Fail("pipe: " + utils::ErrnoText(errno));
  for (const std::string& address : state->options.Listen) {
    auto l = openListener(address);
    if (!l) return std::unexpected(l.error());
    state->listeners.push_back(*l);
  }
  if (state->listeners.empty()) return utils::Fail("no listen address");
  State* raw = state.get();
  state->acceptThread = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<StandInService>(new StandInService(std::move(state)));
}

uint16_t StandInService::Port(std::size_t i) const { return state_->listeners.at(i).port; }

std::string StandInService::Address(std::size_t i) const {
  const Listener& l = state_->listeners.at(i);
  std::string host = l.host.find(':') != std::string::npos ? "[" + l.host + "]" : l.host;
  return host + ":" + std::to_string(l.port);
}

std::string StandInService::URL(std::string_view path, std::size_t i) const {
  return std::string(state_->ssl != nullptr ? "https://" : "http://") + Address(i) + std::string(path);
}

std::vector<RecordedRequest> StandInService::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

bool StandInService::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

int StandInService::Connections() const { return state_->connections.load(); }

std::string RecordLine(const RecordedRequest& request) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [k, v] : request.Headers) headers[k] = v;
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["conn"] = request.Conn;
  line["method"] = request.Method;
  line["path"] = request.Path;
  line["headers"] = headers;
  line["body"] = request.Body;
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::vector<RecordedRequest> ParseRecord(std::string_view text) {
  std::vector<RecordedRequest> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    json j = json::parse(text.substr(start, nl - start), nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    RecordedRequest r;
    r.Conn = j.value("conn", 0);
    r.Method = j.value("method", "");
    r.Path = j.value("path", "");
    r.Body = j.value("body", "");
    if (auto h = j.find("headers"); h != j.end() && h->is_object()) {
      for (auto& [name, value] : h->items()) r.Headers[name] = value.is_string() ? value.get<std::string>() : value.dump();
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = Headers.find(name);
  return it == Headers.end() ? std::string() : it->second;
}

std::string RecordedRequest::Key() const {
  std::string auth = Header("authorization");
  if (utils::StartsWith(auth, "Bearer ")) return auth.substr(7);
  if (Headers.contains("x-goog-api-key")) return Header("x-goog-api-key");
  std::size_t q = Path.find('?');
  if (q == std::string::npos) return {};
  std::string_view query = std::string_view(Path).substr(q + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (utils::StartsWith(pair, "key=")) return std::string(pair.substr(4));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string RecordedRequest::Prompt() const {
  json doc = json::parse(Body, nullptr, false);
  if (!doc.is_object()) return {};
  try {
    if (doc.contains("messages")) return doc.at("messages").at(0).at("content").get<std::string>();
    if (doc.contains("contents")) return doc.at("contents").at(0).at("parts").at(0).at("text").get<std::string>();
  } catch (const json::exception&) {
  }
  return {};
}

bool RecordedRequest::IsConnectionTest() const {
  constexpr std::string_view marker = "'status': 'OK'";
  std::string prompt = Prompt();
  return (prompt.empty() ? Body : prompt).find(marker) != std::string::npos;
}

bool RecordedRequest::IsGenerateContent() const { return Path.find(":generateContent") != std::string::npos; }

std::string RecordedRequest::Model() const {
  if (IsGenerateContent()) {
    std::string path = Path.substr(0, Path.find('?'));
    std::size_t end = path.find(":generateContent");
    std::size_t start = path.rfind('/', end);
    return start == std::string::npos ? std::string() : path.substr(start + 1, end - start - 1);
  }
  json doc = json::parse(Body, nullptr, false);
  if (!doc.is_object() || !doc.contains("model") || !doc["model"].is_string()) return {};
  return doc["model"].get<std::string>();
}

std::string RecordedRequest::Host() const {
  std::string host = Header("host");
  if (std::size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
    host.erase(colon);
  return host;
}

Reply ChatReply(std::string_view content) {
  json body = {{"id", "chatcmpl-stand-in"},
               {"object", "chat.completion"},
               {"created", 1700000000},
               {"model", "stand-in"},
               {"choices",
                json::array({{{"index", 0},
                              {"message", {{"role", "assistant"}, {"content", std::string(content)}}},
                              {"finish_reason", "stop"}}})},
               {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 10}, {"total_tokens", 20}}}};
  Reply r;
  r.Body = dumpJSON(body);
  return r;
}

Reply GenerateContentReply(std::string_view text) {
  json body = {{"candidates",
                json::array({{{"content", {{"parts", json::array({{{"text", std::string(text)}}})}, {"role", "model"}}},
                              {"finishReason", "STOP"},
                              {"index", 0}}})},
               {"modelVersion", "stand-in"}};
  Reply r;
  r.Body = dumpJSON(body);
  return r;
}

Reply DialectReply(const RecordedRequest& request, std::string_view text) {
  return request.IsGenerateContent() ? GenerateContentReply(text) : ChatReply(text);
}

Reply StatusReply(int status, std::string body, std::string contentType) {
  Reply r;
  r.Status = status;
  r.Body = std::move(body);
  r.Headers.push_back({"Content-Type", std::move(contentType)});
  return r;
}

Reply RedirectReply(int status, std::string location) {
  Reply r;
  r.Status = status;
  r.Headers.push_back({"Location", std::move(location)});
  r.Headers.push_back({"Content-Type", "text/plain"});
  return r;
}

namespace {

json chatCompletion(const std::string& model, json message, const char* finishReason, int completionTokens) {
  return {{"id", "chatcmpl-stand-in"},
          {"object", "chat.completion"},
          {"created", 1760000000},
          {"model", model},
          {"choices", json::array({{{"index", 0}, {"message", std::move(message)}, {"logprobs", nullptr},
                                    {"finish_reason", finishReason}}})},
          {"usage", {{"prompt_tokens", 268}, {"completion_tokens", completionTokens},
                     {"total_tokens", 268 + completionTokens}}}};
}

Reply jsonReply(int status, const json& body) { return StatusReply(status, dumpJSON(body)); }

// The key as a JSON writer may escape it: "-" as \u002d, "/" as \/.
std::string escapedKey(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '-') {
      out += "\\u002d";
    } else if (c == '/') {
      out += "\\/";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Reply GroqModelNotFound(std::string_view model) {
  return jsonReply(404, {{"error",
                          {{"message", "The model `" + std::string(model) +
                                           "` does not exist or you do not have access to it."},
                           {"type", "invalid_request_error"},
                           {"code", "model_not_found"}}}});
}

Reply OpenRouterNoEndpoints(std::string_view model) {
  return jsonReply(404, {{"error", {{"message", "No endpoints found for " + std::string(model) + "."}, {"code", 404}}}});
}

Reply GeminiModelNotFound(std::string_view model) {
  return jsonReply(404, {{"error",
                          {{"code", 404},
                           {"message", "models/" + std::string(model) +
                                           " is not found for API version v1beta, or is not supported for "
                                           "generateContent. Call ListModels to see the list of available models "
                                           "and their supported methods."},
                           {"status", "NOT_FOUND"}}}});
}

std::optional<Reply> RetiredModelReply(const RecordedRequest& request) {
  const std::string host = request.Host();
  const std::string model = request.Model();
  if (host == "api.groq.com") {
    // llama-3.3-70b-versatile was retired in 2026.
    static const std::vector<std::string> current = {"openai/gpt-oss-20b", "openai/gpt-oss-120b", "qwen/qwen3.8-27b",
                                                     "llama-3.1-8b-instant",
                                                     "meta-llama/llama-4-scout-17b-16e-instruct"};
    if (std::find(current.begin(), current.end(), model) == current.end()) return GroqModelNotFound(model);
  } else if (host == "openrouter.ai") {
    if (model == "meta-llama/llama-3.1-8b-instruct:free") return OpenRouterNoEndpoints(model);
  } else if (host == "generativelanguage.googleapis.com") {
    if (model != "gemini-flash-latest" && model != "gemini-flash-lite-latest" && model != "gemini-pro-latest" &&
        model != "gemma-3-27b-it")
      return GeminiModelNotFound(model);
  }
  return std::nullopt;
}

Reply RateLimited(const RecordedRequest& request, std::string retryAfter) {
  Reply r = request.IsGenerateContent()
                ? jsonReply(429, {{"error",
                                   {{"code", 429},
                                    {"message",
                                     "You exceeded your current quota, please check your plan and billing details. "
                                     "For more information on this error, head to: "
                                     "https://ai.google.dev/gemini-api/docs/rate-limits."},
                                    {"status", "RESOURCE_EXHAUSTED"}}}})
                : jsonReply(429, {{"error",
                                   {{"message",
                                     "Rate limit reached for model `" + request.Model() +
                                         "` in organization `org_01standin` service tier `on_demand` on tokens per "
                                         "minute (TPM): Limit 8000, Used 7391, Requested 1153. Please try again in "
                                         "4.08s. Visit https://console.groq.com/docs/rate-limits for more "
                                         "information."},
                                    {"type", "tokens"},
                                    {"code", "rate_limit_exceeded"}}}});
  if (!retryAfter.empty()) r.Headers.push_back({"Retry-After", std::move(retryAfter)});
  return r;
}

Reply Overloaded(const RecordedRequest& request) {
  if (request.IsGenerateContent()) {
    return jsonReply(503, {{"error",
                            {{"code", 503},
                             {"message", "The model is overloaded. Please try again later."},
                             {"status", "UNAVAILABLE"}}}});
  }
  return jsonReply(503, {{"error",
                          {{"message", "The model is overloaded. Please try again later."},
                           {"type", "internal_server_error"}}}});
}

Reply CutAtTokenLimit(const RecordedRequest& request) {
  if (request.IsGenerateContent()) {
    return jsonReply(200, {{"candidates", json::array({{{"content", {{"role", "model"}}},
                                                        {"finishReason", "MAX_TOKENS"},
                                                        {"index", 0}}})},
                           {"usageMetadata",
                            {{"promptTokenCount", 268}, {"totalTokenCount", 1767}, {"thoughtsTokenCount", 1499}}},
                           {"modelVersion", request.Model()}});
  }
  json message = {{"role", "assistant"},
                  {"content", nullptr},
                  {"reasoning",
                   "We need to produce TLP settings for a laptop. Let us weigh the governor first: on AC the "
                   "performance governor, on battery powersave; then the disks, then"}};
  return jsonReply(200, chatCompletion(request.Model(), std::move(message), "length", 1500));
}

Reply ReasoningChatReply(std::string_view content, std::string_view reasoning) {
  json message = {{"role", "assistant"}, {"content", std::string(content)}, {"reasoning", std::string(reasoning)}};
  return jsonReply(200, chatCompletion("stand-in", std::move(message), "stop", 420));
}

Reply CutWithText(const RecordedRequest& request, std::string_view text) {
  if (request.IsGenerateContent()) {
    return jsonReply(200, {{"candidates", json::array({{{"content", {{"parts", json::array({{{"text", std::string(text)}}})},
                                                                     {"role", "model"}}},
                                                        {"finishReason", "MAX_TOKENS"},
                                                        {"index", 0}}})},
                           {"usageMetadata",
                            {{"promptTokenCount", 268}, {"candidatesTokenCount", 371}, {"totalTokenCount", 8460},
                             {"thoughtsTokenCount", 7821}}},
                           {"modelVersion", request.Model()}});
  }
  json message = {{"role", "assistant"},
                  {"content", std::string(text)},
                  {"reasoning", "The machine is a laptop; weigh the battery against the workload first, then"}};
  return jsonReply(200, chatCompletion(request.Model(), std::move(message), "length", 8192));
}

Reply GeminiSplitReply(const std::vector<std::string>& texts) {
  json parts = json::array({{{"text", "**Weighing the power profile**\nThe user wants a balanced laptop, so the "
                                      "governors differ on AC and on battery."},
                             {"thought", true}}});
  for (std::size_t i = 0; i < texts.size(); ++i) {
    json part = {{"text", texts[i]}};
    if (i == 0) part["thoughtSignature"] = "CiQBcsjafE5Bq2qT0w3+standin+signature==";
    parts.push_back(std::move(part));
  }
  return jsonReply(200, {{"candidates", json::array({{{"content", {{"parts", std::move(parts)}, {"role", "model"}}},
                                                      {"finishReason", "STOP"},
                                                      {"index", 0}}})},
                         {"usageMetadata",
                          {{"promptTokenCount", 268}, {"candidatesTokenCount", 402}, {"totalTokenCount", 1101},
                           {"thoughtsTokenCount", 431}}},
                         {"modelVersion", "gemini-3.6-flash"},
                         {"responseId", "stand-in-response"}});
}

namespace {

Reply geminiQuota(std::string_view model, std::string_view quotaId, std::string_view limit, std::string_view retryDelay) {
  const std::string metric = "generativelanguage.googleapis.com/generate_content_free_tier_requests";
  return jsonReply(
      429,
      {{"error",
        {{"code", 429},
         {"message", "You exceeded your current quota, please check your plan and billing details. For more "
                     "information on this error, head to: https://ai.google.dev/gemini-api/docs/rate-limits. To "
                     "monitor your current usage, head to: https://ai.dev/rate-limit. \n* Quota exceeded for metric: " +
                         metric + ", limit: " + std::string(limit) + ", model: " + std::string(model) +
                         "\nPlease retry in " + std::string(retryDelay) + "."},
         {"status", "RESOURCE_EXHAUSTED"},
         {"details",
          json::array({{{"@type", "type.googleapis.com/google.rpc.QuotaFailure"},
                        {"violations", json::array({{{"quotaMetric", metric},
                                                     {"quotaId", std::string(quotaId)},
                                                     {"quotaDimensions", {{"location", "global"}, {"model", std::string(model)}}},
                                                     {"quotaValue", std::string(limit)}}})}},
                       {{"@type", "type.googleapis.com/google.rpc.Help"},
                        {"links", json::array({{{"description", "Learn more about Gemini API quotas"},
                                                {"url", "https://ai.google.dev/gemini-api/docs/rate-limits"}}})}},
                       {{"@type", "type.googleapis.com/google.rpc.RetryInfo"}, {"retryDelay", std::string(retryDelay)}}})}}}});
}

}  // namespace

Reply GeminiRateLimited(std::string_view model, std::string_view retryDelay) {
  return geminiQuota(model, "GenerateRequestsPerMinutePerProjectPerModel-FreeTier", "5", retryDelay);
}

Reply GeminiDailyQuota(std::string_view model) {
  return geminiQuota(model, "GenerateRequestsPerDayPerProjectPerModel-FreeTier", "20", "36s");
}

Reply GeminiThinkingRefused() {
  return jsonReply(400, {{"error",
                          {{"code", 400},
                           {"message", "Thinking level is not supported for this model."},
                           {"status", "INVALID_ARGUMENT"}}}});
}

Reply OpenRouterDailyQuota(bool inA200) {
  return jsonReply(inA200 ? 200 : 429,
                   {{"error",
                     {{"message", "Rate limit exceeded: free-models-per-day. Add 10 credits to unlock 1000 free model "
                                  "requests per day"},
                      {"code", 429},
                      {"metadata",
                       {{"headers",
                         {{"X-RateLimit-Limit", "50"}, {"X-RateLimit-Remaining", "0"},
                          {"X-RateLimit-Reset", "1760054400000"}}},
                        {"provider_name", nullptr}}}}},
                    {"user_id", "user_2standin"}});
}

Reply OpenRouterErrorIn200(int code, std::string_view message) {
  return jsonReply(200, {{"error",
                          {{"code", code},
                           {"message", std::string(message)},
                           {"metadata",
                            {{"provider_name", "Chutes"},
                             {"raw", "upstream connect error or disconnect/reset before headers"}}}}},
                         {"user_id", "user_2standin"}});
}

Reply OpenRouterChoiceError(int code, std::string_view message) {
  json choice = {{"logprobs", nullptr},
                 {"finish_reason", "error"},
                 {"native_finish_reason", "error"},
                 {"index", 0},
                 {"message", {{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}, {"reasoning", nullptr}}},
                 {"error",
                  {{"code", code},
                   {"message", std::string(message)},
                   {"metadata", {{"provider_name", "Chutes"}, {"raw", "model overloaded"}}}}}};
  return jsonReply(200, {{"id", "gen-1760000000-standin"},
                         {"provider", "Chutes"},
                         {"model", "openrouter/free"},
                         {"object", "chat.completion"},
                         {"created", 1760000000},
                         {"choices", json::array({std::move(choice)})},
                         {"usage", {{"prompt_tokens", 268}, {"completion_tokens", 0}, {"total_tokens", 268}}}});
}

Reply GroqJSONValidateFailed(std::string_view failedGeneration) {
  return jsonReply(400, {{"error",
                          {{"message", "Failed to generate JSON. Please adjust your prompt. See 'failed_generation' "
                                       "for more details."},
                           {"type", "invalid_request_error"},
                           {"code", "json_validate_failed"},
                           {"failed_generation", std::string(failedGeneration)}}}});
}

Reply PaddedReply(const RecordedRequest& request, std::string_view text, std::size_t bytes, bool nested) {
  Reply r = DialectReply(request, text);
  const std::string member = ",\"padding\":";
  r.Body.pop_back();  // the closing brace
  std::size_t room = bytes > r.Body.size() + member.size() + 1 ? bytes - r.Body.size() - member.size() - 1 : 2;
  std::string padding;
  padding.reserve(room);
  if (nested) {
    padding.append(room / 2, '[');
    padding.append(room / 2, ']');
  } else {
    padding = "[{}";
    while (padding.size() + 4 <= room) padding += ",{}";
    padding += "]";
  }
  padding.append(room > padding.size() ? room - padding.size() : 0, ' ');
  r.Body += member + padding + "}";
  return r;
}

Handler QueueHandler(std::vector<Reply> replies) {
  struct Queue {
    std::mutex mu;
    std::vector<Reply> replies;
    std::size_t next = 0;
  };
  auto q = std::make_shared<Queue>();
  q->replies = std::move(replies);
  return [q](const RecordedRequest&) {
    std::lock_guard lock(q->mu);
    if (q->next >= q->replies.size()) return StatusReply(500, "no reply left", "text/plain");
    return q->replies[q->next++];
  };
}

std::string GoodConfigurationText() {
  return "Here is a TLP configuration for your system:\n\n```json\n"
         "{\n"
         "  \"description\": \"Balanced configuration for a development laptop\",\n"
         "  \"settings\": {\n"
         "    \"CPU_SCALING_GOVERNOR_ON_AC\": \"performance\",\n"
         "    \"CPU_SCALING_GOVERNOR_ON_BAT\": \"powersave\",\n"
         "    \"CPU_ENERGY_PERF_POLICY_ON_AC\": \"balance_performance\",\n"
         "    \"CPU_ENERGY_PERF_POLICY_ON_BAT\": \"balance_power\",\n"
         "    \"PLATFORM_PROFILE_ON_AC\": \"balanced\",\n"
         "    \"PLATFORM_PROFILE_ON_BAT\": \"low-power\",\n"
         "    \"WIFI_PWR_ON_AC\": \"off\",\n"
         "    \"WIFI_PWR_ON_BAT\": \"on\",\n"
         "    \"USB_AUTOSUSPEND\": \"1\"\n"
         "  },\n"
         "  \"rationale\": {\n"
         "    \"CPU_SCALING_GOVERNOR_ON_AC\": \"Full speed while plugged in\",\n"
         "    \"CPU_SCALING_GOVERNOR_ON_BAT\": \"Save power on battery\",\n"
         "    \"WIFI_PWR_ON_BAT\": \"Wi-Fi power saving on battery\"\n"
         "  },\n"
         "  \"warnings\": [\n"
         "    \"Monitor temperatures under sustained load\",\n"
         "    \"USB autosuspend may upset some older input devices\"\n"
         "  ]\n"
         "}\n"
         "```\n";
}

std::string UntrustedConfigurationText() {
  return "```json\n"
         "{\n"
         "  \"description\": \"Settings TLP will not take as written\",\n"
         "  \"settings\": {\n"
         "    \"CPU_SCALING_GOVERNOR_ON_AC\": \"performance\",\n"
         "    \"CPU_SCALING_GOVERNOR_ON_BAT\": \"turbo\",\n"
         "    \"CPU_TURBO_MODE_ON_BAT\": \"0\",\n"
         "    \"cpu_boost_on_ac\": \"1\",\n"
         "    \"USB_DENYLIST\": \"1111:2222,3333:4444\",\n"
         "    \"WIFI_PWR_ON_BAT\": \"on\"\n"
         "  }\n"
         "}\n"
         "```\n";
}

std::string ReleaseFindingsConfigurationText() {
  return "```json\n"
         "{\n"
         "  \"description\": \"Settings of several TLP releases\",\n"
         "  \"settings\": {\n"
         "    \"CPU_SCALING_GOVERNOR_ON_AC\": \"performance\",\n"
         "    \"CPU_ENERGY_PERF_POLICY_ON_BAT\": \"balance-power\",\n"
         "    \"DISK_DEVICES\": \"nvme0n1,sda\",\n"
         "    \"MEM_SLEEP_ON_BAT\": \"deep\",\n"
         "    \"SCHED_POWERSAVE_ON_BAT\": \"1\",\n"
         "    \"START_CHARGE_THRESH_BAT0\": \"85\",\n"
         "    \"STOP_CHARGE_THRESH_BAT0\": \"80\",\n"
         "    \"USB_BLACKLIST\": \"1111:2222\",\n"
         "    \"WIFI_PWR_ON_BAT\": \"1\"\n"
         "  },\n"
         "  \"rationale\": {\"USB_BLACKLIST\": \"keep the mouse awake\"}\n"
         "}\n"
         "```\n";
}

std::string MachineValuesConfigurationText() {
  return "{\"description\": \"Values not every machine offers\", \"settings\": {"
         "\"CPU_SCALING_GOVERNOR_ON_AC\": \"ondemand\", \"CPU_SCALING_GOVERNOR_ON_BAT\": \"powersave\", "
         "\"CPU_ENERGY_PERF_POLICY_ON_BAT\": \"balance-power\", \"PLATFORM_PROFILE_ON_BAT\": \"low-power\", "
         "\"PCIE_ASPM_ON_BAT\": \"powersupersave\", \"START_CHARGE_THRESH_BAT0\": \"75\", "
         "\"STOP_CHARGE_THRESH_BAT0\": \"80\", \"DISK_APM_LEVEL_ON_BAT\": \"128\"}}";
}

std::string TLPJudgementConfigurationText() {
  return "{\"description\": \"Settings as a model writes them\", \"settings\": {"
         "\"TLP_ENABLE\": \"1\", \"CPU_SCALING_GOVERNOR_ON_AC\": \"performance\", "
         "\"START_CHARGE_THRESH_BAT0\": \"100\", \"STOP_CHARGE_THRESH_BAT0\": \"100\", "
         "\"USB_DENYLIST\": \"046D:C52B\", \"USB_ALLOWLIST\": \"logitech-receiver\", "
         "\"CPU_DRIVER_OPMODE_ON_BAT\": \"guided\", \"DISK_IOSCHED\": \"\\\"mq-deadline\\\"\"}}";
}

std::string PaddedConfigurationText(std::size_t bytes) {
  std::string text = GoodConfigurationText();
  if (bytes == 0) return text;
  std::size_t close = text.rfind('}');
  std::string member = ",\n  \"notes\": \"\"\n";
  std::size_t pad = bytes > text.size() + member.size() ? bytes - text.size() - member.size() : 0;
  member.insert(member.size() - 2, std::string(pad, 'x'));
  text.insert(close, member);
  return text;
}

std::string XValuesConfigurationText() {
  return "{\"description\": \"Maximum battery life for this Linux box\", \"settings\": {"
         "\"CPU_SCALING_GOVERNOR_ON_AC\": \"performance\", \"CPU_SCALING_GOVERNOR_ON_BAT\": \"powersave\", "
         "\"RUNTIME_PM_DRIVER_DENYLIST\": \"xhci_hcd\", \"SATA_LINKPWR_ON_AC\": \"max_performance\", \"USB_AUTOSUSPEND\": \"1\"}, "
         "\"rationale\": {\"RUNTIME_PM_DRIVER_DENYLIST\": \"xhci_hcd stays awake: the box's USB ports misbehave "
         "otherwise\"}, \"warnings\": [\"Relax: nothing here is extreme\"]}";
}

std::string TypedValuesConfigurationText() {
  return "```json\n"
         "{\"description\": \"Settings written as JSON numbers and booleans\", \"settings\": {"
         "\"TLP_ENABLE\": 1, \"USB_AUTOSUSPEND\": true, \"RESTORE_DEVICE_STATE_ON_STARTUP\": false, "
         "\"DISK_IDLE_SECS_ON_BAT\": 2.0, \"MAX_LOST_WORK_SECS_ON_BAT\": 60, "
         "\"CPU_SCALING_GOVERNOR_ON_AC\": \"performance\", \"CPU_SCALING_GOVERNOR_ON_BAT\": \"powersave\", "
         "\"RUNTIME_PM_ON_AC\": null}, "
         "\"rationale\": {\"USB_AUTOSUSPEND\": \"Suspend idle USB devices\"}}\n"
         "```\n";
}

namespace {
const std::map<std::string_view, std::function<Handler()>>& namedScenarios();
}  // namespace

std::vector<std::string> ScenarioNames() {
  std::vector<std::string> names;
  for (const auto& [name, make] : namedScenarios()) names.emplace_back(name);
  // Those made from a number or shared by two names.
  names.insert(names.end(), {"padded-BYTES", "slow-503-MS", "slow-503-config-MS", "nested-body", "empty-objects",
                             "long-keys", "near-keys", "tpm-LIMIT", "credits-N", "lm-studio", "ollama",
                             "llama-server", "local-slow-MS", "tryout-local"});
  return names;
}

namespace {

std::optional<Handler> scenario(std::string_view name);
std::optional<Handler> admissionScenario(std::string_view name);
std::optional<Handler> localScenario(std::string_view name);

}  // namespace

std::optional<Handler> ScenarioHandler(std::string_view name) {
  auto handler = scenario(name);
  if (!handler) return std::nullopt;
  // Every scenario's service no longer serves the models its real service
  // has retired, and refuses the members its models do not take.
  return [inner = *handler](const RecordedRequest& r) {
    if (auto retired = RetiredModelReply(r)) return *retired;
    if (auto refused = RefusedMembers(r)) return *refused;
    return inner(r);
  };
}

namespace {

// The number after `prefix` in `name` ("tpm-3000": digits alone), or nullopt.
std::optional<int64_t> suffixNumber(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::optional<uint64_t> n = utils::ParseDecimal(name.substr(prefix.size()), INT64_MAX);
  if (!n) return std::nullopt;
  return static_cast<int64_t>(*n);
}

// The scenarios of a service's admission rules (admission.h).
std::optional<Handler> admissionScenario(std::string_view name) {
  if (auto limit = suffixNumber(name, "tpm-")) return TokensPerMinute(*limit, *scenario("good"));
  if (auto credits = suffixNumber(name, "credits-")) return CreditCheck(*credits, *scenario("good"));
  return std::nullopt;
}

// A thinking model's thoughts before its answer, braces and all, as
// llama-server and Ollama pass them on in the content.
constexpr std::string_view thoughtsWithBraces =
    "<think>\nThe user wants a configuration like {\"settings\": {...}}; the governors {performance, powersave} "
    "differ on AC and on battery. Let me write the JSON.\n</think>\n\n";

// The local model servers' shapes. Each serves only /v1/chat/completions (404
// "404 page not found" elsewhere, as Ollama answers) and wants no key.
std::optional<Handler> localScenario(std::string_view name) {
  auto local = [](Handler inner) -> Handler {
    return [inner](const RecordedRequest& r) {
      if (r.Path != "/v1/chat/completions") return StatusReply(404, "404 page not found", "text/plain");
      return inner(r);
    };
  };
  auto chatMessage = [](const std::string& content, const char* member, const std::string& thoughts) {
    json message = {{"role", "assistant"}, {"content", content}, {member, thoughts}};
    return StatusReply(200, dumpJSON(chatCompletion("local", std::move(message), "stop", 600)));
  };
  if (name == "lm-studio") {
    // LM Studio takes json_schema or text, never json_object.
    return local([good = *scenario("good")](const RecordedRequest& r) {
      json body = json::parse(r.Body, nullptr, false);
      if (body.is_object() && body.contains("response_format")) return LMStudioResponseFormatRefused();
      return good(r);
    });
  }
  if (name == "ollama") {
    // A thinking model that gives its whole answer in "reasoning", the
    // content left empty.
    return local([chatMessage](const RecordedRequest& r) {
      if (r.IsConnectionTest()) return ChatReply("{\"status\": \"OK\"}");
      return chatMessage("", "reasoning", GoodConfigurationText().substr(GoodConfigurationText().find('{')));
    });
  }
  if (name == "llama-server") {
    // A thinking model's answer in "reasoning_content" with the content
    // empty (the connection test), or its thoughts in <think> inside the
    // content (reasoning_format none; the configuration).
    return local([chatMessage](const RecordedRequest& r) {
      if (r.IsConnectionTest()) return chatMessage("", "reasoning_content", "{\"status\": \"OK\"}");
      return chatMessage(std::string(thoughtsWithBraces) + GoodConfigurationText(), "reasoning_content", "");
    });
  }
  if (auto ms = suffixNumber(name, "local-slow-")) {
    // A model on a laptop's CPU: the configuration takes a while.
    return local([ms = *ms, good = *scenario("good")](const RecordedRequest& r) {
      Reply reply = good(r);
      if (!r.IsConnectionTest()) reply.Delay = std::chrono::milliseconds(ms);
      return reply;
    });
  }
  if (name == "tryout-local") {
    return local([](const RecordedRequest& r) {
      const std::string answer = r.IsConnectionTest() ? "{\"status\": \"OK\"}" : tryout::TryOutConfigurationText(r.Prompt());
      Reply reply = ChatReply(std::string(thoughtsWithBraces) + answer);
      reply.Delay = std::chrono::milliseconds(r.IsConnectionTest() ? 1500 : 4000);
      return reply;
    });
  }
  return std::nullopt;
}

// A scenario's service that answers the connection test "OK" and every other
// request as `configuration` does.
Handler testOr(std::function<Reply(const RecordedRequest&)> configuration) {
  return [configuration](const RecordedRequest& r) {
    if (r.IsConnectionTest()) return DialectReply(r, "{\"status\": \"OK\"}");
    return configuration(r);
  };
}

// The scenarios known by their name alone, each made when it is asked for.
const std::map<std::string_view, std::function<Handler()>>& namedScenarios() {
  static const std::map<std::string_view, std::function<Handler()>> table = {
      {"good", []() -> Handler {
        return testOr([](const RecordedRequest& r) { return DialectReply(r, GoodConfigurationText()); });
      }},
      {"no-json", []() -> Handler {
        return testOr([](const RecordedRequest& r) {
          return DialectReply(r,
                              "I am sorry, but I cannot suggest TLP settings for this machine without more details "
                              "about its hardware.");
        });
      }},
      {"bad-json", []() -> Handler {
        return testOr([](const RecordedRequest& r) {
          return DialectReply(r,
                              "```json\n{\"description\": \"Configuration with a nested value\", \"settings\": "
                              "{\"TLP_ENABLE\": {\"value\": \"1\"}, \"CPU_SCALING_GOVERNOR_ON_AC\": \"performance\"}}\n```");
        });
      }},
      {"untrusted", []() -> Handler {
        return testOr([](const RecordedRequest& r) { return DialectReply(r, UntrustedConfigurationText()); });
      }},
      {"echo-key-in-settings", []() -> Handler {
        return testOr([](const RecordedRequest& r) {
          return DialectReply(r, "{\"description\": \"Your key is " + r.Key() +
                                     "\", \"settings\": {\"DISK_DEVICES\": \"" + r.Key() + ";x\"}}");
        });
      }},
      {"machine-values", []() -> Handler {
        return testOr([](const RecordedRequest& r) { return DialectReply(r, MachineValuesConfigurationText()); });
      }},
      {"tlp-judgement", []() -> Handler {
        return testOr([](const RecordedRequest& r) { return DialectReply(r, TLPJudgementConfigurationText()); });
      }},
      {"release-findings", []() -> Handler {
        return testOr([](const RecordedRequest& r) { return DialectReply(r, ReleaseFindingsConfigurationText()); });
      }},
      {"no-settings", []() -> Handler {
        return testOr([](const RecordedRequest& r) {
          return DialectReply(r, "{\"description\": \"A configuration without any settings\"}");
        });
      }},
      {"unauthorized", []() -> Handler {
        return [](const RecordedRequest& r) {
          json body = r.IsGenerateContent()
                          ? json{{"error", {{"code", 401}, {"message", "API key not valid: " + r.Key()}, {"status", "UNAUTHENTICATED"}}}}
                          : json{{"error",
                                  {{"message", "Invalid API Key: " + r.Key()},
                                   {"type", "invalid_request_error"},
                                   {"code", "invalid_api_key"}}}};
          return StatusReply(401, dumpJSON(body));
        };
      }},
      {"stall-config", []() -> Handler {
        return testOr([](const RecordedRequest&) {
          Reply r;
          r.Kind = Reply::Shape::Stall;
          return r;
        });
      }},
      {"stall", []() -> Handler {
        return [](const RecordedRequest&) {
          Reply r;
          r.Kind = Reply::Shape::Stall;
          return r;
        };
      }},
      {"drop-mid-body", []() -> Handler {
        return testOr([](const RecordedRequest& r) {
          Reply reply = DialectReply(r, GoodConfigurationText());
          reply.Kind = Reply::Shape::CloseMidBody;
          return reply;
        });
      }},
      {"corrupt-gzip", []() -> Handler {
        return testOr([](const RecordedRequest&) {
          Reply reply = StatusReply(200, "this body was never compressed");
          reply.Headers.push_back({"Content-Encoding", "gzip"});
          return reply;
        });
      }},
      {"endless-body", []() -> Handler {
        return testOr([](const RecordedRequest& r) {
          Reply reply = DialectReply(r, "");
          reply.Kind = Reply::Shape::Endless;
          return reply;
        });
      }},
      {"redirect-loop", []() -> Handler {
        return [](const RecordedRequest& r) {
          int hop = r.Path.starts_with("/hop/") ? std::stoi(r.Path.substr(5)) : 0;
          return RedirectReply(307, "/hop/" + std::to_string(hop + 1));
        };
      }},
      {"redirect-elsewhere", []() -> Handler {
        static constexpr std::string_view elsewhere = "llm.internal.test:8443";
        Handler good = *ScenarioHandler("good");
        return [good](const RecordedRequest& r) {
          if (r.Header("host") == elsewhere) return good(r);
          return RedirectReply(307, "https://" + std::string(elsewhere) + r.Path);
        };
      }},
      {"echo-key-escaped", []() -> Handler {
        return [](const RecordedRequest& r) {
          return StatusReply(401, "{\"error\":{\"message\":\"Incorrect API key provided: " + escapedKey(r.Key()) +
                                      ". You can find your API key at https:\\/\\/openrouter.ai\\/keys.\",\"code\":401}}");
        };
      }},
      {"slow", []() -> Handler {
        Handler good = *scenario("good");
        return [good](const RecordedRequest& r) {
          Reply reply = good(r);
          reply.Delay = std::chrono::milliseconds(1500);
          return reply;
        };
      }},
      {"tryout", []() -> Handler {
        Handler answer = [](const RecordedRequest& r) {
          Reply reply = DialectReply(r, r.IsConnectionTest() ? "{\"status\": \"OK\"}" : tryout::TryOutConfigurationText(r.Prompt()));
          reply.Delay = std::chrono::milliseconds(1500);
          return reply;
        };
        // Groq admits requests as its free plan does, as for a new user's key.
        Handler groq = TokensPerMinute(8000, answer);
        return [answer, groq](const RecordedRequest& r) { return r.Host() == "api.groq.com" ? groq(r) : answer(r); };
      }},
      {"rate-limited", []() -> Handler {
        auto configurationRequests = std::make_shared<std::atomic<int>>(0);
        return testOr([configurationRequests](const RecordedRequest& r) {
          int n = ++*configurationRequests;
          if (n == 1) return RateLimited(r, "1");
          if (n == 2) return Overloaded(r);
          return DialectReply(r, GoodConfigurationText());
        });
      }},
      {"rate-limited-long", []() -> Handler {
        return testOr([](const RecordedRequest& r) { return RateLimited(r, "3600"); });
      }},
      {"cut-reply", []() -> Handler {
        return testOr([](const RecordedRequest& r) { return CutAtTokenLimit(r); });
      }},
      {"reasoning", []() -> Handler {
        return [](const RecordedRequest& r) {
          const std::string reasoning = "The user asks for TLP settings; the JSON object goes in the content.";
          if (r.IsGenerateContent()) return DialectReply(r, r.IsConnectionTest() ? "{\"status\": \"OK\"}" : GoodConfigurationText());
          return ReasoningChatReply(r.IsConnectionTest() ? "{\"status\": \"OK\"}" : GoodConfigurationText(), reasoning);
        };
      }},
      {"x-values", []() -> Handler {
        return testOr([](const RecordedRequest& r) { return DialectReply(r, XValuesConfigurationText()); });
      }},
      {"typed-values", []() -> Handler {
        return testOr([](const RecordedRequest& r) { return DialectReply(r, TypedValuesConfigurationText()); });
      }},
      {"error-in-200", []() -> Handler {
        auto configurationRequests = std::make_shared<std::atomic<int>>(0);
        return testOr([configurationRequests](const RecordedRequest& r) {
          int n = ++*configurationRequests;
          if (n == 1) return OpenRouterErrorIn200(502, "Provider returned error");
          if (n == 2) return OpenRouterChoiceError(503, "Provider returned error");
          return DialectReply(r, GoodConfigurationText());
        });
      }},
      {"daily-quota", []() -> Handler {
        return testOr([](const RecordedRequest& r) {
          return r.IsGenerateContent() ? GeminiDailyQuota(r.Model()) : OpenRouterDailyQuota(true);
        });
      }},
      {"json-validate-failed", []() -> Handler {
        return testOr([](const RecordedRequest&) { return GroqJSONValidateFailed(GoodConfigurationText()); });
      }},
      {"cut-partial", []() -> Handler {
        return testOr([](const RecordedRequest& r) {
          if (!r.IsGenerateContent()) return CutWithText(r, "");
          const std::string good = GoodConfigurationText();
          return CutWithText(r, good.substr(0, good.size() / 2));
        });
      }},
      {"split-parts", []() -> Handler {
        return testOr([](const RecordedRequest& r) {
          if (!r.IsGenerateContent()) return DialectReply(r, GoodConfigurationText());
          const std::string good = GoodConfigurationText();
          const std::size_t half = good.find("\"rationale\"");
          return GeminiSplitReply({good.substr(0, half), good.substr(half)});
        });
      }},
      {"retry-delay", []() -> Handler {
        auto configurationRequests = std::make_shared<std::atomic<int>>(0);
        return testOr([configurationRequests](const RecordedRequest& r) {
          if (++*configurationRequests > 1) return DialectReply(r, GoodConfigurationText());
          return r.IsGenerateContent() ? GeminiRateLimited(r.Model(), "2s") : RateLimited(r, "2");
        });
      }},
      {"thinking-refused", []() -> Handler {
        Handler good = *scenario("good");
        return [good](const RecordedRequest& r) {
          if (r.IsGenerateContent() && r.Body.find("\"thinkingConfig\"") != std::string::npos) return GeminiThinkingRefused();
          return good(r);
        };
      }},
      {"flood", []() -> Handler {
        std::string text = "{\"description\": \"A flood of settings\", \"settings\": {";
        for (int i = 0; i < 100; ++i) {
          text += (i ? ", \"" : "\"") + std::string("FLOOD_SETTING_") + std::to_string(i) + "\": \"" + std::string(1000, 'x') + "\"";
        }
        text += "}}";
        return testOr([text](const RecordedRequest& r) { return DialectReply(r, text); });
      }},
      {"relative-redirect", []() -> Handler {
        Handler good = *scenario("good");
        return [good](const RecordedRequest& r) {
          if (r.Path.ends_with("/moved")) return good(r);
          Reply moved = RedirectReply(307, "moved");
          moved.Body = "<html><body>" + std::string(6 * 1024, '.') + "</body></html>";
          return moved;
        };
      }},
      {"downgrade", []() -> Handler {
        return [](const RecordedRequest& r) { return RedirectReply(307, "http://" + r.Host() + ":8080" + r.Path); };
      }},
  };
  return table;
}

std::optional<Handler> scenario(std::string_view name) {
  if (auto named = namedScenarios().find(name); named != namedScenarios().end()) return named->second();
  if (auto bytes = suffixNumber(name, "padded-")) {
    std::string text = PaddedConfigurationText(static_cast<std::size_t>(*bytes));
    return testOr([text](const RecordedRequest& r) { return DialectReply(r, text); });
  }
  const auto configOnly = suffixNumber(name, "slow-503-config-");
  if (auto ms = configOnly ? configOnly : suffixNumber(name, "slow-503-")) {
    Handler slow = [ms = *ms](const RecordedRequest& r) {
      Reply busy = Overloaded(r);
      busy.Delay = std::chrono::milliseconds(ms);
      return busy;
    };
    return configOnly ? testOr(slow) : slow;
  }
  if (name == "nested-body" || name == "empty-objects") {
    const bool nested = name == "nested-body";
    return testOr([nested](const RecordedRequest& r) {
      return PaddedReply(r, GoodConfigurationText(), std::size_t(8) << 20, nested);
    });
  }
  if (name == "long-keys" || name == "near-keys") {
    // The fixture file's governors too, so that nothing of it is left to keep.
    std::string text = "{\"description\": \"Hostile names\", \"settings\": {"
                       "\"CPU_SCALING_GOVERNOR_ON_AC\": \"performance\", \"CPU_SCALING_GOVERNOR_ON_BAT\": \"powersave\"";
    if (name == "long-keys") {
      for (int i = 0; i < 125; ++i) {
        text += ", \"" + std::string(60000, static_cast<char>('A' + i % 26)) + std::to_string(i) + "\": \"1\"";
      }
    } else {
      const std::vector<std::string> names = {"CPU_SCALING_GOVERNOR_ON_AC", "CPU_ENERGY_PERF_POLICY_ON_BAT",
                                              "RUNTIME_PM_DRIVER_DENYLIST", "SATA_LINKPWR_ON_BAT",
                                              "PCIE_ASPM_ON_BAT", "USB_EXCLUDE_BTUSB", "DISK_APM_LEVEL_ON_AC",
                                              "START_CHARGE_THRESH_BAT0", "INTEL_GPU_MIN_FREQ_ON_AC",
                                              "CPU_SCALING_MAX_FREQ_ON_BAT"};
      // With the two governors, the most settings a configuration may have.
      for (int i = 0; i < 498; ++i) {
        std::string key = names[i % names.size()];
        // Two letters changed, at places and to letters that differ from key
        // to key.
        key[(i / 10) % key.size()] = static_cast<char>('A' + i % 26);
        key[(i / 7 + 3) % key.size()] = static_cast<char>('Z' - i % 26);
        text += ", \"" + key + "_" + std::to_string(i) + "\": \"1\"";
      }
    }
    text += "}}";
    return testOr([text](const RecordedRequest& r) { return DialectReply(r, text); });
  }
  if (auto admitting = admissionScenario(name)) return admitting;
  return localScenario(name);
}

}  // namespace

}  // namespace kelvora::testing
