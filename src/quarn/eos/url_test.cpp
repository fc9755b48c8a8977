/*
 * Pins down the parser with two tables: references with their expected parts and printed form, and
 * references that must fail with the exact message. A change to the order in which ParseURL cuts a
 * reference, or to what it escapes, should show up here.
 */
#include "quarn/eos/url.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"

namespace quarn::eos {
namespace {

TEST(ParseURL, Parts) {
  struct Case {
    std::string raw;
    std::string scheme, host, path, query, opaque;
    // Differs from raw where printing normalises: the scheme turns to lower case, and a space in a
    // path becomes "%20".
    std::string again;  // String()
  };
  const Case cases[] = {
      {"tovikfs:///uploads/5/download?api_key=k", "tovikfs", "", "/uploads/5/download", "api_key=k", "",
       "tovikfs:///uploads/5/download?api_key=k"},
      {"HTTPS://Example.com:8443/a%20b?x=1", "https", "Example.com:8443", "/a b", "x=1", "",
       "https://Example.com:8443/a%20b?x=1"},
      {"/dev/null", "", "", "/dev/null", "", "", "/dev/null"},
      {"games/a b.zip", "", "", "games/a b.zip", "", "", "games/a%20b.zip"},
      {"./x:y", "", "", "./x:y", "", "", "./x:y"},
      {"c:\\games\\a.zip", "c", "", "", "", "\\games\\a.zip", "c:\\games\\a.zip"},
      {"a:b/c", "a", "", "", "", "b/c", "a:b/c"},
      {"//host/p", "", "host", "/p", "", "", "//host/p"},
      {"///p", "", "", "///p", "", "", "///p"},
      {"http://user:pw@[::1]:80/", "http", "[::1]:80", "/", "", "", "http://user:pw@[::1]:80/"},
      {"*", "", "", "*", "", "", "*"},
  };
  // The raw text follows each check because a bare mismatch would not tell which row failed.
  for (const Case& c : cases) {
    URL u = ParseURL(c.raw);
    EXPECT_EQ(u.Scheme, c.scheme) << c.raw;
    EXPECT_EQ(u.Host, c.host) << c.raw;
    EXPECT_EQ(u.Path, c.path) << c.raw;
    EXPECT_EQ(u.RawQuery, c.query) << c.raw;
    EXPECT_EQ(u.Opaque, c.opaque) << c.raw;
    EXPECT_EQ(u.String(), c.again) << c.raw;
  }
  EXPECT_EQ(ParseURL("tovikfs://host/x?api_key=secret").StringWithoutQuery(), "tovikfs://host/x");
  // All three cuts at once: path "a", query "b", and a fragment that is decoded, unlike the query.
  EXPECT_EQ(ParseURL("a?b#c%20d").Fragment, "c d");
}

TEST(ParseURL, Failures) {
  struct Case {
    std::string raw;
    std::string message;
  };
  // In the "x#%g" row the quoted reference ends before the '#', yet the reason still names the bad
  // escape. It has one character after the '%', so it fails for length before its digits are
  // looked at.
  const Case cases[] = {
      {"100%", R"(parse "100%": invalid URL escape "%")"},
      {"a%zz/b", R"(parse "a%zz/b": invalid URL escape "%zz")"},
      {"x#%g", R"(parse "x": invalid URL escape "%g")"},
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://h:x/", R"(parse "http://h:x/": invalid port ":x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"a\nb", R"(parse "a\x0ab": net/url: invalid control character in URL)"},
      // The query never shows: it may hold a key.
      {"https://h:x/p?api_key=secret", R"(parse "https://h:x/p": invalid port ":x" after host)"},
  };
  for (const Case& c : cases) {
    try {
      ParseURL(c.raw);
      // Without this line a reference that parses would pass unnoticed, since the message is
      // compared only in the handler.
      ADD_FAILURE() << "no error for " << c.raw;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace quarn::eos
