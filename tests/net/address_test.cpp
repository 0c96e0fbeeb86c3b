#include "net/address.h"

#include <gtest/gtest.h>

#include <string>

namespace tb {
namespace {

// The address, or the error text prefixed with "error: ".
std::string Parsed(const std::string& url) {
  Result<Address> a = ParseRequestUrl(url);
  if (!a) return "error: " + a.error().text();
  return a->url + " scheme=" + a->scheme + " host=" + a->host + " port=" + a->port +
         " shown=" + a->shown;
}

TEST(Address, ParseRequestUrl) {
  const struct {
    std::string url;
    std::string want;  // exact, or a prefix when it ends in "..."
  } cases[] = {
      {"https://u:p@h/x#f",
       "https://u:p@h/x#f scheme=https host=h port=443 shown=https://u:p@h/x#f"},
      // The scheme in lower case, the default port filled in, a path added;
      // the address as given is what error texts show.
      {"HTTP://Example.COM",
       "http://Example.COM/ scheme=http host=Example.COM port=80 shown=HTTP://Example.COM"},
      {"http://[::1]:8080/a?b",
       "http://[::1]:8080/a?b scheme=http host=::1 port=8080 shown=http://[::1]:8080/a?b"},
      // Unsupported schemes, and addresses without one, before any parsing.
      {"", R"(error: Get "": unsupported protocol scheme "")"},
      {"example.com/x", R"(error: Get "example.com/x": unsupported protocol scheme "")"},
      {"1http://h/", R"(error: Get "1http://h/": unsupported protocol scheme "")"},
      {"ht_tp://h/", R"(error: Get "ht_tp://h/": unsupported protocol scheme "")"},
      {"FTP://u:pw@h/", R"(error: Get "FTP://h/": unsupported protocol scheme "ftp")"},
      {"file:///etc/passwd",
       R"(error: Get "file:///etc/passwd": unsupported protocol scheme "file")"},
      {"mailto:someone@h",
       R"(error: Get "mailto:someone@h": unsupported protocol scheme "mailto")"},
      // Texts that cannot be parsed, the user information hidden here too.
      {":nothing", R"(error: parse ":nothing": missing protocol scheme)"},
      {"http://a b/", R"(error: parse "http://a b/": malformed input to a URL function)"},
      {"http://h:99999/", R"(error: parse "http://h:99999/": port number ...)"},
      {"https://bob:pw@[::1/", R"(error: parse "https://[::1/": ...)"},
      // Nor does a query string show in them.
      {"ftp://h/x?token=s3cret",
       "error: Get \"ftp://h/x?\u2026\": unsupported protocol scheme \"ftp\""},
      {":x?token=s3cret", "error: parse \":x?\u2026\": missing protocol scheme"},
      {"http://a b/?token=s3cret",
       "error: parse \"http://a b/?\u2026\": malformed input to a URL function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string got = Parsed(c.url);
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(Address, ShownHidesTheUserInformationTheQueryAndTheFragment) {
  const struct {
    std::string url, shown;
  } cases[] = {
      {"http://bob:hunter2@h/x", "http://h/x"},
      {"http://bob:@h/", "http://h/"},
      {"http://:pw@h/", "http://h/"},
      {"http://bob:p@ss@h:81/", "http://h:81/"},    // the last "@" ends it
      {"http://bob:p:q@h?x@y", "http://h?\u2026"},  // up to the query
      {"https://token@h/a@b", "https://h/a@b"},     // a user name alone, and "@" in the path
      {"http://h:80/a:b@c", "http://h:80/a:b@c"},
      {"http://h/#a:b@c", "http://h/#\u2026"},
      {"http://bob:pw@[::1/", "http://[::1/"},  // unparsable, still hidden
      {"https://cdn/f.json?token=s3cret&e=1", "https://cdn/f.json?\u2026"},
      {"https://u:pw@cdn/f?sig=x#frag?y", "https://cdn/f?\u2026#\u2026"},
      {"https://cdn/f?", "https://cdn/f?\u2026"},
      {"cdn/f?token=x", "cdn/f?\u2026"},  // no scheme: still hidden
      {"https://\xe6\x97\xa5\xe6\x9c\xac.example/\xe5\x90\x8d",
       "https://\xe6\x97\xa5\xe6\x9c\xac.example/\xe5\x90\x8d"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Shown(c.url), c.shown) << c.url;
}

// The Referer after each redirect, and where the redirect leads.
TEST(Address, RedirectsAndTheirReferer) {
  const struct {
    std::string from, location;
    std::string target;   // the target in full, or the error text
    std::string referer;  // "-" when the target is refused
  } cases[] = {
      {"https://u:p@h/x#f", "/y", "https://u:p@h/y", "https://h/x"},
      {"https://h/x?q=1", "https://other/", "https://other/", "https://h/x?q=1"},
      {"http://h/a/b", "c?d", "http://h/a/c?d", "http://h/a/b"},
      {"http://h/a", "//other:81/z", "http://other:81/z", "http://h/a"},
      {"http://h/a", "https://h/b", "https://h/b", "http://h/a"},
      // From https to http, no Referer at all.
      {"https://h/x", "http://h/y", "http://h/y", ""},
      {"https://u:p@h/x", "http://other/", "http://other/", ""},
      // Targets that are not http or https are refused, named in full.
      {"http://h/a", "ftp://h/x", R"(error: Get "ftp://h/x": unsupported protocol scheme "ftp")",
       "-"},
      {"http://h/a", "gopher://x/",
       R"(error: Get "gopher://x/": unsupported protocol scheme "gopher")", "-"},
      // A Location that cannot be parsed names the address that sent it.
      {"http://u:pw@h/a", "http://a b/",
       R"(error: Get "http://h/a": failed to parse Location header "http://a b/": malformed input to a URL function)",
       "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.location);
    Result<Address> from = ParseRequestUrl(c.from);
    ASSERT_TRUE(from.has_value()) << from.error().text();
    Result<RedirectTarget> target = ResolveLocation(*from, c.location);
    if (!target) {
      EXPECT_EQ("error: " + target.error().text(), c.target);
      EXPECT_EQ(c.referer, "-");
      continue;
    }
    if (!target->address) {
      EXPECT_EQ("error: " + target->address.error().text(), c.target);
      EXPECT_EQ(c.referer, "-");
      continue;
    }
    EXPECT_EQ(target->url, c.target);
    EXPECT_EQ(target->address->url, c.target);
    EXPECT_EQ(target->address->shown, c.target);
    EXPECT_EQ(RefererFor(*from, *target->address), c.referer);
  }
}

// What a server sends is cut at 4 KiB before an error text shows it, never
// inside a UTF-8 character; a text at the bound is shown whole.
TEST(Address, ServerTextsInErrorsAreCut) {
  const std::string at_bound(kMaxServerTextBytes, 'a');
  EXPECT_EQ(CutServerText(at_bound), at_bound);
  EXPECT_EQ(CutServerText(at_bound + "bc"), at_bound + "... (2 bytes cut)");
  // "é" (two bytes) across the bound is left out whole.
  const std::string split = std::string(kMaxServerTextBytes - 1, 'a') + "\xC3\xA9";
  EXPECT_EQ(CutServerText(split), std::string(kMaxServerTextBytes - 1, 'a') + "... (2 bytes cut)");

  Result<Address> from = ParseRequestUrl("http://h/a");
  ASSERT_TRUE(from.has_value());
  const std::string location = "http://a b/" + std::string(100000, 'x');
  Result<RedirectTarget> target = ResolveLocation(*from, location);
  ASSERT_FALSE(target.has_value());
  EXPECT_EQ(target.error().text(),
            R"(Get "http://h/a": failed to parse Location header ")" +
                location.substr(0, kMaxServerTextBytes) +
                "... (95915 bytes cut)\": malformed input to a URL function");
  const std::string far = "http://h/" + std::string(100000, 'y');
  EXPECT_EQ(GetError(far, "404 Not Found").text(), "Get \"" + far.substr(0, kMaxServerTextBytes) +
                                                       "... (95913 bytes cut)\": 404 Not Found");
}

TEST(Address, LowerCauseKeepsAcronyms) {
  EXPECT_EQ(LowerCause("Could not resolve host\n"), "could not resolve host");
  EXPECT_EQ(LowerCause("SSL certificate problem "), "SSL certificate problem");
  EXPECT_EQ(LowerCause("X"), "X");
  EXPECT_EQ(LowerCause(""), "");
}

}  // namespace
}  // namespace tb
