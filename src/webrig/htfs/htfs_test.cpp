/*
 * Runs the HTTP file against a server held in memory, so nothing touches the network and faults
 * can be placed exactly. A fixture wires that server into a client, opens the file and collects
 * its debug lines; for each request the server asks a script what to do and then answers whole,
 * cut short or with an error. The tests compare the bytes read with the source string and use the
 * request count as evidence that a connection was reused or replaced. Scripts, renewal callbacks
 * and extra headers have to be set before the open, because the open already makes the first
 * request.
 */
#include "webrig/htfs/htfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "webrig/timeout/client.h"
#include "webrig/timeout/http.h"

namespace webrig::htfs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using timeout::Request;
using timeout::Response;

// The reuse limit in both directions; the tests place offsets one byte to either side of it. Being
// 64-bit, it keeps products such as 2 * kMiB * 13 out of int arithmetic.
constexpr int64_t kMiB = 1 << 20;

// A body over part of a string; it throws "unexpected EOF" after `cut`
// bytes, as a connection dropped mid-body does.
class Body : public core::io::ReadCloser {
 public:
  // A negative cut delivers the whole string, and so does one at or past its end, since Read takes
  // the smaller of the two limits.
  Body(std::string data, int64_t cut) : data_(std::move(data)), cut_(cut) {}
  size_t Read(core::io::ByteSpan buf) override {
    if (closed_) throw core::ErrClosed();
    size_t limit = data_.size();
    if (cut_ >= 0) limit = std::min(limit, static_cast<size_t>(cut_));
    if (pos_ >= limit) {
      // The error comes on the read after the last delivered byte, never along with data. With
      // 1000 bytes and a cut of 100, a large first read returns 100 and the second throws; a cut
      // of 0 throws at once.
      if (limit < data_.size()) throw core::ErrUnexpectedEOF();
      return 0;
    }
    size_t n = std::min(buf.size(), limit - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Close() override { closed_ = true; }

 private:
  std::string data_;
  int64_t cut_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// What the server does with one request; the defaults serve it properly.
struct Answer {
  int status = 0;         // 0: 206 (or 200 without Range / with ignore_range)
  std::string body;       // for a failing status
  int64_t cut = -1;       // cut the body after this many bytes
  bool ignore_range = false;
  std::string content_range;  // replaces the right one when set
};

Answer Status(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}
Answer Cut(int64_t n) {
  Answer a;
  a.cut = n;
  return a;
}
Answer IgnoreRange() {
  Answer a;
  a.ignore_range = true;
  return a;
}
Answer WithRange(std::string content_range) {
  Answer a;
  a.content_range = std::move(content_range);
  return a;
}

// Serves `data` from memory, with Range, through a script of faults.
class MemServer : public timeout::Transport {
 public:
  explicit MemServer(std::string data) : data_(std::move(data)) {}

  // The second argument is the zero-based number of the request, so 0 is the one made by Open.
  // Calls come from whichever thread is reading and outside the server's lock, so a script with
  // state of its own needs its own mutex. When empty, requests are served properly.
  std::function<Answer(const Request&, int n)> script;
  // Copied into every response, failing ones included.
  timeout::Header extra_headers;

  Response RoundTrip(const Request& req) override {
    int n;
    {
      // Numbering and recording happen under one lock, so n is always the request's index in
      // requests_, even with parallel readers.
      std::lock_guard lock(mu_);
      n = static_cast<int>(requests_.size());
      requests_.push_back(req);
    }
    Answer a = script ? script(req, n) : Answer{};
    Response resp;
    resp.URL = req.URL;
    resp.Headers = extra_headers;
    // Failing statuses, and 2xx codes other than 200 and 206, are answered with the scripted body
    // alone, uncut and without looking at Range. Status(503, "busy") thus gives a content length
    // of 4. An explicit 200 or 206 goes on to be served from the data below.
    if (a.status >= 300 || (a.status >= 200 && a.status != 200 && a.status != 206)) {
      resp.StatusCode = a.status;
      resp.ContentLength = static_cast<int64_t>(a.body.size());
      resp.Body = std::make_unique<Body>(a.body, -1);
      return resp;
    }
    int64_t start = 0;
    const std::string range = req.Headers.Get("Range");
    // Skips the six characters of "bytes=", and stoll stops at the dash: "bytes=1048576-" gives
    // 1048576. An end offset would be ignored, as the part served runs to the end of the data.
    if (!range.empty()) start = std::stoll(range.substr(6));
    // The body starts at byte 0 whatever offset was asked for, as from a server that ignores
    // Range. The content length stays that of the full data even when the body is cut, so a drop
    // looks like one in the middle of a transfer.
    if (range.empty() || a.ignore_range || a.status == 200) {
      resp.StatusCode = 200;
      resp.ContentLength = static_cast<int64_t>(data_.size());
      resp.Body = std::make_unique<Body>(data_, a.cut);
      return resp;
    }
    resp.StatusCode = 206;
    // A start past the end gives an empty part, where substr would throw.
    std::string part = start < static_cast<int64_t>(data_.size()) ? data_.substr(static_cast<size_t>(start)) : "";
    resp.ContentLength = static_cast<int64_t>(part.size());
    // A scripted value changes only the header; the body still starts at the requested offset.
    // Normally, 1000 bytes asked from 990 give "bytes 990-999/1000".
    resp.Headers.Set("Content-Range", a.content_range.empty()
                                          ? fmt::format("bytes {}-{}/{}", start, data_.size() - 1, data_.size())
                                          : a.content_range);
    resp.Body = std::make_unique<Body>(std::move(part), a.cut);
    return resp;
  }

  // Counts every request received, those answered with an error too.
  int Requests() {
    std::lock_guard lock(mu_);
    return static_cast<int>(requests_.size());
  }
  std::vector<Request> Received() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::string data_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

// The same seed gives the same bytes on every platform, so failures repeat. The noise makes a read
// from a wrong offset show up as a mismatch, which uniform filler would hide.
std::string MakeData(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

struct Fixture {
  // Inside the initializers, data is the parameter: the member copies it first, then the server
  // takes it over. This relies on the member data being declared before server; the other order
  // would copy a moved-from string.
  explicit Fixture(std::string data) : data(data), server(std::make_shared<MemServer>(std::move(data))) {}

  // Replaces any Client, Log and LogLevel passed in, but keeps given retry settings. The log
  // callback holds a pointer to this fixture, so the file must be destroyed first, as happens when
  // it is declared after the fixture. The default URL carries a marker key that the tests look for
  // in log lines and errors.
  std::unique_ptr<File> Open(Settings s = {}, std::string url = "http://files.test/a/game.zip?api_key=SECRET") {
    s.Client = std::make_shared<timeout::Client>(server);
    if (!s.RetrySettings) s.RetrySettings = retrycontext::Settings{.MaxTries = 10, .NoSleep = true};
    s.Log = [this](std::string_view line) {
      std::lock_guard lock(mu);
      log.emplace_back(line);
    };
    s.LogLevel = 2;
    return File::Open([url] { return url; }, renewal, std::move(s));
  }

  // Trims the result to the count returned, so a short read shows up as a shorter string instead
  // of trailing zero bytes.
  std::string ReadAt(File& f, int64_t off, size_t n) {
    std::string out(n, '\0');
    size_t got = f.ReadAt(core::io::ByteSpan(reinterpret_cast<std::byte*>(out.data()), n), off);
    out.resize(got);
    return out;
  }

  std::string data;
  std::shared_ptr<MemServer> server;
  NeedsRenewalFunc renewal;
  std::mutex mu;
  std::vector<std::string> log;
};

TEST(File, OpenLearnsSizeAndNameAndReusesItsConnection) {
  Fixture fx(MakeData(3 * kMiB));
  auto f = fx.Open();
  EXPECT_EQ(f->Size(), 3 * kMiB);
  EXPECT_EQ(f->Stat().Name(), "game.zip");
  EXPECT_EQ(f->Stat().Size(), 3 * kMiB);
  EXPECT_EQ(f->GetHeader().Get("Content-Range"), fmt::format("bytes 0-{}/{}", 3 * kMiB - 1, 3 * kMiB));
  // One reader from the start to the end costs one request.
  std::string all;
  std::vector<std::byte> buf(100000);
  // The buffer size does not divide the file: full reads make 31 of 100000 bytes, one of 45728,
  // and then the 0 that ends the loop.
  for (size_t n; (n = f->Read(buf)) > 0;) all.append(reinterpret_cast<const char*>(buf.data()), n);
  EXPECT_EQ(all, fx.data);
  EXPECT_EQ(fx.server->Requests(), 1);
  EXPECT_EQ(fx.server->Received()[0].Headers.Get("Range"), "bytes=0-");
  for (const std::string& line : fx.log) EXPECT_THAT(line, Not(HasSubstr("SECRET")));
  f->Close();
  f->Close();  // a second Close does nothing
}

TEST(File, EdgesOfTheFile) {
  Fixture fx(MakeData(1000));
  auto f = fx.Open();
  EXPECT_EQ(fx.ReadAt(*f, 2000, 0), "");   // empty buffer: nothing, no error
  EXPECT_EQ(fx.ReadAt(*f, 1000, 10), "");  // at the size: end of file
  EXPECT_EQ(fx.ReadAt(*f, 5000, 10), "");
  // Still only the request from Open: the empty read and the two at or past the size were answered
  // without the server.
  EXPECT_EQ(fx.server->Requests(), 1);
  EXPECT_EQ(fx.ReadAt(*f, 990, 20), fx.data.substr(990));  // spans the end

  EXPECT_EQ(f->Seek(-5, core::io::Whence::kStart), 0);
  EXPECT_EQ(f->Seek(10, core::io::Whence::kEnd), 1000);
  // Counts from the clamped position: 1000 - 10 is 990, whereas an unclamped 1010 would have given
  // 1000.
  EXPECT_EQ(f->Seek(-10, core::io::Whence::kCurrent), 990);
  try {
    f->Seek(0, static_cast<core::io::Whence>(3));
    ADD_FAILURE() << "bad whence accepted";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "invalid whence value 3");
  }
  // The rejected seek left the position where it was.
  EXPECT_EQ(f->Seek(0, core::io::Whence::kCurrent), 990);
}

TEST(File, JumpsBelowOneMiBReuseTheConnection) {
  struct Case {
    const char* name;
    int64_t first_read_end;  // read [0, first_read_end) first
    int64_t next;            // then read at this offset
    bool forbid;
    int requests;            // requests made in all
  };
  // The distance is taken from where the first read stopped. Forward from 10, a gap of 1048575 is
  // skipped and 1048576 costs a second request; backward from 1048586, offset 11 is still
  // reachable and 10 is not. The last row again steps back exactly 1 MiB, this time after more
  // than a full cache has been read.
  const Case cases[] = {
      {"forward 1 MiB - 1", 10, 10 + kMiB - 1, false, 1},
      {"forward 1 MiB", 10, 10 + kMiB, false, 2},
      {"backward 1 MiB - 1", kMiB + 10, 11, false, 1},
      {"backward 1 MiB", kMiB + 10, 10, false, 2},
      {"backward, forbidden", 100, 50, true, 2},
      {"backward past the cache", 2 * kMiB + 10, 2 * kMiB + 10 - kMiB, false, 2},
  };
  for (const Case& c : cases) {
    Fixture fx(MakeData(4 * kMiB));
    auto f = fx.Open({.ForbidBacktracking = c.forbid});
    if (c.first_read_end > kMiB) {
      // Read in pieces so the read-back ring holds the last 1 MiB.
      for (int64_t off = 0; off < c.first_read_end; off += 256 * 1024) {
        int64_t n = std::min<int64_t>(256 * 1024, c.first_read_end - off);
        ASSERT_EQ(fx.ReadAt(*f, off, size_t(n)), fx.data.substr(size_t(off), size_t(n))) << c.name;
      }
    } else {
      ASSERT_EQ(fx.ReadAt(*f, 0, size_t(c.first_read_end)), fx.data.substr(0, size_t(c.first_read_end))) << c.name;
    }
    ASSERT_EQ(fx.ReadAt(*f, c.next, 5000), fx.data.substr(size_t(c.next), 5000)) << c.name;
    // The total includes the request made by Open, so 1 means reuse and 2 means a new connection.
    EXPECT_EQ(fx.server->Requests(), c.requests) << c.name;
  }
}

// Twelve idle connections are all kept, while thirteen are cut down to eight, so the second round
// costs 13 + 5 = 18 requests in all. The reads must finish within the 10 s stale threshold, or
// connections would also be closed for age and raise the count.
TEST(File, PoolIsPrunedToTheYoungestEight) {
  for (int idle : {12, 13}) {
    Fixture fx(MakeData(size_t(2 * kMiB * 13 + 10)));
    auto f = fx.Open();
    // Connection i sits at 2 MiB * i + 1: every one is too far from the others.
    for (int i = 0; i < idle; ++i) ASSERT_EQ(fx.ReadAt(*f, 2 * kMiB * i, 1).size(), 1u);
    ASSERT_EQ(fx.server->Requests(), idle);
    // Youngest first, so that the reads themselves prune nothing of interest.
    for (int i = idle - 1; i >= 0; --i) ASSERT_EQ(fx.ReadAt(*f, 2 * kMiB * i + 1, 1).size(), 1u);
    // 13 idle: the 5 oldest were closed and need a new request each.
    EXPECT_EQ(fx.server->Requests(), idle == 13 ? idle + 5 : idle) << idle;
  }
}

TEST(File, RandomReadsMatchTheFileDespiteFaults) {
  Fixture fx(MakeData(5 * kMiB + 123, 7));
  std::mt19937 rng(42);
  std::mutex rng_mu;
  fx.server->script = [&](const Request&, int n) {
    // Open gets a clean answer, so the faults fall on the reads alone.
    if (n == 0) return Answer{};
    std::lock_guard lock(rng_mu);
    // Of eight equally likely outcomes, two are server errors, two drop the body after 0 to 299999
    // bytes and four are clean. A read therefore has to both retry requests and resume partway
    // through.
    switch (rng() % 8) {
      case 0: return Status(503, "busy");
      case 1: return Status(500, "oops");
      case 2:
      case 3: return Cut(int64_t(rng() % 300000));
      default: return Answer{};
    }
  };
  auto f = fx.Open();
  std::mt19937 pick(9);
  for (int i = 0; i < 300; ++i) {
    // Up to 99 bytes past the end, so reads at the end of the file are covered too.
    int64_t off = pick() % (fx.data.size() + 100);
    size_t n = pick() % 200000;
    // The step back is at most 4999, and the guard keeps the offset above zero.
    if (i % 3 == 0 && off > 5000) off -= pick() % 5000;  // short backward jumps too
    std::string got = fx.ReadAt(*f, off, n);
    std::string want = off < int64_t(fx.data.size()) ? fx.data.substr(size_t(off), n) : "";
    ASSERT_EQ(got.size(), want.size()) << "read " << i << " at " << off;
    // Compared as a bool so that a failure does not print up to 200000 binary bytes.
    ASSERT_TRUE(got == want) << "read " << i << " at " << off;
  }
  f->Close();
}

TEST(File, ParallelReadersEachGetTheirBytes) {
  Fixture fx(MakeData(3 * kMiB, 3));
  auto f = fx.Open();
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 pick(t);
      for (int i = 0; i < 40; ++i) {
        int64_t off = pick() % fx.data.size();
        size_t n = pick() % 50000;
        // substr stops at the end of the data just as a short read does, so offsets near the end
        // need no special case. The counter is atomic because all six threads may add to it.
        if (fx.ReadAt(*f, off, n) != fx.data.substr(size_t(off), n)) bad++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(File, ServerErrors) {
  struct Case {
    const char* name;
    std::function<Answer(const Request&, int)> script;
    std::string want;  // substring of the error
    int status;
  };
  // With no renewal callback set, the 403 is an ordinary failure. In the last row the request asks
  // for offset 0 while the header claims 5, so the open must fail even though the status is a good
  // 206. A status of 0 in the table skips the ServerError check.
  const Case cases[] = {
      {"404 at open", [](const Request&, int) { return Status(404, "nope"); },
       "htfs.Open (initial request): HTTP file not found on server", 0},
      {"403 without renewal", [](const Request&, int) { return Status(403, "denied"); },
       "htfs.Open (initial request): files.test: HTTP 403: denied", 403},
      {"500 every time", [](const Request&, int) { return Status(500, "down"); },
       "htfs.Open (initial request): htfs connect: files.test: HTTP 500: down", 500},
      {"bad size", [](const Request&, int) { return WithRange("bytes 0-9/many"); },
       "Could not parse file size", 0},
      {"range starts elsewhere", [](const Request&, int) { return WithRange("bytes 5-9/1000"); },
       "Content-Range", 206},
  };
  for (const Case& c : cases) {
    Fixture fx(MakeData(1000));
    fx.server->script = c.script;
    try {
      fx.Open();
      ADD_FAILURE() << c.name << ": opened";
    } catch (const core::Error& e) {
      EXPECT_THAT(e.Message(), HasSubstr(c.want)) << c.name;
      EXPECT_THAT(e.Message(), Not(HasSubstr("SECRET"))) << c.name;
      if (c.status != 0) {
        // The payload has to be found through the prefixes that Open puts around the cause.
        const ServerError* se = core::As<ServerError>(e);
        ASSERT_NE(se, nullptr) << c.name;
        EXPECT_EQ(se->StatusCode, c.status) << c.name;
      }
      if (std::string(c.name) == "404 at open") {
        EXPECT_TRUE(core::Is(e, ErrNotFound()));
      }
    }
  }
}

TEST(File, ServerWithoutRangeSupport) {
  Fixture fx(MakeData(3 * kMiB));
  fx.server->script = [](const Request&, int) { return IgnoreRange(); };
  auto f = fx.Open();
  EXPECT_EQ(f->Size(), 3 * kMiB);  // from the content length
  EXPECT_EQ(fx.ReadAt(*f, 0, 100), fx.data.substr(0, 100));
  try {
    // The pooled connection stands at 100, too far back to skip ahead, so a new ranged request
    // goes out. Its 200 answer starts at byte 0, and accepting it would return bytes from the
    // wrong place.
    fx.ReadAt(*f, 2 * kMiB, 100);
    ADD_FAILURE() << "read at an offset without range support";
  } catch (const core::Error& e) {
    const ServerError* se = core::As<ServerError>(e);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Code, ServerErrorCode::kNoRangeSupport);
    EXPECT_EQ(se->Message, "HTTP Range header not supported");
  }
}

TEST(File, ExpiredURLsAreRenewed) {
  // Each URL serves two requests, then answers 403 until renewed.
  Fixture fx(MakeData(4 * kMiB));
  int version = 0;
  std::mutex mu;
  fx.server->script = [&](const Request& req, int) {
    std::lock_guard lock(mu);
    static std::map<std::string, int> uses;
    if (++uses[req.URL] > 2) return Status(403, "expired");
    return Answer{};
  };
  fx.renewal = [](const Response& r, std::string_view) { return r.StatusCode == 400 || r.StatusCode == 403; };
  Settings s;
  s.Client = std::make_shared<timeout::Client>(fx.server);
  s.RetrySettings = retrycontext::Settings{.MaxTries = 2, .NoSleep = true};
  s.ForbidBacktracking = true;
  // Opened directly because the fixture's own Open hands out one fixed URL, while renewal needs a
  // fresh one at each call.
  auto f = File::Open(
      [&] {
        std::lock_guard lock(mu);
        return fmt::format("http://files.test/v{}/f?api_key=SECRET", version++);
      },
      fx.renewal, s);
  for (int i = 0; i < 6; ++i) {
    int64_t off = (6 - i) * 512 * 1024;  // backward, so a new connection every time
    ASSERT_EQ(fx.ReadAt(*f, off, 10), fx.data.substr(size_t(off), 10)) << i;
  }
  // Open and read 0 use up v0, reads 1 and 2 use v1, and reads 3 and 4 use v2, which makes two
  // renewals. The last read, at 512 KiB, is within skipping distance of Open's connection, still
  // at offset 0, and so need not add another.
  EXPECT_GE(f->NumRenews(), 2);
}

TEST(File, TooManyRenewals) {
  Fixture fx(MakeData(100));
  fx.server->script = [](const Request&, int) { return Status(403, "expired"); };
  fx.renewal = [](const Response&, std::string_view) { return true; };
  int calls = 0;
  Settings s;
  s.Client = std::make_shared<timeout::Client>(fx.server);
  s.RetrySettings = retrycontext::Settings{.MaxTries = 2, .NoSleep = true};
  try {
    File::Open(
        [&] {
          calls++;
          return std::string("http://files.test/x");
        },
        fx.renewal, s);
    ADD_FAILURE() << "opened";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, ErrTooManyRenewals()));
    EXPECT_EQ(e.Message(),
              "htfs.Open (initial request): Giving up, getting too many renewals. Try again later or contact "
              "support.");
  }
  EXPECT_EQ(calls, 5);  // the first URL and 4 renewals
  // One request per URL. The error also ends the open at once: a second try, which MaxTries would
  // allow, would have raised both counts.
  EXPECT_EQ(fx.server->Requests(), 5);
}

TEST(File, NameFromDisposition) {
  struct Case {
    const char* url;
    const char* disposition;
    const char* name;
  };
  // A URL path ending in a slash gives an empty name, not a placeholder. A disposition without a
  // filename falls back to the last path element with the query removed, and a filename containing
  // directories is reduced to its last element.
  const Case cases[] = {
      {"http://h/dir/", "", ""},
      {"http://h/dir/", "attachment; filename=\"real name.zip\"", "real name.zip"},
      {"http://h/a/b.bin?x=1", "inline", "b.bin"},
      {"http://h/a/b.bin", "attachment; filename=\"../../etc/passwd\"", "passwd"},
  };
  for (const Case& c : cases) {
    Fixture fx(MakeData(10));
    if (*c.disposition) fx.server->extra_headers.Set("Content-Disposition", c.disposition);
    auto f = fx.Open({}, c.url);
    EXPECT_EQ(f->Stat().Name(), c.name) << c.url << " " << c.disposition;
  }
}

TEST(File, EndlessCutsAreBounded) {
  Fixture fx(MakeData(1000));
  // The first response yields 100 bytes, and each reconnect from there fails before its first
  // byte. Since no attempt makes progress, ReadAt has to give up and throw rather than reconnect
  // forever or return the 100 bytes as a short read.
  fx.server->script = [](const Request&, int n) { return n == 0 ? Cut(100) : Cut(0); };
  auto f = fx.Open();
  EXPECT_THROW(fx.ReadAt(*f, 0, 1000), core::Error);
}

}  // namespace
}  // namespace webrig::htfs
