/*
 * Parses, resolves and prints addresses, and chooses the proxy for one. parseURL takes an address
 * apart in a fixed order (fragment, scheme, query, authority, path), each helper removing its
 * piece from a shared `rest`, so the order cannot change freely. Parts keep their percent escapes
 * as written; escaping for the wire happens only in WireForm. resolveReference builds a new
 * address text from raw parts and passes it through parseURL, so a resolved address meets the same
 * checks as a first one. proxyForURL relies on the same parser for the proxy's value and on
 * Hostname and EffectivePort for matching NO_PROXY.
 */
#include "transport/url.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "utils/logger.h"
#include "utils/text.h"

namespace kelvora::transport {
namespace {

// checkEscapes applies extra rules to Host alone; the other values get the same plain escape
// check.
enum class Part { Path, Query, Host, UserPassword, Fragment };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters a host name may hold literally: letters, digits, the unreserved
// marks, the sub-delimiters, ":" for the port and the brackets of an IPv6
// literal (and, leniently, < > " as common parsers allow).
bool hostCharOK(unsigned char c) {
  if (c >= 0x80 || isAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

utils::Error escapeError(std::string_view s, std::size_t i) {
  // substr stops at the end of the text, so a trailing "%" is quoted alone and "%zz" in full.
  return utils::Error("invalid URL escape " + utils::Quote(s.substr(i, 3)));
}

// Checks the percent escapes of one part (and, for a host, its characters).
std::optional<utils::Error> checkEscapes(std::string_view s, Part part) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two digits must follow: in "a%4" the "%" is at 1 and the size is 3, so 1 + 2 >= 3 fails it
      // before s[i + 2] is read.
      if (i + 2 >= s.size()) return escapeError(s, i);
      // The first digit tells ASCII from the rest: "%41" has 4, below 8, and is refused in a host,
      // while "%C3" has 12 and passes.
      const int high = utils::HexDigitValue(s[i + 1]);
      if (high < 0 || utils::HexDigitValue(s[i + 2]) < 0) return escapeError(s, i);
      // In a host, escapes may only stand for non-ASCII bytes (and "%25" for
      // the "%" of an IPv6 zone).
      if (part == Part::Host && high < 8 && s.substr(i, 3) != "%25") return escapeError(s, i);
      // Skips the two digits; the loop's own step moves past the "%".
      i += 2;
      continue;
    }
    if (part == Part::Host && !hostCharOK(c))
      return utils::Error("invalid character " + utils::Quote(s.substr(i, 1)) + " in host name");
  }
  return std::nullopt;
}

// Accepts "%" without looking at its digits, which takeAuthority has checkEscapes do afterwards.
// "@" is allowed because the authority is split at its last "@".
bool validUserInfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Takes the port with its leading colon. Both "" and ":" pass, so "host:" counts as a host without
// a port.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (unsigned char c : colonPort.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits "host:port" / "[v6]:port"; false when there is no port or the form is
// ambiguous (a bare IPv6 address).
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return false;
  std::size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    // The "]" must stand right before the last colon: "[::1]:80" has them at 4 and 5, while in
    // "[::1]" the last colon is inside the brackets and the result is false.
    if (end == std::string_view::npos || end + 1 != i) return false;
    host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hostport.substr(0, i));
    // A second colon means bare IPv6: "::1" would split into ":" and "1", so it is refused.
    if (host.find(':') != std::string::npos) return false;
  }
  // `j` and `k` start the search past the brackets already accepted, so a stray one elsewhere
  // fails the split. `host` may already be written when false is returned; callers must then set
  // it anew.
  if (hostport.substr(j).find('[') != std::string_view::npos) return false;
  if (hostport.substr(k).find(']') != std::string_view::npos) return false;
  port = std::string(hostport.substr(i + 1));
  return true;
}

utils::Status parseHostPort(std::string_view hostport, URL& u) {
  std::string_view host = hostport;
  std::string_view colonPort;
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t close = hostport.rfind(']');
    if (close == std::string_view::npos) return utils::Fail("missing ']' in host");
    colonPort = hostport.substr(close + 1);
    // The host keeps its brackets, which WireForm and authorityOf need to write the address back;
    // Hostname takes them off.
    host = hostport.substr(0, close + 1);
  } else if (std::size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    colonPort = hostport.substr(colon);
    host = hostport.substr(0, colon);
  }
  if (!validOptionalPort(colonPort))
    return std::unexpected(utils::Error("invalid port " + utils::Quote(colonPort) + " after host"));
  if (auto err = checkEscapes(hostport, Part::Host)) return std::unexpected(*err);
  // `u` is written only after both checks have passed, so a failure leaves its host and port
  // untouched.
  u.Host = std::string(host);
  u.Port = colonPort.empty() ? std::string() : std::string(colonPort.substr(1));
  return {};
}

// The characters a path or query may carry literally on the wire; the rest is
// percent-escaped (valid escapes already present are kept as they are).
bool wireLiteral(unsigned char c, bool query) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '/': case '%':
      return true;
    case '?':
      return query;
    default:
      return false;
  }
}

// A space becomes "%20" and the byte 0xC3 "%C3". Since "%" is literal, an existing "%20" is not
// escaped twice.
std::string wireEscape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (wireLiteral(c, query)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      utils::AppendHex(out, c, 2, utils::HexCase::Upper);
    }
  }
  return out;
}

struct IP {
  std::array<uint8_t, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d
  bool v4 = false;
};

std::optional<IP> parseIP(std::string_view s) {
  // inet_pton needs terminated text, which a view does not promise.
  std::string text(s);
  IP ip;
  in_addr a4;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &a4, 4);
    ip.v4 = true;
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv6 text that maps an IPv4 address also counts as IPv4, which lets it match dotted
    // NO_PROXY entries.
    ip.v4 = std::memcmp(ip.bytes.data(), mapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const IP& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == one;
}

struct CIDR {
  IP base;
  int bits = 0;
};

std::optional<CIDR> parseCIDR(std::string_view s) {
  std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view digits = s.substr(slash + 1);
  std::optional<uint64_t> bits = utils::ParseDecimal(digits);
  if (!bits || digits.size() > 3) return std::nullopt;
  // An IPv4 network is written as a dotted address, an IPv6 one in colons.
  bool v4Form = s.substr(0, slash).find(':') == std::string_view::npos;
  if (*bits > (v4Form ? 32u : 128u)) return std::nullopt;
  CIDR c{*ip, static_cast<int>(*bits)};
  // The written form overrides parseIP's flag because it fixes where the prefix length counts
  // from: byte 12 for a dotted address, byte 0 for one in colons.
  c.base.v4 = v4Form;
  return c;
}

bool cidrContains(const CIDR& n, const IP& ip) {
  std::size_t offset = 0;
  if (n.base.v4) {
    if (!ip.v4) return false;
    // The IPv4 address fills the last four bytes, so a dotted prefix skips the first twelve.
    offset = 12;
  } else if (ip.v4) {
    return false;
  }
  int bits = n.bits;
  for (std::size_t i = offset; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((n.base.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  // A prefix length of 0 skips the loop and so contains every address of its family.
  return true;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string dotted(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 1);
  out.push_back('.');
  out.append(s);
  return out;
}

// Whether NO_PROXY exempts host:port. The match is made here rather than by
// libcurl's CURLOPT_NOPROXY because libcurl reads the list differently: it
// drops a leading dot, so ".example.com" would exempt example.com itself; it
// has no ":port" form, so "example.com:8443" would exempt nothing; and it
// knows no "*.example.com" (libcurl 7.88 checked). Handing it the list would
// change which hosts go through the proxy for the forms url.h promises.
bool exempt(std::string_view noProxy, const std::string& host, const std::string& port, const std::optional<IP>& ip) {
  std::size_t start = 0;
  // "<=" lets an empty list or a trailing comma give one last empty entry, which is skipped; after
  // the final entry `start` is size + 1 and the loop ends.
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    // Lower-cased because `host` comes from Hostname, which is lower case too.
    std::string p = utils::ToLower(utils::TrimSpace(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (p.empty()) continue;
    if (p == "*") return true;
    if (auto cidr = parseCIDR(p)) {
      // A network matches only a target written as an address; names are not looked up here.
      if (ip && cidrContains(*cidr, *ip)) return true;
      continue;
    }
    std::string phost, pport;
    // False covers both a plain name and a bare IPv6 address such as "::1"; the whole entry is
    // then the host and any port matches.
    if (splitHostPort(p, phost, pport)) {
      if (phost.empty()) continue;  // ":80" names no host
    } else {
      phost = p;
      pport.clear();
    }
    if (auto pip = parseIP(phost)) {
      // Comparing bytes rather than text makes different spellings of one IPv6 address equal.
      if (ip && pip->bytes == ip->bytes && (pport.empty() || pport == port)) return true;
      continue;
    }
    // "example.com" covers the domain and its subdomains; ".example.com"
    // and "*.example.com" only the subdomains.
    if (utils::StartsWith(phost, "*.")) phost.erase(0, 1);
    // phost cannot be empty here: empty entries and empty hosts were skipped, and "*." still
    // leaves ".".
    bool matchHost = phost[0] != '.';
    // With the dot in front, "example.com" is compared as ".example.com": "api.example.com" ends
    // with it, "badexample.com" does not, and the bare domain is matched separately without the
    // dot.
    if (matchHost) phost = dotted(phost);
    if ((endsWith(host, phost) || (matchHost && host == std::string_view(phost).substr(1))) &&
        (pport.empty() || pport == port))
      return true;
  }
  return false;
}

// The first name wins when both are set; a variable set to nothing counts as unset, so the second
// one is tried.
std::string firstEnv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// The proxy variable's value as libcurl takes it, or "" when it is unusable.
std::string proxyAddress(const std::string& value) {
  if (value.empty()) return {};
  auto parsed = parseURL(value);
  if (!parsed || parsed->Scheme.empty() || parsed->Host.empty()) {
    // "proxy.example:3128" and "10.0.0.1:3128" mean an HTTP proxy.
    if (auto withScheme = parseURL("http://" + value)) return "http://" + value;
  }
  if (!parsed) return {};
  // A value with scheme and host is returned exactly as written, so its own scheme is kept.
  return value;
}

// The scheme before the first ":", lower-cased, taken off `rest`: a letter,
// then letters, digits, "+", "-" or "."; none when `rest` starts otherwise.
utils::Status takeScheme(std::string_view& rest, URL& u) {
  // Any character that cannot belong to a scheme ends the search with `rest` untouched, so "/a:b"
  // has no scheme, and neither has a text without a colon.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return utils::Fail("missing protocol scheme");
      u.Scheme = utils::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  return {};
}

// The query after the first "?", taken off `rest`; a "?" that ends the
// address gives an empty one.
void takeQuery(std::string_view& rest, URL& u) {
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    // HasQuery is set while RawQuery stays empty, which keeps "/p?" distinct from "/p" for
    // resolveReference.
    u.HasQuery = true;
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.HasQuery = true;
    // Only the first "?" separates: "/a?b?c" has the query "b?c".
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
}

// The authority after "//", "userinfo@host:port", taken off `rest`, which
// keeps the path.
utils::Status takeAuthority(std::string_view& rest, URL& u) {
  // The caller must have checked that `rest` starts with "//".
  std::string_view authority = rest.substr(2);
  rest = {};
  // The query must be gone by now: in "//h?x=/y" the first slash would otherwise be the one inside
  // the query.
  if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
    rest = authority.substr(slash);
    authority = authority.substr(0, slash);
  }
  // The last "@" separates, so "u:p@ss@h" gives user info "u:p@ss" and host "h".
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return parseHostPort(authority, u);
  std::string_view userinfo = authority.substr(0, at);
  if (auto st = parseHostPort(authority.substr(at + 1), u); !st) return st;
  if (!validUserInfo(userinfo)) return utils::Fail("net/url: invalid userinfo");
  if (auto err = checkEscapes(userinfo, Part::UserPassword)) return std::unexpected(*err);
  u.UserInfo = std::string(userinfo);
  // Tells an empty user info ("//@h") from none at all.
  u.HasUserInfo = true;
  return {};
}

}  // namespace

std::string withoutQuery(std::string_view raw) {
  // With neither mark present `cut` is npos and substr keeps the whole text.
  std::size_t cut = raw.find_first_of("?#");
  return std::string(raw.substr(0, cut));
}

utils::Result<URL> parseURL(std::string_view raw) {
  auto fail = [&](utils::Error reason) -> utils::Result<URL> {
    // The address is quoted without query or fragment, so values carried there stay out of the
    // message.
    return utils::Wrap("parse " + utils::Quote(withoutQuery(raw)), std::move(reason));
  };
  std::string_view rest = raw;
  std::string_view fragment;
  // Cut first because a fragment may itself hold "?", ":" or "/", which the later steps would take
  // for separators. It is only checked, not stored.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  for (unsigned char c : rest)
    if (c < 0x20 || c == 0x7f) return fail(utils::Error("net/url: invalid control character in URL"));

  URL u;
  if (auto st = takeScheme(rest, u); !st) return fail(st.error());
  takeQuery(rest, u);
  if (!utils::StartsWith(rest, "/")) {
    if (!u.Scheme.empty()) {
      // A scheme without a slash after it, as in "mailto:x", ends the parse here: Host and Path
      // stay empty and the remainder is not checked for escapes.
      u.Opaque = std::string(rest);
      return u;
    }
    // "cache_object:foo/bar" is a malformed scheme, not a path.
    std::string_view segment = rest.substr(0, rest.find('/'));
    // Only the part before the first slash counts, so "a/b:c" is accepted as a path.
    if (segment.find(':') != std::string_view::npos)
      return fail(utils::Error("first path segment in URL cannot contain colon"));
  }
  if ((!u.Scheme.empty() || !utils::StartsWith(rest, "///")) && utils::StartsWith(rest, "//")) {
    if (auto st = takeAuthority(rest, u); !st) return fail(st.error());
  }
  if (auto err = checkEscapes(rest, Part::Path)) return fail(*err);
  // Stored with its escapes; decoding here would lose the difference between "%2F" and "/".
  u.Path = std::string(rest);
  if (auto err = checkEscapes(fragment, Part::Fragment)) return fail(*err);
  return u;
}

namespace {

// The five parts of a reference (RFC 3986, appendix B); a part that is absent
// is nullopt, which differs from present but empty ("?" alone).
struct Reference {
  // The parts are views into the reference text, which must outlive them.
  std::optional<std::string_view> scheme, authority, query;
  std::string_view path;
};

Reference splitReference(std::string_view ref) {
  Reference r;
  ref = ref.substr(0, ref.find('#'));
  // The colon must come before any "/" or "?" and not at the start, so "a/b:c" and "//h:80" have
  // no scheme.
  if (std::size_t colon = ref.find_first_of(":/?"); colon != std::string_view::npos && colon > 0 && ref[colon] == ':') {
    r.scheme = ref.substr(0, colon);
    ref.remove_prefix(colon + 1);
  }
  if (utils::StartsWith(ref, "//")) {
    ref.remove_prefix(2);
    std::size_t end = ref.find_first_of("/?");
    r.authority = ref.substr(0, end);
    ref.remove_prefix(end == std::string_view::npos ? ref.size() : end);
  }
  std::size_t q = ref.find('?');
  r.path = ref.substr(0, q);
  if (q != std::string_view::npos) r.query = ref.substr(q + 1);
  return r;
}

// RFC 3986, section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  // Each turn shortens `in`, so the loop ends. For "/a/b/../c", "/a" and "/b" are moved to `out`,
  // "/../c" becomes "/c" and drops "/b", and the result is "/a/c".
  std::string out;
  while (!in.empty()) {
    if (utils::StartsWith(in, "../")) {
      in.remove_prefix(3);
    } else if (utils::StartsWith(in, "./")) {
      in.remove_prefix(2);
    } else if (utils::StartsWith(in, "/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (utils::StartsWith(in, "/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      std::size_t last = out.rfind('/');
      // With nothing left to drop, ".." has no effect: "/../x" gives "/x".
      out.resize(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A segment moves together with its leading slash, so the search for the next one starts
      // after it.
      std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out.append(in.substr(0, next));
      in.remove_prefix(next == std::string_view::npos ? in.size() : next);
    }
  }
  return out;
}

// Uses Host with its brackets and the port only if written, so the text parses back into the same
// parts. User info is carried along too.
std::string authorityOf(const URL& u) {
  std::string a;
  if (u.HasUserInfo) a += u.UserInfo + "@";
  a += u.Host;
  if (!u.Port.empty()) a += ":" + u.Port;
  return a;
}

}  // namespace

utils::Result<URL> resolveReference(const URL& base, std::string_view ref) {
  const Reference r = splitReference(ref);
  std::string scheme, authority, path;
  std::optional<std::string_view> query;
  // A reference with its own scheme takes nothing from the base, not even the host when it names
  // none.
  if (r.scheme) {
    scheme = utils::ToLower(*r.scheme);
    if (r.authority) authority = std::string("//").append(*r.authority);
    path = removeDotSegments(r.path);
    query = r.query;
  } else {
    scheme = base.Scheme;
    if (r.authority) {
      authority = std::string("//").append(*r.authority);
      path = removeDotSegments(r.path);
      query = r.query;
    } else {
      authority = std::string("//").append(authorityOf(base));
      if (r.path.empty()) {
        path = base.Path;
        if (r.query) {
          query = r.query;
        } else if (base.HasQuery) {
          query = base.RawQuery;
        }
      } else if (r.path[0] == '/') {
        path = removeDotSegments(r.path);
        query = r.query;
      } else {
        // Merged with the base path up to its last "/" (RFC 3986, 5.2.3).
        std::string merged = base.Path.empty() ? "/" : base.Path.substr(0, base.Path.rfind('/') + 1);
        // Base path "/v1/chat" with "../x" merges to "/v1/../x", which comes out as "/x".
        merged.append(r.path);
        path = removeDotSegments(merged);
        query = r.query;
      }
    }
  }
  std::string resolved = scheme;
  resolved.append(":").append(authority).append(path);
  // A present but empty query still writes its "?", so HasQuery survives the new parse.
  if (query) resolved.append("?").append(*query);
  return parseURL(resolved);
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  // Turns "[::1]" into "::1", the form inet_pton reads.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return utils::ToLower(h);
}

// Empty when no port is written and the scheme is neither http nor https.
std::string URL::EffectivePort() const {
  if (!Port.empty()) return Port;
  if (Scheme == "https") return "443";
  if (Scheme == "http") return "80";
  return {};
}

std::string URL::Origin() const { return Scheme + "://" + Hostname() + ":" + EffectivePort(); }

// Includes the user info in full, unlike Redacted. An empty path becomes "/", and a "?" with
// nothing after it is dropped.
std::string URL::WireForm() const {
  std::string out = Scheme + "://";
  if (HasUserInfo) out += UserInfo + "@";
  out += Host;
  if (!Port.empty()) {
    out += ':';
    out += Port;
  }
  out += Path.empty() ? std::string("/") : wireEscape(Path, false);
  if (HasQuery && !RawQuery.empty()) {
    out += '?';
    out += wireEscape(RawQuery, true);
  }
  return out;
}

std::string URL::Redacted() const {
  if (!Opaque.empty()) return Scheme + ":" + Opaque;
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Scheme.empty() || !Host.empty() || HasUserInfo) {
    out += "//";
    if (HasUserInfo) {
      std::size_t colon = UserInfo.find(':');
      // "u:p" prints as "u:***". The query is left out of the result altogether.
      out += colon == std::string::npos ? UserInfo : UserInfo.substr(0, colon) + ":***";
      out += "@";
    }
    out += Host;
    if (!Port.empty()) out += ":" + Port;
  }
  if (!Path.empty() && Path[0] != '/' && !Host.empty()) out += "/";
  out += Path;
  return out;
}

ProxyEnvironment ProxyEnvironment::FromEnvironment() {
  ProxyEnvironment env;
  env.HTTPProxy = firstEnv("HTTP_PROXY", "http_proxy");
  env.HTTPSProxy = firstEnv("HTTPS_PROXY", "https_proxy");
  env.NoProxy = firstEnv("NO_PROXY", "no_proxy");
  const char* method = std::getenv("REQUEST_METHOD");
  // A CGI server sets REQUEST_METHOD and hands a request's "Proxy" header on as HTTP_PROXY, so the
  // variable may then hold request data; proxyForURL ignores it in that case.
  env.CGI = method != nullptr && *method != '\0';
  return env;
}

// Looks at the written host only: "localhost" or a literal loopback address, without resolving
// names.
bool isLoopbackHost(const URL& url) {
  const std::string host = url.Hostname();
  if (host == "localhost") return true;
  std::optional<IP> ip = parseIP(host);
  return ip && isLoopback(*ip);
}

std::string proxyForURL(const ProxyEnvironment& env, const URL& target) {
  std::string proxy;
  if (target.Scheme == "https") {
    // An https target uses HTTPSProxy alone, with no fallback to HTTPProxy. An empty result means
    // a direct connection.
    proxy = proxyAddress(env.HTTPSProxy);
  } else if (target.Scheme == "http" && !env.CGI) {
    proxy = proxyAddress(env.HTTPProxy);
  }
  if (proxy.empty()) return {};
  // Loopback targets go direct whatever NO_PROXY says.
  if (isLoopbackHost(target)) return {};
  std::string host = target.Hostname();
  std::optional<IP> ip = parseIP(host);
  // The effective port lets an entry "example.com:443" match an https address that writes no port.
  if (exempt(env.NoProxy, host, target.EffectivePort(), ip)) return {};
  return proxy;
}

}  // namespace kelvora::transport
