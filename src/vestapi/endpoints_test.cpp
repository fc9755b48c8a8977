// Every endpoint against a loopback server: method, path, keys in the order
// the service expects them, headers, and the decoding of a sample reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/record/json.h"
#include "core/url.h"
#include "vestapi/client.h"
#include "vestapi/loopback_test.h"
#include "webrig/timeout/client.h"

namespace vestapi {
namespace {

using testing::LoopbackServer;
using testing::Reply;
using testing::SeenRequest;

constexpr std::string_view kKey = "KEY-1";

// One endpoint call: `call` makes it and checks the decoded reply, and the test loop compares the
// strings with what the server saw.
struct Case {
  std::string name;
  // An ASSERT in here leaves just this function, so the loop still goes on to check the request
  // that was sent.
  std::function<void(const Client&)> call;  // also checks the decoded reply
  std::string method;
  std::string path;   // as sent, escaped
  std::string query;  // the query string as sent
  std::string body;   // the form body as sent
  std::string reply;  // JSON answered with 200
};

// The escaped form of the S3 credentials. The JSON keys and the form keys around them are both in
// alphabetical order, and the comparison is on exact text, so a change of order fails the test.
std::string S3Payload() {
  return "payload=" +
         core::QueryEscape(R"({"accessKey":"AK","accessKeyId":"AKID","region":"eu","sessionToken":"ST"})") +
         "&provider=s3&slug=s3c";
}

std::vector<Case> Cases() {
  return {
      {"GetCollection",
       [](const Client& c) {
         auto r = c.GetCollection({7});
         ASSERT_NE(r.Collection, nullptr);
         EXPECT_EQ(r.Collection->GamesCount, 3);
         EXPECT_EQ(r.Collection->Title, "T");
       },
       "GET", "/api/collections/7", "", "", R"({"collection":{"id":7,"title":"T","games_count":3}})"},
      {"GetCollectionGames page 2",
       [](const Client& c) {
         auto r = c.GetCollectionGames({7, 2});
         EXPECT_EQ(r.PerPage, 10);
         ASSERT_EQ(r.CollectionGames.size(), 1u);
         // The inner "game" object must arrive as a record of its own, beside the plain game_id.
         EXPECT_EQ(r.CollectionGames[0]->GameID, 9);
         ASSERT_NE(r.CollectionGames[0]->Game, nullptr);
       },
       "GET", "/api/collections/7/collection-games", "page=2", "",
       R"({"page":2,"per_page":10,"collection_games":[{"collection_id":7,"game_id":9,"game":{"id":9}}]})"},
      {"GetCollectionGames page 0",
       [](const Client& c) {
         // Page 0 means that no page was asked for: the key is left out, and the URL has no "?"
         // either.
         c.GetCollectionGames({7, 0});
       },
       "GET", "/api/collections/7/collection-games", "", "", "{}"},
      {"GetGame with credentials",
       [](const Client& c) {
         // Just two of the credentials are filled in, and the unset ones must not show up as empty
         // keys. The space in the password becomes "+" in the query.
         GetGameParams p{"42", {}};
         p.Credentials.DownloadKeyID = 5;
         p.Credentials.Password = "p w";
         auto r = c.GetGame(p);
         ASSERT_NE(r.Game, nullptr);
         EXPECT_EQ(r.Game->ID, 42);
       },
       "GET", "/api/games/42", "download_key_id=5&password=p+w", "", R"({"game":{"id":42}})"},
      {"GetGame with a crafted id",
       [](const Client& c) {
         // The id must remain a single path segment. "/" becomes %2F, "?" becomes %3F and "%"
         // becomes %25, so the id can neither add a segment nor start a query.
         c.GetGame({"a/b?c%d", {}});
       },
       "GET", "/api/games/a%2Fb%3Fc%25d", "", "", "{}"},
      {"GetGame with a dot-dot id",
       [](const Client& c) {
         // Dots normally need no escaping, but a bare ".." segment can be resolved as "one level
         // up", which would turn /api/games/.. into /api/. Hence %2E%2E.
         c.GetGame({"..", {}});
       },
       "GET", "/api/games/%2E%2E", "", "", "{}"},
      {"Subkey",
       [](const Client& c) {
         // For a POST the parameters travel in the form body, and the query stays empty.
         auto r = c.Subkey({12, "profile:me"});
         EXPECT_EQ(r.Key, "sk");
         // This time is kept as text exactly as sent; it is not in the RFC 3339 form that the key
         // and build times use.
         EXPECT_EQ(r.ExpiresAt, "2026-12-16 01:00:00 +0000 UTC");
       },
       "POST", "/api/credentials/subkey", "", "game_id=12&scope=profile%3Ame",
       R"({"key":"sk","expires_at":"2026-12-16 01:00:00 +0000 UTC"})"},
      {"GetProfile without user", [](const Client& c) { EXPECT_EQ(c.GetProfile().User, nullptr); }, "GET",
       "/api/profile", "", "", "{}"},
      {"ListProfileGames with traits",
       [](const Client& c) {
         auto r = c.ListProfileGames();
         // The list itself is optional, so its presence is checked before it is dereferenced.
         ASSERT_TRUE(r.Games.has_value());
         ASSERT_EQ(r.Games->size(), 1u);
         const Game& g = *(*r.Games)[0];
         // The platforms come from the "traits" list: "p_windows" sets Windows to "all". The
         // unknown trait and the number 3 are skipped without an error.
         EXPECT_EQ(g.Platforms.Windows, "all");
         EXPECT_EQ(g.Platforms.Linux, "");
         // The reply also has a "platforms" object that names osx. It must be ignored, because the
         // traits alone decide.
         EXPECT_EQ(g.Platforms.OSX, "");
         EXPECT_TRUE(g.HasDemo);
         EXPECT_FALSE(g.CanBeBought);
       },
       "GET", "/api/profile/games", "", "",
       R"({"games":[{"id":1,"traits":["p_windows","has_demo","no_such_trait",3],"platforms":{"osx":"all"}}]})"},
      {"ListProfileOwnedKeys",
       [](const Client& c) {
         auto r = c.ListProfileOwnedKeys({3});
         ASSERT_EQ(r.OwnedKeys.size(), 1u);
         // The page number 3 went into the query; this 3 comes from owner_id in the reply.
         EXPECT_EQ(r.OwnedKeys[0]->OwnerID, 3);
       },
       "GET", "/api/profile/owned-keys", "page=3", "", R"({"owned_keys":[{"id":1,"game_id":2,"owner_id":3}]})"},
      {"ListProfileCollections", [](const Client& c) { EXPECT_EQ(c.ListProfileCollections().Collections.size(), 1u); },
       "GET", "/api/profile/collections", "", "", R"({"collections":[{"id":4}]})"},
      {"GetECDSAKey",
       [](const Client& c) {
         auto r = c.GetECDSAKey();
         // The reply spells this field "organisation_id".
         EXPECT_EQ(r.Key.OrgID, 77);
         EXPECT_EQ(r.Key.D, "ab");
         ASSERT_TRUE(r.Key.ExpiresAt.has_value());
         // All nine decimals and the +02:00 offset must survive; a conversion to UTC or to
         // milliseconds would change this text.
         EXPECT_EQ(r.Key.ExpiresAt->Format3339Nano(), "2026-12-15T10:00:00.123456789+02:00");
       },
       "GET", "/api/profile/ecdsa-key", "", "",
       R"({"key":{"id":1,"organisation_id":77,"d":"ab","expires_at":"2026-12-15T10:00:00.123456789+02:00"}})"},
      {"GetPeers",
       [](const Client& c) {
         auto r = c.GetPeers();
         ASSERT_EQ(r.Peers.size(), 1u);
         EXPECT_EQ(r.Peers[0]->MultiAddrs, std::vector<std::string>{"/ip4/1"});
       },
       "GET", "/api/profile/peers", "", "", R"({"peers":[{"public_key":"pk","multi_addrs":["/ip4/1"]}]})"},
      {"PostPeerInfo",
       [](const Client& c) {
         // A list is sent as one key repeated per address, in the order given. The lists of keys
         // are alphabetical, so multi_addrs stands before public_key.
         c.PostPeerInfo({PeerInfo{"pk", {"/ip4/1", "/ip4/2"}}});
       },
       "POST", "/api/profile/peer-info", "", "multi_addrs=%2Fip4%2F1&multi_addrs=%2Fip4%2F2&public_key=pk", "{}"},
      {"PostPeerInfo without addresses",
       [](const Client& c) {
         // With no addresses the key is absent altogether, not sent with an empty value.
         c.PostPeerInfo({PeerInfo{"pk", {}}});
       },
       "POST", "/api/profile/peer-info", "", "public_key=pk", "{}"},
      {"SearchGames with an empty query",
       [](const Client& c) {
         // The search text is sent even when empty, as "query=", whereas page 0 is left out.
         c.SearchGames({"", 0});
       },
       "GET", "/api/search/games", "query=", "", "{}"},
      {"SearchUsers",
       [](const Client& c) {
         // "page" comes before "query" because the keys are sorted, although the parameters are
         // given the other way round.
         EXPECT_EQ(c.SearchUsers({"a b", 2}).Users.size(), 1u);
       },
       "GET", "/api/search/users", "page=2&query=a+b", "", R"({"users":[{"id":1,"username":"u"}]})"},
      {"GetUser", [](const Client& c) { EXPECT_EQ(c.GetUser({5}).User->Username, "u"); }, "GET", "/api/users/5", "", "",
       R"({"user":{"id":5,"username":"u"}})"},
      {"ListGameUploads with traits",
       [](const Client& c) {
         // The game id is text here, so a UUID goes into the path as readily as a number.
         auto r = c.ListGameUploads({"uuid-1", {}});
         ASSERT_EQ(r.Uploads.size(), 2u);
         EXPECT_EQ(r.Uploads[0]->Platforms.Linux, "");  // traits not a list: no platforms
         // Within the second upload's list, "p_osx" sets the platform and "demo" the flag.
         EXPECT_EQ(r.Uploads[1]->Platforms.OSX, "all");
         EXPECT_TRUE(r.Uploads[1]->Demo);
         // Flags without a matching trait stay false.
         EXPECT_FALSE(r.Uploads[1]->Preorder);
       },
       "GET", "/api/games/uuid-1/uploads", "", "",
       R"({"uploads":[{"id":3,"traits":"p_linux","platforms":{"linux":"all"}},{"id":4,"traits":["demo","p_osx","has_demo"]}]})"},
      {"GetUpload",
       [](const Client& c) {
         // Credentials of a GET go into the query, and only the one that is set appears.
         GetUploadParams p{3, {}};
         p.Credentials.Secret = "s";
         EXPECT_EQ(c.GetUpload(p).Upload->ChannelName, "linux");
       },
       "GET", "/api/uploads/3", "secret=s", "", R"({"upload":{"id":3,"channel_name":"linux"}})"},
      {"ListUploadBuilds",
       [](const Client& c) {
         EXPECT_EQ(c.ListUploadBuilds({3, {}}).Builds.size(), 2u);
       },
       "GET", "/api/uploads/3/builds", "", "", R"({"builds":[{"id":1},{"id":2}]})"},
      {"GetBuild",
       [](const Client& c) {
         auto b = c.GetBuild({8, {}}).Build;
         ASSERT_NE(b, nullptr);
         // The parent id is signed, and -1 must come through unchanged.
         EXPECT_EQ(b->ParentBuildID, -1);
         ASSERT_EQ(b->Files.size(), 1u);
         EXPECT_EQ(b->Files[0]->SubType, "default");
         // The two times show both cases: a value is parsed, while null leaves the optional empty
         // instead of failing.
         ASSERT_TRUE(b->CreatedAt.has_value());
         EXPECT_EQ(b->CreatedAt->Format3339Nano(), "2026-01-02T03:04:05Z");
         EXPECT_FALSE(b->UpdatedAt.has_value());
       },
       "GET", "/api/builds/8", "", "",
       R"({"build":{"id":8,"parent_build_id":-1,"files":[{"id":1,"sub_type":"default"}],"created_at":"2026-01-02T03:04:05Z","updated_at":null}})"},
      {"GetBuildUpgradePath",
       [](const Client& c) {
         // Both ids go into the path, 1 before and 5 after "upgrade-paths"; the list of builds
         // sits one level down, inside "upgrade_path".
         EXPECT_EQ(c.GetBuildUpgradePath({1, 5, {}}).UpgradePath->Builds.size(), 2u);
       },
       "GET", "/api/builds/1/upgrade-paths/5", "", "", R"({"upgrade_path":{"builds":[{"id":2},{"id":5}]}})"},
      {"NewDownloadSession",
       [](const Client& c) {
         // The same kind of credentials as in the GET calls, but a POST puts them into the form
         // body.
         NewDownloadSessionParams p{9, {}};
         p.Credentials.DownloadKeyID = 3;
         EXPECT_EQ(c.NewDownloadSession(p).UUID, "sess");
       },
       "POST", "/api/games/9/download-sessions", "", "download_key_id=3", R"({"uuid":"sess"})"},
      {"DownloadFromServer", [](const Client& c) { EXPECT_TRUE(c.DownloadFromServer({8}).FromServer); }, "POST",
       "/api/builds/8/download-from-server", "", "", R"({"from_server":true})"},
      {"QuarnStatus answers false", [](const Client& c) { EXPECT_FALSE(c.QuarnStatus().Success); }, "GET",
       "/api/quarn/status", "", "", R"({"success":false})"},
      {"ListChannels",
       [](const Client& c) {
         auto r = c.ListChannels("user/game");
         // Counted first, because operator[] on a map would create a missing entry.
         ASSERT_EQ(r.Channels.count("linux-64"), 1u);
         EXPECT_EQ(r.Channels["linux-64"]->Head->ID, 3);
       },
       "GET", "/api/quarn/channels", "target=user%2Fgame", "",
       R"({"channels":{"linux-64":{"name":"linux-64","head":{"id":3}}}})"},
      {"GetChannel with a slash in its name", [](const Client& c) { c.GetChannel("user/game", "win/beta"); }, "GET",
       "/api/quarn/channels/win%2Fbeta", "target=user%2Fgame", "", R"({"channel":{"name":"win/beta"}})"},
      {"CreateBuild",
       [](const Client& c) {
         // The parameters are given as target, channel, version, but the body is sorted: channel,
         // target, user_version.
         auto r = c.CreateBuild({"user/game", "linux", "1.0"});
         EXPECT_EQ(r.Build.ID, 10);
         EXPECT_EQ(r.Build.Upload.ID, 2);
         // The parent is a nested build with an id and nothing else, so its missing fields must
         // not make the decoding fail.
         EXPECT_EQ(r.Build.ParentBuild.ID, 9);
       },
       "POST", "/api/quarn/builds", "", "channel=linux&target=user%2Fgame&user_version=1.0",
       R"({"build":{"id":10,"uuid":"u","created_at":"2026-01-02T03:04:05Z","upload":{"id":2,"created_at":"2026-01-02T03:04:05Z"},"parent_build":{"id":9}}})"},
      {"CreateBuild without version",
       [](const Client& c) {
         // Without a version the user_version key is dropped, so the service can tell "none" from
         // an empty one.
         c.CreateBuild({"user/game", "linux", ""});
       },
       "POST", "/api/quarn/builds", "", "channel=linux&target=user%2Fgame", "{}"},
      {"ListBuildFiles", [](const Client& c) { EXPECT_EQ(c.ListBuildFiles(10).Files.size(), 1u); }, "GET",
       "/api/quarn/builds/10/files", "", "", R"({"files":[{"id":1,"type":"archive","state":"uploaded"}]})"},
      {"CreateBuildFile deferred",
       [](const Client& c) {
         // The two parameters passed empty leave no trace in the body, which holds just the type
         // and upload_type.
         auto r = c.CreateBuildFile({10, "patch", "", "deferred_resumable", ""});
         ASSERT_NE(r.File, nullptr);
         EXPECT_EQ(r.File->UploadURL, "https://up");
         // Header names are data, not field names, so their case and the mix of "-" and "_" must
         // be kept as sent.
         EXPECT_EQ(r.File->UploadHeaders, (std::map<std::string, std::string>{{"X-Goog_Thing", "v"}}));
         EXPECT_EQ(r.File->UploadParams, (std::map<std::string, std::string>{{"a", "1"}}));
       },
       "POST", "/api/quarn/builds/10/files", "", "type=patch&upload_type=deferred_resumable",
       R"({"file":{"id":3,"upload_url":"https://up","upload_params":{"a":"1"},"upload_headers":{"X-Goog_Thing":"v"}}})"},
      {"CreateBuildFile type only",
       [](const Client& c) {
         c.CreateBuildFile({10, "archive", "", "", ""});
       },
       "POST", "/api/quarn/builds/10/files", "", "type=archive", "{}"},
      {"FinalizeBuildFile",
       [](const Client& c) {
         // The first two numbers are the build and file ids in the path; the size is the one value
         // in the body.
         c.FinalizeBuildFile({10, 3, 1234});
       },
       "POST", "/api/quarn/builds/10/files/3", "", "size=1234", "{}"},
      {"BuildFileShards",
       [](const Client& c) {
         // Here the key is also sent in the query as api_key, in addition to the Authorization
         // header that the loop checks.
         auto r = c.BuildFileShards({10, 3});
         ASSERT_EQ(r.Shards.size(), 1u);
         // The reply writes "SHARDS" and "ID" in capitals: field names are matched without regard
         // to case.
         EXPECT_EQ(r.Shards[0]->ID, "ab");
         EXPECT_EQ(r.Shards[0]->Size, 5);
       },
       "GET", "/api/quarn/builds/10/files/3/shards", "api_key=KEY-1", "", R"({"SHARDS":[{"ID":"ab","size":5}]})"},
      {"BuildFileCachedShards",
       [](const Client& c) {
         // The same tolerance with other spellings, "Shards" and "SIZE".
         EXPECT_EQ(c.BuildFileCachedShards({10, 3}).Shards.size(), 1u);
       },
       "GET", "/api/quarn/builds/10/files/3/cached-shards", "api_key=KEY-1", "",
       R"({"Shards":[{"id":"ab","SIZE":5}]})"},
      {"ListStorageCredentials",
       [](const Client& c) {
         // A page size of 0 and an empty token are both left out of the query.
         auto r = c.ListStorageCredentials({0, ""});
         ASSERT_EQ(r.Credentials.size(), 1u);
         EXPECT_EQ(r.NextPageToken, "t");
       },
       "GET", "/api/storage/credentials", "", "", R"({"credentials":[{"slug":"c"}],"next_page_token":"t"})"},
      {"CreateS3Credentials",
       [](const Client& c) {
         // The four values after the slug are packed into one JSON object, which becomes the
         // "payload" form value; see S3Payload.
         EXPECT_EQ(c.CreateS3Credentials({"s3c", "eu", "AK", "AKID", "ST"}).UUID, "u");
       },
       "POST", "/api/storage/credentials", "", S3Payload(), R"({"uuid":"u"})"},
      {"CreateGCSCredentials",
       [](const Client& c) {
         // The entries are given as b, a and must be written as a, b, so that the payload text
         // does not depend on the caller's order.
         c.CreateGCSCredentials({"g", {{"b", "2"}, {"a", "1"}}});
       },
       "POST", "/api/storage/credentials", "",
       "payload=" + core::QueryEscape(R"({"a":"1","b":"2"})") + "&provider=gcs&slug=g", "{}"},
      {"ListStorageBuckets",
       [](const Client& c) {
         // The storage calls spell their keys with hyphens, "page-size" and not "page_size". A
         // reply without a next token leaves the optional empty, which marks the last page.
         EXPECT_FALSE(c.ListStorageBuckets({10, "tok"}).NextPageToken.has_value());
       },
       "GET", "/api/storage/buckets", "page-size=10&page-token=tok", "", R"({"buckets":[]})"},
      {"ListStorageBuckets without keys",
       [](const Client& c) {
         c.ListStorageBuckets({0, ""});
       },
       "GET", "/api/storage/buckets", "", "", "{}"},
      {"CreateStorageBucket",
       [](const Client& c) {
         // The empty object prefix is still sent, as "object-prefix=", unlike the optional version
         // in CreateBuild.
         c.CreateStorageBucket({"s", "s3", "b", "", "c"});
       },
       "POST", "/api/storage/buckets", "", "bucket-name=b&credentials-slug=c&object-prefix=&provider=s3&slug=s", "{}"},
      {"UpdateStorageBucket",
       [](const Client& c) {
         // In a path the space becomes %20. The "+" of form encoding would be read there as a
         // literal plus sign.
         c.UpdateStorageBucket({"my bucket", "c"});
       },
       "PUT", "/api/storage/buckets/my%20bucket", "", "credentials-slug=c", "{}"},
      {"SetGameBucket",
       [](const Client& c) {
         c.SetGameBucket({"g", "b"});
       },
       "POST", "/api/storage/set-game-bucket", "", "bucket-slug=b&game-slug=g", "{}"},
  };
}

TEST(EndpointsTest, EveryEndpointSendsItsRequestAndDecodesItsReply) {
  // Guards the reply text, which the loop replaces while the server's handler may read it from
  // another thread.
  std::mutex mu;
  std::string reply;
  LoopbackServer server([&](const SeenRequest&) {
    std::lock_guard lock(mu);
    return Reply("200 OK", reply);
  });
  // Limiter and RetryPatterns are left unset, so Do waits for no turn and makes a single try.
  Client client;
  client.Key = std::string(kKey);
  client.HTTPClient = webrig::timeout::NewClient(core::kSecond * 5, core::kSecond * 5);
  // The closing slash is deliberate input: the expected paths still have one slash after "/api".
  client.BaseURL = server.URL() + "/api/";
  client.UserAgent = "vestoria-test";
  client.AcceptedLanguage = "*";

  // The server keeps the requests of all earlier cases, so this counts those already checked and
  // is the index of the next one.
  size_t seen = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      reply = c.reply;
    }
    try {
      c.call(client);
    } catch (const core::Error& e) {
      // An error is noted under the case's name, and the checks of the request below still run.
      ADD_FAILURE() << e.what();
    }
    std::vector<SeenRequest> all = server.Seen();
    // Stops the whole test on a miscount, since the index below might not exist and later cases
    // would be compared with the wrong request.
    ASSERT_EQ(all.size(), seen + 1);
    const SeenRequest& r = all[seen++];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.Path(), c.path);
    EXPECT_EQ(r.QueryString(), c.query);
    // QueryString alone may not tell "/x" from "/x?", so the raw target is searched for the mark
    // itself.
    EXPECT_EQ(r.target.find('?') != std::string::npos, !c.query.empty()) << r.target;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Authorization"), kKey);
    EXPECT_EQ(r.Header("Accept"), "application/vnd.tovik.v2");
    EXPECT_EQ(r.Header("User-Agent"), "vestoria-test");
    EXPECT_EQ(r.Header("Accept-Language"), "*");
    // POST and PUT have a form body and must name its type, even when the body is empty as for
    // DownloadFromServer.
    if (c.method != "GET") {
      EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    }
  }
}

TEST(EndpointsTest, URLBuildersPutTheKeyAndKeysInOrder) {
  // No HTTP client is set, because building a URL sends nothing.
  Client client;
  client.Key = std::string(kKey);
  client.BaseURL = "https://api.test/v2/";
  // The UUID is unset at first, so the key is the whole query.
  MakeUploadDownloadURLParams up{3, "", {}};
  EXPECT_EQ(client.MakeUploadDownloadURL(up), "https://api.test/v2/uploads/3/download?api_key=KEY-1");
  up.UUID = "sess";
  // The sorted order puts download_key_id before uuid, although uuid was set first.
  up.Credentials.DownloadKeyID = 4;
  EXPECT_EQ(client.MakeUploadDownloadURL(up),
            "https://api.test/v2/uploads/3/download?api_key=KEY-1&download_key_id=4&uuid=sess");

  // With no sub type given the path ends in "default"; setting "optimized" below replaces that
  // segment.
  MakeBuildDownloadURLParams bp{8, "archive", "", "", {}};
  EXPECT_EQ(client.MakeBuildDownloadURL(bp), "https://api.test/v2/builds/8/download/archive/default?api_key=KEY-1");
  bp.SubType = "optimized";
  bp.Credentials.Password = "pw";
  EXPECT_EQ(client.MakeBuildDownloadURL(bp),
            "https://api.test/v2/builds/8/download/archive/optimized?api_key=KEY-1&password=pw");

  EXPECT_EQ(client.MakeBuildFileDownloadURL({10, 3}),
            "https://api.test/v2/quarn/builds/10/files/3/download?api_key=KEY-1");
  // The shard's number 7 becomes its own path segment, after the build and file ids.
  EXPECT_EQ(client.MakeShardDownloadURL({10, 3, 7}),
            "https://api.test/v2/quarn/builds/10/files/3/cached-shards/7/download?api_key=KEY-1");
}

TEST(EndpointsTest, PathsJoinWithOneSlashAndValuesEncodeInKeyOrder) {
  Client client;
  // Three closing slashes here and two leading ones in the path below must shrink to a single "/".
  // The slash at the path's end goes too.
  client.BaseURL = "http://h/base///";
  EXPECT_EQ(client.MakePath("//x/y/"), "http://h/base/x/y");
  // Keys are sorted, but the two multi_addrs values keep the order in which they were given, "a b"
  // before "c". The "&" must become %26, or it would end the value.
  Values v = {{"zeta", "1"}, {"multi_addrs", "a b"}, {"alpha", "&"}, {"multi_addrs", "c"}};
  EXPECT_EQ(client.MakeValuesPath(v, "/p"), "http://h/base/p?alpha=%26&multi_addrs=a+b&multi_addrs=c&zeta=1");
  // Without values no "?" is added.
  EXPECT_EQ(client.MakeValuesPath({}, "/p"), "http://h/base/p");

  Query q = client.NewQuery("/t");
  // The fraction .500 is written as .5, without trailing zeros, and the offset is kept. Its "+"
  // must be sent as %2B, because a bare "+" in a query reads as a space.
  core::Time t = core::Time::Parse3339("2026-12-15T10:00:00.500+02:00");
  q.AddTime("at", t);
  // An absent time, a zero and an empty text each add nothing to the query.
  q.AddTimePtr("none", std::nullopt);
  q.AddInt64IfNonZero("zero", 0);
  q.AddStringIfNonEmpty("empty", "");
  // The plain AddInt64 writes its number unconditionally, and a negative one keeps its sign.
  q.AddInt64("n", -3);
  EXPECT_EQ(q.URL(), "http://h/base/t?at=2026-12-15T10%3A00%3A00.5%2B02%3A00&n=-3");
}

}  // namespace
}  // namespace vestapi
