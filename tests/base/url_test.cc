/*
 * Tests the URL parser for absolute URLs and relative references, and the path-segment escaper and
 * unescaper. Parsing lowercases the scheme but keeps the host's case, percent-decodes host and
 * path while keeping the raw query, and records presence flags for port, userinfo, query and
 * fragment apart from their values, so an empty port or query differs from none. Malformed
 * authorities, bad escapes, control bytes and raw non-ASCII are refused.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlParse, SplitsAbsoluteUrls) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    bool hasPort;
    const char* port;
    const char* path;
    bool hasUserinfo;
    bool hasQuery;
    const char* rawQuery;
    bool hasFragment;
  };
  // In the IPv6 rows the brackets are stripped from the host and the zone separator arrives
  // escaped as '%25', decoding to '%'; a bare ':' after the host still sets hasPort with an empty
  // port, and a raw space in the path is accepted as it stands.
  const Case cases[] = {
      {"wss://gw.example/v1/x", "wss", "gw.example", false, "", "/v1/x", false, false, "", false},
      {"WSS://GW.example:443/a%20b", "wss", "GW.example", true, "443", "/a b", false, false, "",
       false},
      {"wss://gw.example:/p", "wss", "gw.example", true, "", "/p", false, false, "", false},
      {"wss://[::1]:8443", "wss", "::1", true, "8443", "", false, false, "", false},
      {"wss://[fe80::1%25eth0]/", "wss", "fe80::1%eth0", false, "", "/", false, false, "", false},
      {"wss://u:p@h/", "wss", "h", false, "", "/", true, false, "", false},
      {"wss://@h/", "wss", "h", false, "", "/", true, false, "", false},
      {"wss://h/p?", "wss", "h", false, "", "/p", false, true, "", false},
      {"wss://h/p?a=%41#f", "wss", "h", false, "", "/p", false, true, "a=%41", true},
      {"wss://h%2Eexample/", "wss", "h.example", false, "", "/", false, false, "", false},
      {"wss:///p", "wss", "", false, "", "/p", false, false, "", false},
      {"mailto:a@b", "mailto", "", false, "", "a@b", false, false, "", false},
      {"wss://h/a b/%2F", "wss", "h", false, "", "/a b//", false, false, "", false},
  };
  for (const auto& c : cases) {
    auto u = base::url::parse(c.text);
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->hasPort, c.hasPort) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->hasUserinfo, c.hasUserinfo) << c.text;
    EXPECT_EQ(u->hasQuery, c.hasQuery) << c.text;
    EXPECT_EQ(u->rawQuery, c.rawQuery) << c.text;
    EXPECT_EQ(u->hasFragment, c.hasFragment) << c.text;
  }
}

TEST(UrlParse, RefusesMalformedAuthoritiesEscapesAndControls) {
  // Refusals include a scheme starting with a digit, a zone with an unescaped or empty '%25' part,
  // a bracketed IPv4 or future-format literal, two '@' signs, a quote in the userinfo and a raw
  // UTF-8 byte in the host.
  const char* cases[] = {
      "",
      "gw.example/path",
      "://h/",
      "1ws://h/",
      "w s://h/",
      "wss://h:44a/",
      "wss://h:443:1/",
      "wss://[::1/",
      "wss://[::1]x/",
      "wss://[10.0.0.1]/",
      "wss://[v1.x]/",
      "wss://[fe80::1%eth0]/",
      "wss://[fe80::1%25]/",
      "wss://h o/",
      "wss://h%zz/",
      "wss://h/%",
      "wss://h/%4",
      "wss://h/%g1",
      "wss://h/?%",
      "wss://h/#%x1",
      "wss://h/\x01",
      "wss://h/\x7f",
      "wss://h/a\nb",
      "wss://a@b@c/",
      "wss://u\"@h/",
      "wss://h\xc3\xa4/",
  };
  for (const char* c : cases) EXPECT_FALSE(base::url::parse(c).ok()) << c;
}

TEST(UrlParse, RelativeReferences) {
  struct Case {
    const char* text;
    bool ok;
    bool hasAuthority;
    const char* rawPath;
    const char* path;
    bool hasQuery;
  };
  // rawPath keeps escapes while path decodes them, so '/a%2Fb' shows both forms; text before the
  // first ':' that forms a valid scheme is taken as one, while ':x' has an empty scheme and is
  // refused.
  const Case cases[] = {
      {"/", true, false, "/", "/", false},
      {"/a%2Fb?x=1", true, false, "/a%2Fb", "/a/b", true},
      {"/a?", true, false, "/a", "/a", true},
      {"a/b", true, false, "a/b", "a/b", false},
      {"//h/p", true, true, "/p", "/p", false},
      {"", true, false, "", "", false},
      {"a:b/c", true, false, "b/c", "b/c", false},  // a scheme, not a relative path
      {"/%zz", false, false, "", "", false},
      {"/a\tb", false, false, "", "", false},
      {":x", false, false, "", "", false},
  };
  for (const auto& c : cases) {
    auto u = base::url::parseReference(c.text);
    ASSERT_EQ(u.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(u->hasAuthority, c.hasAuthority) << c.text;
    EXPECT_EQ(u->rawPath, c.rawPath) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->hasQuery, c.hasQuery) << c.text;
  }
}

TEST(UrlEscape, PathSegmentKeepsOnlyItsSafeSet) {
  // Unreserved characters and the sub-delimiters $ & + : = @ pass unchanged.
  EXPECT_EQ(base::url::escapePathSegment("aZ09-_.~$&+:=@"), "aZ09-_.~$&+:=@");
  // Everything else, including '/', '?', '#', '%' and ! ' ( ) * , ;, becomes uppercase %XX.
  EXPECT_EQ(base::url::escapePathSegment("a b/c?d#e%f!'()*,;"),
            "a%20b%2Fc%3Fd%23e%25f%21%27%28%29%2A%2C%3B");
  EXPECT_EQ(base::url::escapePathSegment("\xc3\xa4"), "%C3%A4");
  // Unescaping accepts lowercase hex and leaves '+' as '+' rather than turning it into a space.
  auto back = base::url::unescape("%C3%a4%20+");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "\xc3\xa4 +");
}

}  // namespace
