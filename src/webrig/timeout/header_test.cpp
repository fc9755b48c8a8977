#include "webrig/timeout/header.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "webrig/timeout/form.h"
#include "webrig/timeout/http.h"

namespace webrig::timeout {
namespace {

using ::testing::ElementsAre;

TEST(HeaderTest, CaseInsensitiveMultiValued) {
  Header h;
  h.Add("Set-Cookie", "a");
  h.Add("set-cookie", "b");
  h.Set("Content-Type", "text/plain");
  EXPECT_THAT(h.Values("SET-COOKIE"), ElementsAre("a", "b"));
  EXPECT_EQ(h.Get("set-COOKIE"), "a");
  EXPECT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0].Name, "Set-Cookie");
  h.Set("SET-COOKIE", "c");
  EXPECT_THAT(h.Values("Set-Cookie"), ElementsAre("c"));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_TRUE(h.Values("Missing").empty());
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  h.Del("not there");
  EXPECT_EQ(h.Fields().size(), 1u);
}

TEST(FormTest, EscapingAndOrder) {
  struct Case {
    std::string in, query, path;
  };
  const Case cases[] = {
      {"plain-Text_1.~", "plain-Text_1.~", "plain-Text_1.~"},
      {"two words", "two+words", "two%20words"},
      {"a/b?c%d", "a%2Fb%3Fc%25d", "a%2Fb%3Fc%25d"},
      {"k=v&x+y:@$", "k%3Dv%26x%2By%3A%40%24", "k=v&x+y:@$"},
      {"ü", "%C3%BC", "%C3%BC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
  }
  EXPECT_EQ(EncodeForm({}), "");
  EXPECT_EQ(EncodeForm({{"multi_addrs", "b"}, {"api_key", "k y"}, {"multi_addrs", "a"}, {"Z", "1"}}),
            "Z=1&api_key=k+y&multi_addrs=b&multi_addrs=a");
}

TEST(StatusTextTest, KnownAndUnknown) {
  EXPECT_EQ(StatusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(799), "");
}

}  // namespace
}  // namespace webrig::timeout
