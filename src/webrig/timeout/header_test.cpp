/*
 * Checks Header's lookup and value order, EncodeForm's sorting and escaping, and StatusText for
 * known and unknown codes.
 */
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
  // Replaces both "a" and "b", though the name is spelled differently again.
  h.Set("SET-COOKIE", "c");
  EXPECT_THAT(h.Values("Set-Cookie"), ElementsAre("c"));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_TRUE(h.Values("Missing").empty());
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  h.Del("not there");
  EXPECT_EQ(h.Fields().size(), 1u);
}

TEST(FormTest, SortedAndEscaped) {
  EXPECT_EQ(EncodeForm({}), "");
  // "Z" comes first because upper-case letters have lower byte values; "b" stays before "a"
  // because values are not sorted.
  EXPECT_EQ(EncodeForm({{"multi_addrs", "b"}, {"api_key", "k y"}, {"multi_addrs", "a"}, {"Z", "1"}}),
            "Z=1&api_key=k+y&multi_addrs=b&multi_addrs=a");
  // A literal plus becomes %2B, which keeps it apart from the "+" of a blank.
  EXPECT_EQ(EncodeForm({{"a&b=c", "1+1 = 2"}}), "a%26b%3Dc=1%2B1+%3D+2");
}

TEST(StatusTextTest, KnownAndUnknown) {
  EXPECT_EQ(StatusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(799), "");
}

}  // namespace
}  // namespace webrig::timeout
