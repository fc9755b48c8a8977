/*
 * Drives the handler from URL text to result: Resolve runs a URL through MakeResource and calls
 * the maker, and ResolveError turns a thrown error into its message. The tables compare whole
 * strings, so the order and encoding of the query are checked along with the ids. No request is
 * sent; the server name is just text in the expected URL.
 */
#include "tovikio/tovikfs/tovikfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/url.h"
#include "webrig/timeout/http.h"

namespace tovikio::tovikfs {
namespace {

std::string Resolve(const std::string& url, const std::string& server = "http://srv/") {
  TovikFS fs(server, "ua/1");
  quarn::eos::Resource r = fs.MakeResource(core::ParseURL(url));
  std::string first = r.GetURL();
  // The maker may be called again, for instance for a renewal, so the first call must not use
  // anything up.
  EXPECT_EQ(first, r.GetURL()) << "a maker gives the same text twice";
  return first;
}

std::string ResolveError(const std::string& url) {
  try {
    Resolve(url);
  } catch (const core::Error& e) {
    return e.Message();
  }
  // Reached when nothing was thrown; the text matches no expected message, so a URL wrongly
  // accepted fails its case.
  return "resolved";
}

TEST(TovikFS, ResolvesEveryForm) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Unreadable upload ids become 0 or the nearest limit, a download key in the path beats the one
  // in the query, and of repeated values the last download_key_id but the first api_key counts.
  const Case cases[] = {
      {"tovikfs:///uploads/5/download?api_key=K", "http://srv/uploads/5/download?api_key=K"},
      {"tovikfs:///upload/5/download?api_key=K&uuid=U&other=x", "http://srv/uploads/5/download?api_key=K&uuid=U"},
      {"tovikfs:///uploads/abc/download?api_key=K", "http://srv/uploads/0/download?api_key=K"},
      {"tovikfs:///uploads/99999999999999999999/download?api_key=K",
       "http://srv/uploads/9223372036854775807/download?api_key=K"},
      {"tovikfs:///uploads/5/download/builds/7/archive?api_key=K",
       "http://srv/builds/7/download/archive/default?api_key=K"},
      {"tovikfs:///download-key/9/download/5?api_key=K&download_key_id=3",
       "http://srv/uploads/5/download?api_key=K&download_key_id=9"},
      {"tovikfs:///download-key/0/download/5?api_key=K&download_key_id=3", "http://srv/uploads/5/download?api_key=K"},
      {"tovikfs:///uploads/5/download?api_key=K&download_key_id=1&download_key_id=4",
       "http://srv/uploads/5/download?api_key=K&download_key_id=4"},
      {"tovikfs:///download-key/9/download/5/builds/7/unpacked?api_key=K&uuid=U",
       "http://srv/builds/7/download/unpacked/default?api_key=K&download_key_id=9&uuid=U"},
      {"tovikfs:///quarn/builds/7/files/8/download?api_key=K&uuid=U&download_key_id=3",
       "http://srv/quarn/builds/7/files/8/download?api_key=K"},
      {"tovikfs:///uploads/5/download?api_key=a%2Bb%2Fc%3D", "http://srv/uploads/5/download?api_key=a%2Bb%2Fc%3D"},
      {"tovikfs:///uploads/5/download?api_key=first&api_key=second", "http://srv/uploads/5/download?api_key=first"},
      {"tovikfs:///uploads/5/download?bad=%zz;api_key=K", "http://srv/uploads/5/download?api_key=K"},
  };
  for (const Case& c : cases) {
    // An unexpected error is caught per case, so that the remaining cases still run.
    try {
      EXPECT_EQ(Resolve(c.in), c.out) << c.in;
    } catch (const core::Error& e) {
      ADD_FAILURE() << c.in << ": " << e.Message();
    }
  }
  // An empty server leaves the client's built-in base address in place.
  EXPECT_EQ(Resolve("tovikfs:///uploads/5/download?api_key=K", ""),
            "https://api.vestoria.example/uploads/5/download?api_key=K");
}

TEST(TovikFS, RefusesBadURLs) {
  struct Case {
    std::string in;
    std::string error;
  };
  // The path is unescaped before it is matched: "%2E%2E" arrives as ".." and "arch%3Fx=1" as
  // "arch?x=1", and CheckType turns both away.
  const Case cases[] = {
      {"tovikfs://host/uploads/5/download?api_key=K",
       "invalid tovikfs URL (must start with tovikfs:///): tovikfs://host/uploads/5/download"},
      {"tovikfs:///uploads/5/download", "missing API key"},
      {"tovikfs:///uploads/5/download?api_key=", "missing API key"},
      {"tovikfs:///uploads/5/download/?api_key=K", "unrecognized tovikfs pattern: /uploads/5/download/"},
      {"tovikfs:///uploads/5?api_key=K", "unrecognized tovikfs pattern: /uploads/5"},
      {"tovikfs:///quarn/builds/x/files/8/download?api_key=K", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"tovikfs:///quarn/builds/7/files//download?api_key=K", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"tovikfs:///uploads/5/download/builds/7/%2E%2E?api_key=K", "invalid tovikfs build file type: \"..\""},
      {"tovikfs:///uploads/5/download/builds/7/arch%3Fx=1?api_key=K", "invalid tovikfs build file type: \"arch?x=1\""},
  };
  for (const Case& c : cases) {
    const std::string msg = ResolveError(c.in);
    EXPECT_EQ(msg, c.error) << c.in;
    // Most of these URLs do carry a key, and a message must not repeat the query.
    EXPECT_THAT(msg, ::testing::Not(::testing::HasSubstr("api_key"))) << c.in;
  }
}

TEST(TovikFS, RenewsOnlyOn400And403) {
  // Other error codes, 401 among them, must not ask for a renewal.
  for (int code : {400, 403, 401, 404, 410, 416, 500}) {
    webrig::timeout::Response r;
    r.StatusCode = code;
    EXPECT_EQ(NeedsRenewal(r, ""), code == 400 || code == 403) << code;
  }
}

TEST(TovikFS, MatchPath) {
  EXPECT_TRUE(MatchPath("/a/*/b", "/a//b"));
  EXPECT_TRUE(MatchPath("/a/*/b", "/a/xyz/b"));
  EXPECT_FALSE(MatchPath("/a/*/b", "/a/x/y/b"));
  // The star stops at the slash after "x", and the pattern has nothing left to match it.
  EXPECT_FALSE(MatchPath("/a/*", "/a/x/"));
  EXPECT_TRUE(MatchPath("/a/x*", "/a/xyz"));
}

}  // namespace
}  // namespace tovikio::tovikfs
