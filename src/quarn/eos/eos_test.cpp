/*
 * Exercises opening, redaction, start-up wiring and redirects with fakes in place of a network:
 * one transport serves a fixed body, another answers with a chain of redirects, and a fake handler
 * records the URLs it is given. Handlers and defaults belong to the whole process, so the tests
 * that register handlers use different schemes, and those that set a default consumer put null
 * back at their end. The default client is not put back, so no test may count on which one it
 * finds.
 */
#include "quarn/eos/eos.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "webrig/timeout/client.h"
#include "webrig/timeout/http.h"

namespace quarn::eos {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Reads until a read gives 0, which stands for end of file. The 7-byte buffer makes longer
// contents take several reads: "remote bytes" (12 bytes) needs at least two, so a file that loses
// its position between reads shows up.
std::string ReadAll(core::io::File& f) {
  std::string out;
  std::byte buf[7];
  for (size_t n; (n = f.Read(buf)) > 0;) out.append(reinterpret_cast<const char*>(buf), n);
  return out;
}

TEST(Open, DevNullIsEmptyEverywhere) {
  std::unique_ptr<core::io::File> f = Open("/dev/null");
  std::byte buf[4];
  EXPECT_EQ(f->Read(buf), 0u);
  // Reading at an offset past the end of an empty file must report end of file, not throw.
  EXPECT_EQ(f->ReadAt(buf, 10), 0u);
  EXPECT_EQ(f->Seek(0, core::io::Whence::kEnd), 0);
  EXPECT_EQ(f->Seek(0, core::io::Whence::kCurrent), 0);
  try {
    f->Seek(5, core::io::Whence::kStart);
    ADD_FAILURE() << "seek succeeded";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "cannot seek into /dev/null");
  }
  core::io::FileInfo info = f->Stat();
  EXPECT_EQ(info.Name(), "/dev/null");
  EXPECT_EQ(info.Size(), 0);
  EXPECT_EQ(info.Mode(), core::io::FileMode(0644));
  EXPECT_TRUE(info.ModTime().IsZero());
  f->Close();
}

TEST(Open, LocalNames) {
  std::string tmpl = (fs::temp_directory_path() / "eos-test-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so tmpl must be a writable string and
  // holds the real directory afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string cwd = fs::current_path();
  // The relative names below resolve against the working directory, so the test moves into the
  // temporary one and has to move back before deleting it.
  fs::current_path(tmpl);
  std::ofstream("plain.txt") << "plain";
  fs::create_directory("a:b");
  std::ofstream("a:b/c") << "colon";  // a scheme "a" without a handler
  std::ofstream("100%") << "percent";

  EXPECT_EQ(ReadAll(*Open("plain.txt")), "plain");
  EXPECT_EQ(ReadAll(*Open(tmpl + "/plain.txt")), "plain");
  EXPECT_EQ(ReadAll(*Open("a:b/c")), "colon");
  // Here the first segment is "." and the colon comes after a slash, so no scheme is read at all.
  // The line above reaches the same file by the other route, through the unknown scheme "a".
  EXPECT_EQ(ReadAll(*Open("./a:b/c")), "colon");
  // A name that does not parse is not opened, even though the file exists.
  EXPECT_THROW(Open("100%"), core::Error);
  // A pipe nobody writes to opens at once and reads as empty.
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  // A plain blocking open of a pipe for reading waits for a writer, and none comes here, so an
  // Open that blocked would hang the test instead of failing it.
  EXPECT_EQ(ReadAll(*Open("pipe")), "");
  try {
    Open("missing.txt");
    ADD_FAILURE() << "opened a missing file";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "open missing.txt: no such file or directory");
    // The text alone is not enough: callers must also be able to recognise the error as a missing
    // file.
    EXPECT_TRUE(core::IsNotExist(e));
  }
  fs::current_path(cwd);
  fs::remove_all(tmpl);
}

// Serves "remote bytes" for any URL, honouring "Range: bytes=N-".
class ContentTransport : public webrig::timeout::Transport {
 public:
  webrig::timeout::Response RoundTrip(const webrig::timeout::Request& req) override {
    urls.push_back(req.URL);
    const std::string data = "remote bytes";
    // Skips the six characters of "bytes=", and stoll stops at the dash, so "bytes=5-" gives 5. A
    // request without a Range header makes substr throw, so the transport only suits clients that
    // send one.
    int64_t start = std::stoll(req.Headers.Get("Range").substr(6));
    webrig::timeout::Response resp;
    resp.URL = req.URL;
    resp.StatusCode = 206;
    // The last position is inclusive. From start 5 the 12 bytes give "bytes 5-11/12" and a content
    // length of 7; the total after the slash is where a client can learn the file's size from a
    // partial response.
    resp.Headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", start, data.size() - 1, data.size()));
    resp.ContentLength = static_cast<int64_t>(data.size()) - start;
    resp.Body = std::make_unique<StringBody>(data.substr(static_cast<size_t>(start)));
    return resp;
  }
  std::vector<std::string> urls;

 private:
  struct StringBody : core::io::ReadCloser {
    explicit StringBody(std::string s) : s(std::move(s)) {}
    size_t Read(core::io::ByteSpan buf) override {
      // Once pos reaches the end this is 0, which the reader takes as end of body.
      size_t n = std::min(buf.size(), s.size() - pos);
      std::memcpy(buf.data(), s.data() + pos, n);
      pos += n;
      return n;
    }
    void Close() override {}
    std::string s;
    size_t pos = 0;
  };
};

TEST(Open, RemoteNamesGoThroughTheClient) {
  auto transport = std::make_shared<ContentTransport>();
  auto client = std::make_shared<webrig::timeout::Client>(transport);
  // The second name has its scheme in upper case and a query: it must still count as remote, and
  // the query must stay out of the name that Stat gives. No TLS takes place, since the transport
  // answers directly.
  for (const char* name : {"http://127.0.0.1:1/x/file.bin", "HTTPS://h/y/file.bin?api_key=secret"}) {
    std::unique_ptr<core::io::File> f = Open(name, {WithHTTPClient(client)});
    ASSERT_NE(AsHTTPFile(f.get()), nullptr) << name;
    EXPECT_EQ(ReadAll(*f), "remote bytes") << name;
    EXPECT_EQ(f->Stat().Name(), "file.bin");
    EXPECT_EQ(f->Stat().Size(), 12);
    f->Close();
  }
  // One request per file: opening, reading to the end and asking for the size must share a single
  // response.
  EXPECT_EQ(transport->urls.size(), 2u);
  EXPECT_EQ(AsHTTPFile(Open("/dev/null").get()), nullptr);
}

class FakeHandler : public Handler {
 public:
  explicit FakeHandler(std::string scheme) : scheme_(std::move(scheme)) {}
  Resource MakeResource(const core::URL& url) override {
    // Recorded before the check below, so a URL that is refused counts as seen too. The start-up
    // test relies on this when it opens "/bad".
    seen.push_back(url);
    if (url.Path == "/bad") throw core::New("unrecognized fake pattern: /bad");
    return Resource{.GetURL = [] { return std::string("http://127.0.0.1:1/"); }, .NeedsRenewal = {}};
  }
  std::string Scheme() const override { return scheme_; }
  std::vector<core::URL> seen;

 private:
  std::string scheme_;
};

TEST(Open, RegisteredSchemesReachTheirHandler) {
  auto handler = std::make_shared<FakeHandler>("fakefs");
  RegisterHandler(handler);
  try {
    RegisterHandler(std::make_shared<FakeHandler>("fakefs"));
    ADD_FAILURE() << "registered twice";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "already have a handler for fakefs:");
  }
  // The handler accepts this URL, but the address it hands back is port 1 of the local machine,
  // where no server is expected, so the open itself fails. What matters is what the handler
  // received: the scheme in lower case, and the path and query apart.
  EXPECT_THROW(Open("FAKEFS:///uploads/5?api_key=k"), core::Error);
  ASSERT_EQ(handler->seen.size(), 1u);
  EXPECT_EQ(handler->seen[0].Scheme, "fakefs");
  EXPECT_EQ(handler->seen[0].Path, "/uploads/5");
  EXPECT_EQ(handler->seen[0].RawQuery, "api_key=k");
  try {
    Open("fakefs:///bad");
    ADD_FAILURE() << "opened";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "unrecognized fake pattern: /bad");
  }
}

TEST(WireStartUp, FirstHandlerStaysDefaultsAreReplaced) {
  auto first = std::make_shared<FakeHandler>("wirefs");
  auto client = webrig::timeout::NewClient(core::kSecond, core::kSecond);
  quarn::state::Consumer consumer;
  consumer.OnMessage = [](std::string_view, std::string_view) {};
  WireStartUp(first, consumer, client);
  auto client2 = webrig::timeout::NewClient(core::kSecond, core::kSecond);
  // The second call repeats the scheme, which must neither throw nor replace the first handler,
  // while its consumer and client do take over.
  WireStartUp(std::make_shared<FakeHandler>("wirefs"), quarn::state::Consumer{}, client2);
  EXPECT_EQ(DefaultSettings().HTTPClient, client2);
  // A consumer without callbacks is still a consumer: it is copied into a shared pointer, so the
  // default is not null.
  EXPECT_NE(DefaultSettings().Consumer, nullptr);
  EXPECT_THROW(Open("wirefs:///bad"), core::Error);
  EXPECT_EQ(first->seen.size(), 1u);  // the first handler still serves the scheme
  SetDefaultConsumer(nullptr);
}

TEST(Redact, PathOnly) {
  // The host and the key in the query are gone; the last case below does not parse and comes back
  // unchanged.
  EXPECT_EQ(Redact("https://storage.example/builds/1/archive.zip?api_key=s&x=1"), "/builds/1/archive.zip");
  EXPECT_EQ(Redact("tovikfs:///uploads/5/download?api_key=s"), "/uploads/5/download");
  EXPECT_EQ(Redact("/home/me/game.zip"), "/home/me/game.zip");
  EXPECT_EQ(Redact("100%"), "100%");
}

TEST(Options, LaterWinsAndDefaultsApply) {
  quarn::state::Consumer first, second;
  first.OnMessage = [](std::string_view, std::string_view) {};
  auto shared_second = std::make_shared<const quarn::state::Consumer>(second);
  EOSSettings s = DefaultSettings();
  EXPECT_NE(s.HTTPClient, nullptr);
  EXPECT_EQ(s.MaxTries, 2);
  EXPECT_FALSE(s.ForceHTFSCheck);
  EXPECT_FALSE(s.HTFSDumpStats);
  WithConsumer(first).Apply(s);
  WithConsumer(shared_second).Apply(s);
  // Compares pointers, so it proves both that the later option won and that the shared form keeps
  // the caller's object instead of copying it.
  EXPECT_EQ(s.Consumer, shared_second);
  auto client = webrig::timeout::NewClient(core::kSecond, core::kSecond);
  WithHTTPClient(client).Apply(s);
  // A null client must leave the one set just before in place.
  WithHTTPClient(nullptr).Apply(s);
  EXPECT_EQ(s.HTTPClient, client);

  SetDefaultConsumer(first);
  EXPECT_NE(DefaultSettings().Consumer, nullptr);
  SetDefaultConsumer(nullptr);
  EXPECT_EQ(DefaultSettings().Consumer, nullptr);
}

// Answers every request with a redirect to /<n+1> until /<limit>.
class RedirectTransport : public webrig::timeout::Transport {
 public:
  explicit RedirectTransport(int limit) : limit_(limit) {}
  webrig::timeout::Response RoundTrip(const webrig::timeout::Request& req) override {
    requests.push_back(req);
    webrig::timeout::Response resp;
    resp.URL = req.URL;
    resp.Body = std::make_unique<EmptyBody>();
    // The number after the last slash is the step in the chain: "/0" is answered with a redirect
    // to "/1", and so on until the limit gives 200.
    int n = std::stoi(req.URL.substr(req.URL.rfind('/') + 1));
    if (n < limit_) {
      resp.StatusCode = 302;
      resp.Status = "302 Found";
      resp.Headers.Set("Location", "/" + std::to_string(n + 1));
    } else {
      resp.StatusCode = 200;
      resp.Status = "200 OK";
    }
    return resp;
  }
  std::vector<webrig::timeout::Request> requests;

 private:
  struct EmptyBody : core::io::ReadCloser {
    size_t Read(core::io::ByteSpan) override { return 0; }
    void Close() override {}
  };
  int limit_;
};

TEST(Options, DefaultClientGetsTheRedirectRule) {
  // With limit 9, steps 0 to 8 redirect and step 9 answers 200, ten requests in all. With limit
  // 10, step 9 redirects as well, and following it would take an eleventh request, which the rule
  // refuses.
  for (int limit : {9, 10}) {
    auto transport = std::make_shared<RedirectTransport>(limit);
    auto client = std::make_shared<webrig::timeout::Client>(transport);
    SetDefaultHTTPClient(client);
    EXPECT_EQ(DefaultSettings().HTTPClient, client);
    webrig::timeout::Request req;
    req.URL = "http://127.0.0.1:1/0";
    req.Headers.Add("X-Multi", "a");
    req.Headers.Add("X-Multi", "b");
    req.Headers.Set("Authorization", "token");
    if (limit == 9) {
      // Nine redirects, ten requests: followed.
      webrig::timeout::Response resp = client->Do(req);
      EXPECT_EQ(resp.StatusCode, 200);
      ASSERT_EQ(transport->requests.size(), 10u);
      // Starts at 1 because the first request is the caller's own and still has both X-Multi
      // values; the redirected ones carry only the last, "b".
      for (size_t i = 1; i < transport->requests.size(); ++i) {
        const webrig::timeout::Header& h = transport->requests[i].Headers;
        EXPECT_FALSE(h.Has("Referer")) << i;
        EXPECT_EQ(h.Values("X-Multi"), std::vector<std::string>{"b"}) << i;
        // The token survives because the whole chain stays on one scheme, host and port.
        EXPECT_EQ(h.Get("Authorization"), "token") << i;
      }
    } else {
      try {
        client->Do(req);
        ADD_FAILURE() << "followed an eleventh request";
      } catch (const core::Error& e) {
        // Looks for a part of the message only, which leaves the client free to add context around
        // it.
        EXPECT_THAT(e.Message(), HasSubstr("stopped after 10 redirects"));
      }
      EXPECT_EQ(transport->requests.size(), 10u);
    }
  }
}

}  // namespace
}  // namespace quarn::eos
