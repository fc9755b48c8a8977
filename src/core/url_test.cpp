/*
 * Feeds fixed texts through ParseURL, the URL printers and the escaping helpers and compares the
 * results with literals written beside them. A table holds whole references, each with either its
 * expected parts or its expected error message; one loop parses a row, prints it and parses the
 * printout again. Separate tests change URL fields by hand, cut one long reference at every
 * length, and check QueryEscape, PathEscape, Unescape and Quote on their own.
 */
#include "core/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/error.h"

namespace core {
namespace {

// Parts of a parsed reference, or the message when parsing fails.
struct Case {
  std::string raw;
  // A part that a row leaves out is still compared, so it must come out empty.
  std::string scheme{}, opaque{};
  std::optional<Userinfo> user{};
  std::string host{}, path{}, raw_path{};
  bool force_query = false;
  std::string query{}, fragment{}, raw_fragment{};
  std::string again{};  // String(), where it is not raw itself
  // When set, it is the whole message expected, and the part fields of the row are not looked at.
  std::string error{};
};

// A row needs raw_path when the written path is not the default escaping, and again when the
// written text is not what gets printed. "/a b%20c" needs both: it decodes to "/a b c", but the
// bare blank makes the written form no valid escaping, so the printout is "/a%20b%20c". "/a%2Fb"
// needs only raw_path, since that form is valid and is printed as it stands.
const Case kCases[] = {
    // Names the file opener sees.
    {.raw = "/dev/null", .path = "/dev/null"},
    {.raw = "tovikfs:///uploads/5/download?api_key=k",
     .scheme = "tovikfs",
     .path = "/uploads/5/download",
     .query = "api_key=k"},
    {.raw = "games/a b.zip", .path = "games/a b.zip", .raw_path = "games/a b.zip", .again = "games/a%20b.zip"},
    {.raw = "./x:y", .path = "./x:y"},
    {.raw = "c:\\games\\a.zip", .scheme = "c", .opaque = "\\games\\a.zip"},
    {.raw = "a:b/c", .scheme = "a", .opaque = "b/c"},
    {.raw = "//host/p", .host = "host", .path = "/p"},
    {.raw = "///p", .path = "///p"},
    {.raw = "*", .path = "*"},
    {.raw = ""},
    // Scheme, host and user information.
    {.raw = "HTTPS://Example.com:8443/a%20b?x=1",
     .scheme = "https",
     .host = "Example.com:8443",
     .path = "/a b",
     .query = "x=1",
     .again = "https://Example.com:8443/a%20b?x=1"},
    {.raw = "http://user:pw@[::1]:80/", .scheme = "http", .user = Userinfo{"user", "pw"}, .host = "[::1]:80", .path = "/"},
    {.raw = "http://a%40b:p%3Aw@h/", .scheme = "http", .user = Userinfo{"a@b", "p:w"}, .host = "h", .path = "/"},
    {.raw = "ftp://anon@h", .scheme = "ftp", .user = Userinfo{"anon", std::nullopt}, .host = "h"},
    {.raw = "http://h%C3%A9/", .scheme = "http", .host = "h\xc3\xa9", .path = "/"},
    {.raw = "http://[fe80::1%25en0]:8/", .scheme = "http", .host = "[fe80::1%en0]:8", .path = "/"},
    {.raw = "http://", .scheme = "http", .again = "http:"},
    {.raw = "file:/etc/x", .scheme = "file", .path = "/etc/x"},
    {.raw = "mailto:a@b.c", .scheme = "mailto", .opaque = "a@b.c"},
    // A path keeps its written escapes where the default ones differ.
    {.raw = "http://h/a%2Fb", .scheme = "http", .host = "h", .path = "/a/b", .raw_path = "/a%2Fb"},
    {.raw = "http://h/%7Ex", .scheme = "http", .host = "h", .path = "/~x", .raw_path = "/%7Ex"},
    {.raw = "/a b%20c", .path = "/a b c", .raw_path = "/a b%20c", .again = "/a%20b%20c"},
    // Query and fragment.
    {.raw = "http://h/p?", .scheme = "http", .host = "h", .path = "/p", .force_query = true},
    {.raw = "http://h/p??", .scheme = "http", .host = "h", .path = "/p", .query = "?"},
    {.raw = "a?b#c%20d", .path = "a", .query = "b", .fragment = "c d"},
    {.raw = "#x%2Fy", .fragment = "x/y", .raw_fragment = "x%2Fy"},
    {.raw = "x#a\nb", .path = "x", .fragment = "a\nb", .raw_fragment = "a\nb", .again = "x#a%0Ab"},  // only the part before '#' is checked
    // Failures: the reference is shown without query and fragment.
    {.raw = "100%", .error = R"(parse "100%": invalid URL escape "%")"},
    {.raw = "a%zz/b", .error = R"(parse "a%zz/b": invalid URL escape "%zz")"},
    {.raw = "x#%g", .error = R"(parse "x": invalid URL escape "%g")"},
    {.raw = "http://h/%zz?k=secret#f", .error = R"(parse "http://h/%zz": invalid URL escape "%zz")"},
    {.raw = "https://h:x/p?api_key=secret", .error = R"(parse "https://h:x/p": invalid port ":x" after host)"},
    {.raw = ":x", .error = R"(parse ":x": missing protocol scheme)"},
    {.raw = "://nothing", .error = R"(parse "://nothing": missing protocol scheme)"},
    {.raw = "1a:b", .error = R"(parse "1a:b": first path segment in URL cannot contain colon)"},
    {.raw = "1\"a\\:b", .error = R"(parse "1\"a\\:b": first path segment in URL cannot contain colon)"},
    {.raw = "http://h:x/", .error = R"(parse "http://h:x/": invalid port ":x" after host)"},
    {.raw = "http://[::1]x/", .error = R"(parse "http://[::1]x/": invalid port "x" after host)"},
    {.raw = "http://[::1/", .error = R"(parse "http://[::1/": missing ']' in host)"},
    {.raw = "http://a b/", .error = R"(parse "http://a b/": invalid character " " in host name)"},
    {.raw = "http://u@a b/", .error = R"(parse "http://u@a b/": invalid character " " in host name)"},
    {.raw = "http://a%20b/", .error = R"(parse "http://a%20b/": invalid URL escape "%20")"},
    {.raw = "http://[fe80::1%25%0A]/", .error = R"(parse "http://[fe80::1%25%0A]/": invalid URL escape "%0A")"},
    {.raw = "http://us er@h/", .error = R"(parse "http://us er@h/": net/url: invalid userinfo)"},
    {.raw = "a\nb", .error = R"(parse "a\x0ab": net/url: invalid control character in URL)"},
    {.raw = "http://x.com/\x7f", .error = R"(parse "http://x.com/\x7f": net/url: invalid control character in URL)"},
};

TEST(ParseURL, Table) {
  for (const Case& c : kCases) {
    // Adds the reference to any failure below, since every row shares the same assertions.
    SCOPED_TRACE(c.raw);
    if (!c.error.empty()) {
      try {
        ParseURL(c.raw);
        // Reached only when ParseURL returned although the row expects a failure.
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.Message(), c.error);
      }
      continue;
    }
    const URL u = ParseURL(c.raw);
    EXPECT_EQ(u.Scheme, c.scheme);
    EXPECT_EQ(u.Opaque, c.opaque);
    // Compares the optionals, so "no '@'" (nullopt) differs from a name without a password.
    EXPECT_EQ(u.User, c.user);
    EXPECT_EQ(u.Host, c.host);
    EXPECT_EQ(u.Path, c.path);
    EXPECT_EQ(u.RawPath, c.raw_path);
    // "/p?" and "/p" both have an empty RawQuery; only this flag tells them apart.
    EXPECT_EQ(u.ForceQuery, c.force_query);
    EXPECT_EQ(u.RawQuery, c.query);
    EXPECT_EQ(u.Fragment, c.fragment);
    EXPECT_EQ(u.RawFragment, c.raw_fragment);
    const std::string again = c.again.empty() ? c.raw : c.again;
    EXPECT_EQ(u.String(), again);
    // What is printed reads back as the same reference.
    const URL back = ParseURL(again);
    EXPECT_EQ(back.String(), again);
    // RawPath is left out because it may change: "games/a b.zip" keeps one, while its printout
    // "games/a%20b.zip" is already the default escaping and keeps none.
    EXPECT_EQ(back.Path, u.Path);
    EXPECT_EQ(back.Host, u.Host);
    EXPECT_EQ(back.Fragment, u.Fragment);
  }
}

TEST(ParseURL, StringWithoutQueryAndEditedParts) {
  EXPECT_EQ(ParseURL("tovikfs://host/x?api_key=secret#f").StringWithoutQuery(), "tovikfs://host/x");
  EXPECT_EQ(ParseURL("mailto:a@b?subject=x").StringWithoutQuery(), "mailto:a@b");

  URL u = ParseURL("https://api.example.com/a%2Fb?k=1");
  // RawPath still matches Path, so the written %2F must survive a change of host.
  u.Host = "example.com";
  EXPECT_EQ(u.String(), "https://example.com/a%2Fb?k=1");
  u.Path = "/changed path";  // RawPath no longer matches: escaped afresh
  EXPECT_EQ(u.String(), "https://example.com/changed%20path?k=1");
  // A host assigned directly does not pass through the parser, which rejects a blank there; the
  // printer escapes it.
  u.Host = "a b";
  EXPECT_EQ(u.StringWithoutQuery(), "https://a%20b/changed%20path");

  URL relative;
  // Printed bare, this path would read back as scheme "a" with opaque "b/c", hence the "./" in
  // front.
  relative.Path = "a:b/c";
  EXPECT_EQ(relative.String(), "./a:b/c");
  // After "//h" the colon can no longer end a scheme, so the "./" goes and a '/' separates host
  // and path.
  relative.Host = "h";
  EXPECT_EQ(relative.String(), "//h/a:b/c");
}

// Every prefix of a rich reference parses or fails with core::Error, and
// what parses prints and reads back the same.
TEST(ParseURL, Truncations) {
  // Holds every kind of part, several with escapes, so that cuts also fall inside "%41", the
  // brackets and the port.
  const std::string full = "HTTPS://us%41er:p%40w@[fe80::1%25en0]:8443/a%2Fb%20c;d?q=1&k=v#fr%20ag/x";
  // Stops at length 1, which also keeps the unsigned n from wrapping; the table covers the empty
  // reference.
  for (size_t n = full.size(); n > 0; --n) {
    const std::string raw = full.substr(0, n);
    try {
      const URL u = ParseURL(raw);
      // Compares printout with printout, not with raw, because printing normalizes: the scheme
      // becomes lower case.
      EXPECT_EQ(ParseURL(u.String()).String(), u.String()) << raw;
    } catch (const Error& e) {
      EXPECT_TRUE(std::string_view(e.Message()).starts_with("parse \"")) << raw << ": " << e.Message();
      // Matters for cuts after the query, such as one ending in "#fr%2": the broken escape fails
      // the parse, and the message must not carry the query along.
      EXPECT_EQ(std::string_view(e.Message()).find("q=1"), std::string_view::npos) << e.Message();
    }
  }
}

TEST(Escaping, QueryPathAndUnescape) {
  struct EscapeCase {
    std::string in, query, path;
  };
  // The "k=v&x+y:@$" row shows where the two forms part: a path segment keeps all of its
  // punctuation, a query component escapes it.
  const EscapeCase cases[] = {
      {"plain-Text_1.~", "plain-Text_1.~", "plain-Text_1.~"},
      {"two words", "two+words", "two%20words"},
      {"a/b?c%d", "a%2Fb%3Fc%25d", "a%2Fb%3Fc%25d"},
      {"k=v&x+y:@$", "k%3Dv%26x%2By%3A%40%24", "k=v&x+y:@$"},
      {";,#", "%3B%2C%23", "%3B%2C%23"},
      {"\xc3\xbc", "%C3%BC", "%C3%BC"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    // Takes the path form because Unescape leaves '+' alone, so "two+words" would not give the
    // blank back.
    EXPECT_EQ(Unescape(c.path), c.in) << c.in;
  }
  // A written '+' stays, and lower-case hex digits are accepted too.
  EXPECT_EQ(Unescape("a+b%2b"), "a+b+");
  for (const char* bad : {"%", "x%4", "%zz"}) {
    try {
      Unescape(bad);
      ADD_FAILURE() << "no error for " << bad;
    } catch (const Error& e) {
      // The message quotes the text from the '%' on, so "x%4" is reported as "%4" without the x.
      EXPECT_EQ(e.Message(), "invalid URL escape " + Quote(std::string_view(bad).substr(std::string_view(bad).find('%'))));
    }
  }
  // The raw literal spells the backslashes as they are printed; the ordinary literal after it
  // supplies the two high bytes, which Quote passes through, and the closing quote.
  EXPECT_EQ(Quote("a\"b\\c\n\x7f\xc3\xbc"), R"("a\"b\\c\x0a\x7f)" "\xc3\xbc\"");
}

}  // namespace
}  // namespace core
