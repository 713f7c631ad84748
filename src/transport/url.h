// Request addresses as the exchange understands them: parsed and refused by
// the same rules as the common HTTP clients' URL parser (invalid percent
// escapes, control characters, bad ports, characters a host name cannot hold),
// turned back into the form put on the wire, and shown in error texts without
// their query and password. The proxy for an address is chosen from the usual
// environment variables.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace kelvora::transport {

struct URL {
  std::string Scheme;    // lower case; empty when the address has none
  std::string UserInfo;  // as written, without the "@"
  bool HasUserInfo = false;
  std::string Host;      // as written, brackets of an IPv6 literal included
  std::string Port;      // digits, or empty
  std::string Opaque;    // the rest of "scheme:rest" when rest does not start with "/"
  std::string Path;      // as written (escapes kept)
  std::string RawQuery;  // as written, without the "?"
  bool HasQuery = false;

  // The host without brackets and lower-cased.
  std::string Hostname() const;
  // The port, or the scheme's default (80 for http, 443 for https).
  std::string EffectivePort() const;
  // scheme://host:port compared for "same origin" (default ports filled in).
  std::string Origin() const;
  // The address as sent: the path and query with blanks, non-ASCII bytes and
  // characters that must not appear literally percent-escaped; no fragment.
  std::string WireForm() const;
  // The address for error texts: no query, the password shown as "***".
  std::string Redacted() const;
};

// Whether the address names this machine: "localhost", 127.0.0.0/8 or ::1.
bool isLoopbackHost(const URL& url);

// Parses `raw`. The error reads `parse "<raw without query>": <reason>`.
utils::Result<URL> parseURL(std::string_view raw);

// The address text `raw` for error texts when it could not be parsed: cut at
// the first "?" or "#".
std::string withoutQuery(std::string_view raw);

// The address the reference `ref` (a redirect's Location: absolute, "//host/p",
// "/p", "p", "../p", "?q", ...) names when read against `base`, resolved as
// RFC 3986 (section 5.2) says, dot segments removed and the fragment dropped.
// The error is that of parseURL for the resolved text.
utils::Result<URL> resolveReference(const URL& base, std::string_view ref);


// The proxy settings of the environment, read once when the HTTP client is
// made: HTTPS_PROXY/https_proxy for https addresses, HTTP_PROXY/http_proxy
// for http addresses (the upper-case name first, an empty value counting as
// unset), NO_PROXY/no_proxy for exceptions. ALL_PROXY is not a source.
struct ProxyEnvironment {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  // Under CGI (REQUEST_METHOD set) HTTP_PROXY may come from a request header
  // ("Proxy:"), so it is not trusted.
  bool CGI = false;

  static ProxyEnvironment FromEnvironment();
};

// The proxy address to use for `target` in the form libcurl takes
// ("http://host:port" when the variable gave no scheme), or "" for a direct
// connection: no variable for the scheme, a value that does not parse,
// "localhost", a loopback address, or a NO_PROXY match ("*"; a domain, which
// also covers its subdomains, or ".domain"/"*.domain" for subdomains only; an
// IP address; a CIDR range; each optionally with ":port").
std::string proxyForURL(const ProxyEnvironment& env, const URL& target);

}  // namespace kelvora::transport
