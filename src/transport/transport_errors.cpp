/*
 * Turns the result code of a failed transfer, and what the easy handle still knows of it, into one
 * reason text. transferFailureReason settles the detail text first, then picks fixed words by
 * code, and its helpers ask the handle for the address, socket error, CONNECT status or coding
 * header. The handle must therefore still hold the failed hop, since another transfer on it would
 * replace those answers. No state is kept between calls.
 */
#include "transport/transport_errors.h"

#include "utils/text.h"

namespace kelvora::transport {
namespace {

// "SSL certificate problem: ..." keeps its acronym; "Failed to ..." becomes
// "failed to ...".
std::string lowerFirst(std::string s) {
  // The size test guards s[1], so an empty or one-letter text comes back unchanged.
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Text without the prefix passes through, so calls can be nested to peel off several prefixes, as
// the certificate case does.
std::string afterPrefix(std::string s, std::string_view prefix) {
  if (utils::StartsWith(s, prefix)) s.erase(0, prefix.size());
  return s;
}

// libcurl's own text for the failure, without its line break.
std::string curlDetail(CURLcode code, const char* errbuf) {
  // `errbuf` must point to terminated text; an empty one means libcurl left no detail, and the
  // code's general text stands in.
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  return detail;
}

// The system's text for the socket error the transfer ended with, or
// libcurl's when there is none.
std::string socketError(CURL* easy, const std::string& detail) {
  long oserr = 0;
  // `oserr` stays 0 if the handle has no answer, which selects libcurl's text.
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &oserr);
  return oserr != 0 ? utils::ErrnoText(static_cast<int>(oserr)) : lowerFirst(detail);
}

std::string connectFailure(CURL* easy, const URL& target, bool proxied, const std::string& detail) {
  const char* ip = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  long port = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  // The handle's address is the peer actually dialled, through a proxy the proxy's own; the
  // target's name serves only when no address is known.
  std::string addr = ip != nullptr && *ip != '\0' ? std::string(ip) : target.Hostname();
  // Both sources give IPv6 without brackets; "::1" becomes "[::1]" so the port's colon stands
  // apart.
  if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
  addr += ":" + (port != 0 ? std::to_string(port) : target.EffectivePort());
  return (proxied ? "proxyconnect tcp: " : "") + std::string("dial tcp ") + addr + ": connect: " +
         socketError(easy, detail);
}

// The content codings of the body, as its Content-Encoding header lines name
// them (lower-cased, several joined with ", "); empty when it names none.
std::string bodyEncoding(CURL* easy) {
  std::string codings;
  curl_header* h = nullptr;
  if (curl_easy_header(easy, "Content-Encoding", 0, CURLH_HEADER, -1, &h) != CURLHE_OK) return codings;
  // Copied before the loop because later curl_easy_header calls may overwrite what `h` points to.
  const std::size_t lines = h->amount;
  for (std::size_t i = 0; i < lines; ++i) {
    if (i > 0 && curl_easy_header(easy, "Content-Encoding", i, CURLH_HEADER, -1, &h) != CURLHE_OK) break;
    std::string_view value = utils::TrimSpace(h->value);
    if (value.empty()) continue;
    if (!codings.empty()) codings += ", ";
    codings += utils::ToLower(value);
  }
  return codings;
}

// A body libcurl could not decode, named by its encoding: "br: ...".
std::string decodingFailure(CURL* easy, const std::string& detail) {
  std::string encoding = bodyEncoding(easy);
  if (encoding.empty()) encoding = "decode";
  // With coding "gzip", "Error while processing content unencoding: incorrect header check"
  // becomes "gzip: incorrect header check".
  return encoding + ": " + lowerFirst(afterPrefix(detail, "Error while processing content unencoding: "));
}

std::string ioFailure(CURL* easy, CURLcode code, bool proxied, const std::string& detail) {
  long connectCode = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  // A CONNECT status of 0 means the proxy gave no answer, so the socket error is reported instead;
  // 407 is reported as a refusal.
  if (proxied && connectCode != 0 && connectCode != 200)
    return "proxyconnect: the proxy refused the tunnel with status " + std::to_string(connectCode);
  return std::string(code == CURLE_RECV_ERROR ? "read: " : "write: ") + socketError(easy, detail);
}

}  // namespace

std::string bodyTooLargeReason(std::size_t bound) {
  return "response body exceeds " + utils::SizeText(bound);
}

std::string transferFailureReason(CURL* easy, CURLcode code, const char* errbuf, const URL& target, bool proxied) {
  const std::string detail = curlDetail(code, errbuf);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + target.Hostname() + ": no such host";
    case CURLE_COULDNT_CONNECT:
      return connectFailure(easy, target, proxied, detail);
    case CURLE_PEER_FAILED_VERIFICATION:
      return "tls: failed to verify certificate: " +
             lowerFirst(afterPrefix(afterPrefix(detail, "SSL certificate problem: "), "SSL: "));
    case CURLE_SSL_CONNECT_ERROR:
      return "tls: handshake failure: " + lowerFirst(detail);
    case CURLE_GOT_NOTHING:
      return "EOF";
    // Here the body broke off before its announced end, whereas CURLE_GOT_NOTHING means no
    // response came at all.
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_BAD_CONTENT_ENCODING:
      return decodingFailure(easy, detail);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return ioFailure(easy, code, proxied, detail);
    default:
      return lowerFirst(detail);
  }
}

std::string optionFailureReason(const char* option, CURLcode code) {
  return std::string("cannot set ") + option + ": " + lowerFirst(curl_easy_strerror(code));
}

}  // namespace kelvora::transport
