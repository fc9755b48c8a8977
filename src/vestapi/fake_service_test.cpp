// The client against the Python fake service of the end-to-end tests
// (tests/fake_service), started here on 127.0.0.1: the fake and the client
// must agree on every route they share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "testing/error_of_test.h"
#include "vestapi/client.h"
#include "vestapi/response.h"
#include "testing/fake_service_test.h"
#include "vestapi/spec.h"
#include "webrig/timeout/client.h"

namespace vestapi {
namespace {

using ::testing::HasSubstr;

// Runs the fake service with some state until destroyed.
class FakeService {
 public:
  // The setup text runs after "a = s.api", so each test scripts the fake's state through `a`. The
  // first line the process prints is taken as its base URL, and its trailing slashes are cut so
  // that a route such as "/profile" can be appended without doubling the slash.
  explicit FakeService(const std::string& setup) : proc_({"api"}, "a = s.api\n" + setup, "s.url('/')") {
    url_ = proc_.FirstLine();
    while (!url_.empty() && url_.back() == '/') url_.pop_back();
  }
  const std::string& URL() const { return url_; }

 private:
  testing_support::FakeServiceProcess proc_;
  std::string url_;
};

// A clock that tells real time and runs real timers but never waits: only Sleep is replaced, so
// the client's retry pauses cost nothing and a test can count them.
class NoSleep final : public core::Clock {
 public:
  core::Time Now() const override { return core::SystemClock()->Now(); }
  MonoTime MonotonicNow() const override { return core::SystemClock()->MonotonicNow(); }
  core::Timer AfterFunc(core::Duration d, std::function<void()> fn) override {
    return core::SystemClock()->AfterFunc(d, std::move(fn));
  }
  // Ignores both the context and the duration and returns true at once, so the caller carries on
  // after every pause.
  bool Sleep(const core::Context&, core::Duration) override {
    ++sleeps;
    return true;
  }
  // A plain int without a lock: tests read it after the client call has returned, on the same
  // thread.
  int sleeps = 0;
};

// Builds a client that talks to the fake. The clock is shared rather than handed over, so the test
// keeps its own pointer and can read the sleep count afterwards.
std::shared_ptr<Client> Make(const FakeService& fake, std::string key, std::shared_ptr<core::Clock> clock) {
  auto c = ClientWithKey(std::move(key));
  c->HTTPClient = webrig::timeout::NewClient(core::kSecond * 5, core::kSecond * 10);
  c->SetServer(fake.URL());
  c->Clock = std::move(clock);
  return c;
}

using testing_support::ErrorThrownBy;

TEST(FakeServiceTest, PublishingRoundTrip) {
  // The ids chain together: game 7 owns upload 8, upload 8 owns build 9, and the channel points at
  // both 8 and 9. The checks below look for these numbers. The last line makes GET /profile answer
  // 503 once, which the first call has to survive.
  FakeService fake(
      "g = a.add_game(id=7, title='Hop', traits=['p_linux', 'has_demo'])\n"
      "u = a.add_upload(7, id=8, channel_name='linux-64')\n"
      "b = a.add_build(8, id=9)\n"
      "a.add_build_file(9, type='signature')\n"
      "a.add_channel('tester/hop', 'linux-64', head=9, upload_id=8)\n"
      "a.fail('GET', r'^/profile$', 503, times=1)\n");
  auto clock = std::make_shared<NoSleep>();
  auto c = Make(fake, "test-key", clock);
  try {
    // The first attempt gets the 503, the client sleeps once and tries again, and the second
    // attempt returns the profile.
    EXPECT_EQ(c->GetProfile().User->Username, "tester");
    EXPECT_EQ(clock->sleeps, 1);  // the scripted 503
    EXPECT_TRUE(c->QuarnStatus().Success);

    // Games is optional; a missing list becomes an empty one, so the size check reports it before
    // games[0] is touched.
    auto games = c->ListProfileGames().Games.value_or(std::vector<std::shared_ptr<Game>>{});
    ASSERT_EQ(games.size(), 1u);
    // The fake stores the traits 'p_linux' and 'has_demo' as plain strings; the client has to turn
    // them into the platform value "all" and a true flag.
    EXPECT_EQ(games[0]->Platforms.Linux, "all");
    EXPECT_TRUE(games[0]->HasDemo);
    ASSERT_TRUE(games[0]->CreatedAt.has_value());

    // Written in mixed case on purpose: the channel was added as 'tester/hop' and 'linux-64', and
    // the lookups below must still find it.
    Spec spec = ParseSpec("Tester/Hop:Linux-64");
    auto channels = c->ListChannels(spec.Target).Channels;
    // Must come before the indexing below: operator[] on an absent name would insert an empty
    // entry, and reading its Head would crash the test instead of failing it. It also checks that
    // the hyphen survives in the key.
    ASSERT_EQ(channels.count("linux-64"), 1u);
    ASSERT_NE(channels["linux-64"]->Head, nullptr);
    EXPECT_EQ(channels["linux-64"]->Head->ID, 9);
    auto head = c->GetChannel(spec.Target, spec.Channel).Channel->Head;
    EXPECT_NE(FindBuildFile("signature", head->Files), nullptr);

    // Only target, channel and user version are sent. The parent build 9 and the upload 8 come
    // from the channel's current head and upload.
    auto created = c->CreateBuild({spec.Target, spec.Channel, "1.1"});
    EXPECT_EQ(created.Build.ParentBuild.ID, 9);
    EXPECT_EQ(created.Build.Upload.ID, 8);
    // The two empty strings are optional fields, which CreateBuildFile leaves out of the request.
    auto file = c->CreateBuildFile({created.Build.ID, "patch", "", "deferred_resumable", ""}).File;
    ASSERT_NE(file, nullptr);
    EXPECT_THAT(file->UploadURL, HasSubstr("/storage-uploads/"));
    EXPECT_EQ(file->UploadHeaders.count("Content-Type"), 1u);
    EXPECT_EQ(FindBuildFile("patch", c->ListBuildFiles(created.Build.ID).Files), nullptr);  // still uploading
    // No bytes are uploaded in this test; finalizing with a size is enough for the fake to list
    // the file, with 4096 as its size. The listing just before and the one just after show the
    // change.
    c->FinalizeBuildFile({created.Build.ID, file->ID, 4096});
    auto patch = FindBuildFile("patch", c->ListBuildFiles(created.Build.ID).Files);
    ASSERT_NE(patch, nullptr);
    EXPECT_EQ(patch->Size, 4096);
    EXPECT_TRUE(c->BuildFileShards({created.Build.ID, file->ID}).Shards.empty());

    // The credentials go first because the bucket names them by their slug "s3c". Listing the
    // buckets must then return those credentials inside the bucket.
    c->CreateS3Credentials({"s3c", "eu", "AK", "AKID", "ST"});
    c->CreateStorageBucket({"bk", "s3", "bucket", "", "s3c"});
    auto buckets = c->ListStorageBuckets({0, ""});
    ASSERT_EQ(buckets.Buckets.size(), 1u);
    ASSERT_NE(buckets.Buckets[0]->Credentials, nullptr);
    EXPECT_EQ(buckets.Buckets[0]->Credentials->Slug, "s3c");
  } catch (const core::Error& e) {
    FAIL() << e.what();
  }
}

// Three kinds of refusal: a bad key and an unknown game, which become API errors with a status
// code, and a server failure whose body is not JSON.
TEST(FakeServiceTest, RefusalsAreAPIErrors) {
  FakeService fake("a.fail('GET', r'^/users/', 500, body='<html>down</html>')\n");
  auto clock = std::make_shared<NoSleep>();

  core::Error bad_key = ErrorThrownBy([&] { Make(fake, "wrong", clock)->GetProfile(); });
  ASSERT_NE(AsAPIError(bad_key), nullptr);
  EXPECT_EQ(AsAPIError(bad_key)->StatusCode, 401);

  auto c = Make(fake, "test-key", clock);
  core::Error missing = ErrorThrownBy([&] { c->GetGame({"no-such-uuid", {}}); });
  ASSERT_NE(AsAPIError(missing), nullptr);
  EXPECT_STREQ(missing.what(), "Vestoria API error (404): /games/no-such-uuid: game not found");

  // The message is built from the HTTP status and the path; the HTML body does not appear in it.
  EXPECT_STREQ(ErrorThrownBy([&] { c->GetUser({1}); }).what(), "Server error: HTTP 500 Internal Server Error for /users/1");
  // None of 401, 404 and 500 led to a pause, unlike the 503 in the test above.
  EXPECT_EQ(clock->sleeps, 0);
}

}  // namespace
}  // namespace vestapi
