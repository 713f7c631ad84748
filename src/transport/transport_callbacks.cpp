#include "transport/transport_callbacks.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string_view>

#include "utils/text.h"

namespace kelvora::transport {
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
      // "HTTP/1.1 200 OK": the digits after the version.
      std::string_view code = utils::LeadingDigits(line.substr(sp + 1));
      t->status = static_cast<long>(utils::ParseDecimal(code, LONG_MAX).value_or(0));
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
    // A hint only; a length that does not read is none.
    if (auto n = utils::ParseDecimal(utils::TrimSpace(line.substr(15)))) {
      t->contentLength = static_cast<std::size_t>(std::min<uint64_t>(*n, SIZE_MAX));
    }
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

}  // namespace kelvora::transport
