/*
 * Checks how addresses are parsed, shown, compared and resolved, and how a proxy is chosen for
 * them. Most tests walk a table: an address goes through parseURL, success or failure is asserted
 * first, and then the parts or the exact error text are compared. Proxy choice is tested with
 * settings written straight into the table, so the process environment plays no part there. One
 * separate test sets real variables and reads them through ProxyEnvironment::FromEnvironment.
 */
#include "transport/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/test_support.h"

namespace kelvora::transport {
namespace {

TEST(URLTest, RefusesWhatTheParserRefuses) {
  struct Case {
    std::string in;
    std::string err;
  };
  // The quoted address has control characters and quotes escaped, and its query and fragment cut
  // off. A bad escape is shown with at most three characters, so "%4" at the end stays "%4". In a
  // host even a well-formed %41 is refused. "1a:" is no scheme, as a scheme starts with a letter,
  // so "1a:b/c" is read as a path whose first segment holds a colon.
  const Case cases[] = {
      {"http://127.0.0.1/%zz", R"(parse "http://127.0.0.1/%zz": invalid URL escape "%zz")"},
      {"http://h/a%4", R"(parse "http://h/a%4": invalid URL escape "%4")"},
      {"http://h/a%", R"(parse "http://h/a%": invalid URL escape "%")"},
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"http://h/p#%zz", R"(parse "http://h/p": invalid URL escape "%zz")"},
      {"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
      {"http://h/a\nb", R"(parse "http://h/a\nb": net/url: invalid control character in URL)"},
      {"http://h:abc/", R"(parse "http://h:abc/": invalid port ":abc" after host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://us\"er@h/", R"(parse "http://us\"er@h/": net/url: invalid userinfo)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      // The query is never shown: it may hold a secret.
      {"https://h/%zz?key=secret", R"(parse "https://h/%zz": invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseURL(c.in);
    // Fatal, because error() may only be read when there is no value.
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Text(), c.err);
  }
}

TEST(URLTest, ParsesAndPutsOnTheWire) {
  struct Case {
    std::string in;
    // Hostname is lower-cased and loses its brackets, and the port falls back to the scheme's. The
    // wire form keeps the host as written, turns an empty path into "/" and drops the fragment.
    // The redacted form is for messages: no query, and *** for a password.
    std::string host, port, wire, redacted;
  };
  // A bad escape is fatal in a path but passes in a query: "r=%zz" goes out unchanged, while the
  // blank in "q=1 2" becomes %20.
  const Case cases[] = {
      {"https://api.groq.com/openai/v1/chat/completions", "api.groq.com", "443",
       "https://api.groq.com/openai/v1/chat/completions", "https://api.groq.com/openai/v1/chat/completions"},
      {"HTTP://Example.COM:8080", "example.com", "8080", "http://Example.COM:8080/", "http://Example.COM:8080"},
      {"http://[::1]:9/x?key=abc", "::1", "9", "http://[::1]:9/x?key=abc", "http://[::1]:9/x"},
      {"http://u:pw@h/p", "h", "80", "http://u:pw@h/p", "http://u:***@h/p"},
      // Escapes already present stay; what may not appear literally is escaped.
      {"http://h/a b/%41\xc3\xa9?q=1 2&r=%zz#frag", "h", "80", "http://h/a%20b/%41%C3%A9?q=1%202&r=%zz", "http://h/a b/%41\xc3\xa9"},
      {"http://h/v1beta/models/gemini-pro:generateContent", "h", "80", "http://h/v1beta/models/gemini-pro:generateContent",
       "http://h/v1beta/models/gemini-pro:generateContent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseURL(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->Hostname(), c.host);
    EXPECT_EQ(u->EffectivePort(), c.port);
    EXPECT_EQ(u->WireForm(), c.wire);
    EXPECT_EQ(u->Redacted(), c.redacted);
  }
  // What parses but cannot be sent: the transport refuses it later.
  for (const char* in : {"", "ftp://h/x", "http:opaque", "/relative/path"}) {
    SCOPED_TRACE(in);
    EXPECT_TRUE(parseURL(in).has_value());
  }
}

TEST(URLTest, OriginComparesSchemeHostAndPort) {
  // value() throws if an address does not parse, so a mistyped literal fails the test and is not
  // compared.
  auto origin = [](const char* s) { return parseURL(s).value().Origin(); };
  // Neither the case of the host nor a default port that is written out makes another origin.
  EXPECT_EQ(origin("https://API.example.com/a"), origin("https://api.example.com:443/b"));
  EXPECT_NE(origin("https://api.example.com/a"), origin("http://api.example.com/a"));
  EXPECT_NE(origin("https://api.example.com/a"), origin("https://api.example.com:8443/a"));
  // Hosts are compared by name without any lookup, so two names for the same machine are two
  // origins.
  EXPECT_NE(origin("http://127.0.0.1:80/a"), origin("http://localhost:80/a"));
}

TEST(URLTest, ProxyChoice) {
  struct Case {
    const char* name;
    // The values stand in the order HTTP_PROXY, HTTPS_PROXY, NO_PROXY, CGI.
    ProxyEnvironment env;
    std::string url;
    // Empty means that the request goes direct.
    std::string proxy;
  };
  const std::string p = "http://proxy.example:3128";
  const Case cases[] = {
      {"https uses HTTPS_PROXY", {"", p, "", false}, "https://api.example.com/x", p},
      {"https ignores HTTP_PROXY", {p, "", "", false}, "https://api.example.com/x", ""},
      {"http uses HTTP_PROXY", {p, "", "", false}, "http://api.example.com/x", p},
      {"scheme-less value means http", {"proxy.example:3128", "", "", false}, "http://api.example.com/", p},
      {"address value means http", {"10.0.0.1:3128", "", "", false}, "http://api.example.com/", "http://10.0.0.1:3128"},
      {"socks proxy kept", {"", "socks5://127.0.0.1:1080", "", false}, "https://api.example.com/", "socks5://127.0.0.1:1080"},
      {"unparsable value ignored", {"http://proxy/%zz", "", "", false}, "http://api.example.com/", ""},
      {"localhost direct", {p, p, "", false}, "https://localhost:8443/", ""},
      {"LOCALHOST direct", {p, p, "", false}, "https://LOCALHOST/", ""},
      {"loopback v4 direct", {p, p, "", false}, "http://127.0.0.5:80/", ""},
      {"loopback v6 direct", {p, p, "", false}, "http://[::1]:80/", ""},
      {"other address proxied", {p, p, "", false}, "http://192.168.1.1/", p},
      {"NO_PROXY star", {p, p, "*", false}, "https://api.example.com/", ""},
      {"NO_PROXY domain covers itself", {p, p, "example.com", false}, "https://example.com/", ""},
      {"NO_PROXY domain covers subdomains", {p, p, "example.com", false}, "https://api.example.com/", ""},
      {"NO_PROXY domain is not a suffix match", {p, p, "example.com", false}, "https://notexample.com/", p},
      {"NO_PROXY leading dot: subdomains only", {p, p, ".example.com", false}, "https://example.com/", p},
      {"NO_PROXY leading dot covers subdomain", {p, p, ".example.com", false}, "https://a.example.com/", ""},
      {"NO_PROXY star dot like leading dot", {p, p, "*.example.com", false}, "https://example.com/", p},
      {"NO_PROXY blanks and case", {p, p, " other.org , Example.COM ", false}, "https://api.example.com/", ""},
      {"NO_PROXY port must match", {p, p, "example.com:8443", false}, "https://example.com/", p},
      {"NO_PROXY port matches", {p, p, "example.com:8443", false}, "https://example.com:8443/", ""},
      {"NO_PROXY address", {p, p, "192.168.1.1", false}, "http://192.168.1.1/", ""},
      {"NO_PROXY address with port", {p, p, "192.168.1.1:8080", false}, "http://192.168.1.1/", p},
      {"NO_PROXY range", {p, p, "10.0.0.0/8", false}, "http://10.20.30.40/", ""},
      {"NO_PROXY range excludes", {p, p, "10.0.0.0/8", false}, "http://11.0.0.1/", p},
      {"NO_PROXY v6 range", {p, p, "fd00::/8", false}, "http://[fd12::1]/", ""},
      {"CGI ignores HTTP_PROXY", {p, p, "", true}, "http://api.example.com/", ""},
      {"CGI keeps HTTPS_PROXY", {p, p, "", true}, "https://api.example.com/", p},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = parseURL(c.url);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(proxyForURL(c.env, *u), c.proxy);
  }
}

TEST(URLTest, ProxyEnvironmentPrefersUpperCaseAndIgnoresAllProxy) {
  using testing::ScopedEnv;
  // The two spellings hold different values, so the result shows which of them was read.
  ScopedEnv a("HTTP_PROXY", "http://upper:1"), b("http_proxy", "http://lower:1");
  ScopedEnv c("HTTPS_PROXY", ""), d("https_proxy", "http://lower:2");  // empty counts as unset
  ScopedEnv e("NO_PROXY", std::nullopt), f("no_proxy", "internal.example");
  // ALL_PROXY has a value that must turn up in none of the fields. REQUEST_METHOD is unset so that
  // CGI stays false wherever the tests are run.
  ScopedEnv g("ALL_PROXY", "http://all:3"), h("REQUEST_METHOD", std::nullopt);
  ProxyEnvironment env = ProxyEnvironment::FromEnvironment();
  EXPECT_EQ(env.HTTPProxy, "http://upper:1");
  EXPECT_EQ(env.HTTPSProxy, "http://lower:2");
  EXPECT_EQ(env.NoProxy, "internal.example");
  EXPECT_FALSE(env.CGI);
}

}  // namespace
}  // namespace kelvora::transport

namespace kelvora::transport {
namespace {

// The examples of RFC 3986, section 5.4, against its base address, and the
// forms a redirect's Location takes.
TEST(URLTest, ReferencesResolveAsRFC3986Says) {
  // The last segment, "d;p", is what a relative path replaces, so references are joined to /b/c/:
  // "../g" gives /b/c/../g and then /b/g.
  auto base = parseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  // Surplus ".." steps stop at the root. A reference that is empty or only a fragment keeps the
  // base's query, "?y" replaces just the query, and any path drops it. Fragments are missing from
  // the results, since they are never sent. In "g;x=1/../y" the ".." removes the segment "g;x=1"
  // with its parameter.
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      // The abnormal examples of section 5.4.2.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"http://a/b/c/../g", "http://a/b/g"},
      {"HTTPS://Other:8443/x?k=1", "https://Other:8443/x?k=1"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    auto resolved = resolveReference(*base, ref);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().Text();
    // Compared as written, without the wire form's escaping.
    std::string text = resolved->Scheme + ":";
    // "g:h" has no host, so its text is just the scheme and the opaque part. The port appears only
    // when it was written out.
    if (!resolved->Host.empty()) text += "//" + resolved->Host + (resolved->Port.empty() ? "" : ":" + resolved->Port);
    text += resolved->Opaque + (resolved->Host.empty() || !resolved->Path.empty() ? resolved->Path : "/");
    if (resolved->HasQuery) text += "?" + resolved->RawQuery;
    EXPECT_EQ(text, want);
  }
  // A base without a path, and a reference that does not parse once resolved.
  auto bare = parseURL("https://h:8443");
  ASSERT_TRUE(bare.has_value());
  // The base has no last segment to replace, so the slash between host and path has to be added.
  EXPECT_EQ(resolveReference(*bare, "next")->WireForm(), "https://h:8443/next");
  auto bad = resolveReference(*bare, "/a/%zz");
  ASSERT_FALSE(bad.has_value());
  // The message quotes the address after resolving, not the bare reference that was passed in.
  EXPECT_EQ(bad.error().Text(), R"(parse "https://h:8443/a/%zz": invalid URL escape "%zz")");
}

}  // namespace
}  // namespace kelvora::transport
