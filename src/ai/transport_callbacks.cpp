#include "ai/transport_callbacks.h"

#include <algorithm>
#include <string_view>

#include "utils/text.h"

namespace kelvora::ai {
namespace {

// What is read of a redirect's own body before the connection is given up:
// a body read to its end leaves the connection open for the next hop.
constexpr std::size_t redirectBodySlurp = 64 * 1024;

bool headerNameIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  return utils::ToLower(line.substr(0, name.size())) == name;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::string_view line(data, size * count);
  if (utils::StartsWith(line, "HTTP/")) {
    // A new response begins: an interim 1xx one, or the final one.
    t->status = 0;
    t->hasLocation = false;
    t->location.clear();
    t->retryAfter.clear();
    t->contentLength = 0;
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
      // Room for the announced body at once, not in doublings that would
      // hold the old and the new buffer together (a hint: a compressed body
      // grows beyond it).
      if (!t->redirect) t->body.reserve(std::min(t->contentLength, t->maxBody));
    }
  } else if (headerNameIs(line, "location")) {
    std::string_view value = utils::TrimSpace(line.substr(9));
    if (!value.empty()) {
      t->hasLocation = true;
      t->location = std::string(value);
    }
  } else if (headerNameIs(line, "content-length")) {
    std::size_t n = 0;
    for (char c : utils::TrimSpace(line.substr(15))) {
      if (c < '0' || c > '9' || n > (std::size_t(1) << 40)) return size * count;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    t->contentLength = n;
  } else if (headerNameIs(line, "retry-after")) {
    t->retryAfter = std::string(utils::TrimSpace(line.substr(12)));
  }
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::size_t n = size * count;
  if (t->redirect) {
    // Returning less than n ends the transfer; the redirect is followed all
    // the same.
    t->discarded += n;
    return t->discarded > redirectBodySlurp ? 0 : n;
  }
  if (t->body.size() + n > t->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

}  // namespace kelvora::ai
