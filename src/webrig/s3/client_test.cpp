// The S3 client and upload manager against the fake store of the end-to-end
// tests (tests/fake_service/s3.py), started here on 127.0.0.1; the fake
// checks every request's signature with its own implementation.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "core/error.h"
#include "core/io/buffer.h"
#include "webrig/s3/client.h"
#include "webrig/s3/fake_s3.h"
#include "webrig/s3/manager.h"
#include "webrig/s3/sigv4.h"

namespace webrig::s3 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testing::Body;
using testing::ErrorThrownBy;
using testing::FakeS3;
using testing::kCreds;
using testing::Session;

// Each test gets a new fixture and with it a new fake store, so request counts and stored objects
// start from nothing.
class S3Test : public ::testing::Test {
 protected:
  // Registers the same key, secret and token as kCreds, which Session uses by default; without
  // them the fake would have no credentials to match the signatures against.
  void SetUp() override {
    ASSERT_FALSE(fake_.Endpoint().empty());
    fake_.Eval("s3.add_credentials('AKIDTEST', 'secret/with+chars', token='session-token-1')");
  }
  FakeS3 fake_;
};

// The space in the key also puts URL escaping and the signed path to the test, since the object
// must turn up under its unescaped name.
TEST_F(S3Test, UploadsInPartsAndAssembles) {
  auto client = Session(fake_);
  std::string data = Body(12 * 1024 * 1024);
  core::io::BytesReader body(data);
  Upload(*client, core::Context(), "bucket", "builds/1/patch file.bin", body);

  // Eval gives back Python's printed form, so the expected digest is wrapped in single quotes.
  EXPECT_EQ(fake_.Eval("hashlib.sha256(s3.objects[('bucket', 'builds/1/patch file.bin')]).hexdigest()"),
            "'" + SHA256Hex(data) + "'");
  EXPECT_EQ(fake_.Count("PUT", "partNumber"), 3);  // 5 + 5 + 2 MiB
  EXPECT_EQ(fake_.Eval("s3.aborts"), "[]");
  // The region is the one Session passes to NewSession, as the fake read it from the requests.
  EXPECT_EQ(fake_.Eval("set(s3.regions)"), "{'eu-west-3'}");
}

// The first read gives 0 bytes, so the source returns null for part 1 and UploadParts puts an
// empty buffer in its place.
TEST_F(S3Test, EmptyBodyIsOneEmptyPart) {
  auto client = Session(fake_);
  core::io::BytesReader body(std::string_view{});
  Upload(*client, core::Context(), "bucket", "empty", body);
  EXPECT_EQ(fake_.Eval("s3.objects[('bucket', 'empty')]"), "b''");
}

TEST_F(S3Test, PartFailingOnceIsRetried) {
  auto client = Session(fake_);
  // 6 MiB makes parts of 5 and 1 MiB. Only part 2 is scripted to fail, and only once, so it is
  // sent twice.
  fake_.Eval("s3.fail('part', status=500, part=2, times=1)");
  std::string data = Body(6 * 1024 * 1024);
  core::io::BytesReader body(data);
  Upload(*client, core::Context(), "bucket", "k", body);
  EXPECT_EQ(fake_.Eval("hashlib.sha256(s3.objects[('bucket', 'k')]).hexdigest()"), "'" + SHA256Hex(data) + "'");
  EXPECT_EQ(fake_.Count("PUT", "partNumber", "2"), 2);
}

TEST_F(S3Test, PartFailingFourTimesAbortsTheUpload) {
  auto client = Session(fake_);
  // Four failures use up the first attempt and all MaxRetries = 3 retries; with times=3 the last
  // retry would succeed. The 1000 bytes fit in one part, so every counted PUT belongs to part 1.
  fake_.Eval("s3.fail('part', status=500, part=1, times=4)");
  std::string data = Body(1000);
  core::io::BytesReader body(data);
  core::Error err = ErrorThrownBy([&] { Upload(*client, core::Context(), "bucket", "k", body); });
  EXPECT_THAT(err.what(), HasSubstr("s3: UploadPart bucket/k: HTTP 500: InternalError: scripted"));
  EXPECT_EQ(fake_.Count("PUT", "partNumber"), 4);  // first try and 3 retries
  EXPECT_EQ(fake_.Eval("len(s3.aborts)"), "1");
  // After the abort neither a finished object nor an open upload may be left in the store.
  EXPECT_EQ(fake_.Eval("s3.objects"), "{}");
  EXPECT_EQ(fake_.Eval("s3.uploads"), "{}");
}

// Each row departs from the registered credentials in one field, so the code in the reply shows
// which check refused it.
TEST_F(S3Test, RefusedCredentialsAreNotRetriedNorPrinted) {
  struct Case {
    const char* name;
    Credentials creds;
    const char* code;
  };
  const Case cases[] = {
      {"wrong secret", {"AKIDTEST", "not-the-secret", "session-token-1"}, "HTTP 403: SignatureDoesNotMatch"},
      {"no token", {"AKIDTEST", "secret/with+chars", ""}, "HTTP 403: InvalidToken"},
      {"wrong token", {"AKIDTEST", "secret/with+chars", "session-token-2"}, "HTTP 403: InvalidToken"},
      {"unknown key", {"AKIDOTHER", "secret/with+chars", "session-token-1"}, "HTTP 403: InvalidAccessKeyId"},
  };
  // Runs on across the rows because they share one fake: the expected totals are 1, 2, 3, 4, and a
  // single retry would push the count past its row.
  int posts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Session(fake_, c.creds);
    core::Error err = ErrorThrownBy([&] { client->CreateMultipartUpload(core::Context(), "bucket", "k"); });
    EXPECT_THAT(err.what(), HasSubstr(c.code));
    // Verbose() is searched as well as what(), so details left out of the short message are
    // covered too.
    EXPECT_THAT(err.Verbose(), Not(HasSubstr(c.creds.SecretAccessKey)));
    // An empty string is a substring of every text, so the row without a token would fail this
    // check.
    if (!c.creds.SessionToken.empty()) {
      EXPECT_THAT(err.Verbose(), Not(HasSubstr(c.creds.SessionToken)));
    }
    EXPECT_EQ(fake_.Count("POST", "uploads"), ++posts);  // a 4xx is final
  }
}

TEST_F(S3Test, RedirectsAreRefused) {
  auto client = Session(fake_);
  // The redirect points back at the fake with the same query. A 307 keeps the method, so following
  // it would show up as a second POST with "uploads".
  fake_.Eval("s3.fail('create', status=307, location=s.url('/s3/bucket/k') + '?uploads')");
  core::Error err = ErrorThrownBy([&] { client->CreateMultipartUpload(core::Context(), "bucket", "k"); });
  EXPECT_THAT(err.what(), HasSubstr("refusing to follow a redirect"));
  EXPECT_EQ(fake_.Count("POST", "uploads"), 1);
}

// Counts the exchanges that go out.
class CountingTransport final : public timeout::Transport {
 public:
  // Shares ownership of the wrapped transport, which keeps it alive after the client's own
  // transport has been replaced.
  explicit CountingTransport(std::shared_ptr<timeout::Transport> inner) : inner_(std::move(inner)) {}
  timeout::Response RoundTrip(const timeout::Request& req) override {
    // Counted before forwarding, so an exchange that ends in an exception is counted too.
    ++count;
    return inner_->RoundTrip(req);
  }
  // Atomic because a transport may be called from several threads.
  std::atomic<int> count{0};

 private:
  std::shared_ptr<timeout::Transport> inner_;
};

TEST_F(S3Test, NetworkFailuresAreRetried) {
  // A port that was just free: nothing listens there.
  std::string port = fake_.Eval("__import__('socket').create_server(('127.0.0.1', 0)).getsockname()[1]");
  auto http = timeout::NewClient(core::kSecond * 5, core::kSecond * 5);
  // The original transport has to be fetched before SetTransport replaces it; the wrapper then
  // forwards to it.
  auto counting = std::make_shared<CountingTransport>(http->GetTransport());
  http->SetTransport(counting);
  // Built directly instead of through Session, which would point the client at the running fake.
  // Plain http is accepted here because the host is a loopback address.
  Client client("eu-west-3", kCreds, EndpointFromURL("http://127.0.0.1:" + port), http);
  // The pauses become 1, 2 and 4 ms instead of 200, 400 and 800 ms.
  client.RetryDelay = core::kMillisecond;
  core::Error err = ErrorThrownBy([&] { client.AbortMultipartUpload(core::Context(), "bucket", "k", "id"); });
  EXPECT_THAT(err.what(), HasSubstr("s3: AbortMultipartUpload bucket/k: "));
  // One attempt and three retries, each reaching the transport.
  EXPECT_EQ(counting->count.load(), 4);
}

TEST(S3Endpoint, OnlyHTTPSUnlessLoopback) {
  struct Case {
    const char* url;
    const char* base;  // null: refused
  };
  const Case cases[] = {
      {"https://s3.example.com/", "https://s3.example.com"},
      {"https://s3.example.com/prefix/", "https://s3.example.com/prefix"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://127.8.9.10/s3", "http://127.8.9.10/s3"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://LocalHost:80", "http://localhost:80"},
      {"http://s3.example.com", nullptr},
      {"http://127.0.0.1.example.com", nullptr},
      {"http://10.0.0.1:9000", nullptr},
      {"ftp://127.0.0.1/", nullptr},
      {"https://user:pw@s3.example.com", nullptr},
      {"https://s3.example.com/?x=1", nullptr},
      {"s3.example.com", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.base == nullptr) {
      EXPECT_THAT(ErrorThrownBy([&] { EndpointFromURL(c.url); }).what(), HasSubstr("s3: endpoint "));
    } else {
      EXPECT_EQ(EndpointFromURL(c.url).Base, c.base);
    }
  }
  EXPECT_THAT(ErrorThrownBy([&] { EndpointFromURL("http://s3.example.com"); }).what(),
              HasSubstr("must use https (plain http is allowed only for a loopback host)"));
}

// Changes the environment of the whole process, so both variables are cleared first, against
// values inherited from the shell, and again at the end for the tests that follow.
TEST(S3Endpoint, EnvironmentAndAddresses) {
  ::unsetenv("AWS_ENDPOINT_URL_S3");
  ::unsetenv("AWS_ENDPOINT_URL");
  EXPECT_EQ(EndpointFromEnvironment().Base, "");
  auto http = timeout::NewClient(core::kSecond, core::kSecond);
  // ObjectURL only builds a string, so nothing is sent through this client.
  Client virtual_hosted("us-east-2", kCreds, EndpointFromEnvironment(), http);
  EXPECT_EQ(virtual_hosted.ObjectURL("bucket", "a b/c$d", "uploads"),
            "https://bucket.s3.us-east-2.amazonaws.com/a%20b/c%24d?uploads");
  // The bucket becomes the front of the host name here, so characters that end or split a host
  // must be refused: with "evil.com/x?" the host would be evil.com and the rest path and query.
  // '@', ':' and '#' would likewise start another URL part.
  for (const char* bad : {"", "evil.com/x?", "a@b", "Upper", "a:1", "b#"}) {
    EXPECT_THROW(virtual_hosted.ObjectURL(bad, "k"), core::Error) << bad;
  }

  ::setenv("AWS_ENDPOINT_URL", "https://generic.example.com", 1);
  // The S3 variable is still unset, so the general one decides.
  EXPECT_EQ(EndpointFromEnvironment().Base, "https://generic.example.com");
  ::setenv("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9/store/", 1);
  // Both variables are set now and the S3 one wins. Its trailing '/' is dropped, so the address
  // below has no double slash.
  Client path_style("us-east-2", kCreds, EndpointFromEnvironment(), http);
  EXPECT_EQ(path_style.ObjectURL("bucket", "k/x"), "http://127.0.0.1:9/store/bucket/k/x");
  ::setenv("AWS_ENDPOINT_URL_S3", "http://s3.example.com", 1);
  // The general variable still holds a valid https address, so this shows that a bad S3 endpoint
  // throws instead of falling back to it.
  EXPECT_THROW(EndpointFromEnvironment(), core::Error);
  ::unsetenv("AWS_ENDPOINT_URL_S3");
  ::unsetenv("AWS_ENDPOINT_URL");

  EXPECT_THROW(Client("", kCreds, {}, http), core::Error);
}

}  // namespace
}  // namespace webrig::s3
