/*
 * Runs the resumable upload against a storage held in memory behind the client's transport seam,
 * so no network is used. A typical test writes a known pattern, closes the upload and compares the
 * stored bytes, the Content-Range of the requests and the recorded back-off pauses. A script can
 * replace the answer to a numbered request, which stages partial commits, server errors and lost
 * connections. The upload sends from its own threads: the storage therefore has a lock, while the
 * pauses have none and are read only after Close.
 */
#include "webrig/uploader/uploader.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/error.h"
#include "webrig/timeout/client.h"
#include "webrig/timeout/http.h"

namespace webrig::uploader {
namespace {

using timeout::Request;
using timeout::Response;

class EmptyBody final : public core::io::ReadCloser {
 public:
  size_t Read(core::io::ByteSpan) override { return 0; }
  void Close() override {}
};

// What the storage does with one request: by default it commits everything
// sent (308 with the committed range, 201 for the final request).
struct Answer {
  int status = 0;                  // 0: the default behaviour
  int64_t commit = -1;             // bytes of this request to commit; -1: all
  bool no_range = false;           // 308 without a Range header
  std::string range;               // a Range header to send as it is
  bool fail_transport = false;     // no response at all

  // Only the answer changes: commit stays -1, so the storage keeps the whole body even when it
  // reports 503.
  static Answer Status(int status) {
    Answer a;
    a.status = status;
    return a;
  }
  // A 308 that commits nothing and sends `range` as the Range header.
  static Answer Range(std::string range) {
    Answer a = Status(308);
    a.commit = 0;
    a.range = std::move(range);
    return a;
  }
  static Answer NoResponse() {
    Answer a;
    a.fail_transport = true;
    return a;
  }
};

// A resumable session in memory, behind the client's transport seam.
class Storage : public timeout::Transport {
 public:
  // Gets the request's number, counted from 0 with status queries included. It runs while mu_ is
  // held, so a script must not call Ranges() or Data(), which lock the same mutex.
  std::function<Answer(int n, const Request&)> script;

  Response RoundTrip(const Request& req) override {
    std::string body;
    if (req.BodyReader) {
      std::vector<std::byte> buf(1 << 16);
      for (size_t n; (n = req.BodyReader->Read(buf)) > 0;) body.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    std::lock_guard lock(mu_);
    int n = int(ranges_.size());
    // Listed before the script can drop the request, so Ranges() also counts tries that got no
    // response.
    ranges_.push_back(req.Headers.Get("Content-Range"));
    Answer a = script ? script(n, req) : Answer{};
    if (a.fail_transport) throw core::New("connection reset by peer");
    Response resp;
    resp.Body = std::make_unique<EmptyBody>();
    std::string cr = req.Headers.Get("Content-Range");
    bool query = cr == "bytes */*";
    bool final = !query && cr.back() != '*';
    if (!query) {
      int64_t keep = a.commit < 0 ? int64_t(body.size()) : a.commit;
      // Skips the six characters of "bytes "; stoll then stops at the dash, so "bytes
      // 524288-1048585/1048586" gives 524288.
      int64_t start = std::stoll(cr.substr(6));
      // A request that leaves a gap adds nothing, and the comparison of the data then fails.
      if (start == int64_t(data_.size())) data_ += body.substr(0, size_t(keep));
      // Whatever the answer, a final request that brought the last byte
      // completes the upload.
      if (final && std::to_string(data_.size()) == cr.substr(cr.find('/') + 1)) complete_ = true;
    }
    // A complete upload answers its status queries 200.
    int fallback = (final && a.commit < 0) || (query && complete_) ? (final ? 201 : 200) : 308;
    // A scripted status comes too late to undo the storing above. Without one, a limited commit
    // turns even a final request into a 308.
    resp.StatusCode = a.status != 0 ? a.status : fallback;
    resp.Status = fmt::format("{} {}", resp.StatusCode, timeout::StatusText(resp.StatusCode));
    // The header names the last committed byte, not the count: 524288 stored bytes give
    // "bytes=0-524287". With nothing stored there is no such byte, so only a scripted range is
    // sent.
    if (resp.StatusCode == 308 && !a.no_range) {
      std::string range = !a.range.empty() ? a.range : fmt::format("bytes=0-{}", int64_t(data_.size()) - 1);
      if (!data_.empty() || !a.range.empty()) resp.Headers.Set("Range", range);
    }
    return resp;
  }

  std::vector<std::string> Ranges() {
    std::lock_guard lock(mu_);
    return ranges_;
  }
  std::string Data() {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ranges_;
  std::string data_;
  bool complete_ = false;
};

// An upload wired to its own storage. The member order matters: up is declared last and so
// destroyed first, while storage and sleeps still exist. The sleep hook keeps a pointer to the
// Session, which must therefore stay where it was built.
struct Session {
  std::shared_ptr<Storage> storage = std::make_shared<Storage>();
  std::vector<core::Duration> sleeps;
  std::unique_ptr<ResumableUpload> up;

  Session() {
    auto client = std::make_shared<timeout::Client>(storage);
    up = NewResumableUpload("http://127.0.0.1:1/session", {[this, client](Settings& s) {
                              s.Client = client;
                              s.FakeSleep = [this](core::Duration d) { sleeps.push_back(d); };
                            }});
  }
};

// The i / 251 term keeps blocks from repeating: the byte one block further on is 10 or 11 letters
// ahead, modulo 26, so swapped neighbouring blocks show up in the comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

void WriteAll(ResumableUpload& up, const std::string& data) {
  up.Write(std::as_bytes(std::span(data.data(), data.size())));
}

std::string CloseError(ResumableUpload& up) {
  try {
    up.Close();
  } catch (const core::Error& e) {
    return e.Message();
  }
  return "";
}

constexpr int64_t B = kBlockSize;

// Both offsets in a range are inclusive. With 64 blocks to a group, seventy blocks split at 64 *
// 262144 = 16777216: the first request ends at 16777215 with the total still unknown, the second
// carries the other six. An empty stream has no last byte, hence "0--1/0".
TEST(UploaderTest, GroupsAndTheirRanges) {
  struct Case {
    const char* name;
    size_t size;
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {"one block", size_t(B), {"bytes 0-262143/262144"}},
      {"one byte past a block", size_t(B) + 1, {"bytes 0-262144/262145"}},
      {"empty", 0, {"bytes 0--1/0"}},
      {"seventy blocks", size_t(70 * B), {"bytes 0-16777215/*", fmt::format("bytes 16777216-{}/{}", 70 * B - 1, 70 * B)}},
  };
  for (const Case& c : cases) {
    Session r;
    std::string data = Pattern(c.size);
    // The empty case makes no Write, so Close alone has to cause the request.
    if (!data.empty()) WriteAll(*r.up, data);
    EXPECT_EQ(CloseError(*r.up), "") << c.name;
    EXPECT_EQ(r.storage->Ranges(), c.ranges) << c.name;
    EXPECT_EQ(r.storage->Data(), data) << c.name;
    EXPECT_TRUE(r.sleeps.empty()) << c.name;
  }
}

TEST(UploaderTest, SlowProducerSendsWhatItHas) {
  Session r;
  std::string data = Pattern(size_t(3 * B));
  WriteAll(*r.up, data.substr(0, size_t(2 * B) + 1));  // hands over the first block only
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  WriteAll(*r.up, data.substr(size_t(2 * B) + 1));
  EXPECT_EQ(CloseError(*r.up), "");
  std::vector<std::string> ranges = r.storage->Ranges();
  // How many requests follow the first depends on timing, so only a lower bound is checked.
  ASSERT_GE(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "bytes 0-262143/*");
  EXPECT_EQ(r.storage->Data(), data);
}

TEST(UploaderTest, PartialAndFailedCommitsResume) {
  {  // two of four blocks committed: the other two are sent again after a pause
    Session r;
    r.storage->script = [](int n, const Request&) {
      Answer a;
      // The storage keeps 524288 bytes and answers "bytes=0-524287", so the next request has to
      // start at 524288.
      if (n == 0) a.commit = 2 * B;
      return a;
    };
    std::string data = Pattern(size_t(4 * B) + 10);
    WriteAll(*r.up, data);
    EXPECT_EQ(CloseError(*r.up), "");
    std::vector<std::string> ranges = r.storage->Ranges();
    ASSERT_GE(ranges.size(), 2u);
    // The prefix ends after the first digit of the end offset, which fits both the end of four
    // blocks, 1048575, and the end of the stream, 1048585.
    EXPECT_EQ(ranges[1].substr(0, 14), "bytes 524288-1");
    EXPECT_EQ(r.storage->Data(), data);
    EXPECT_EQ(r.sleeps.size(), 1u);
  }
  {  // 308 without a range: nothing counts, the whole group again
    Session r;
    r.storage->script = [](int n, const Request&) {
      Answer a;
      if (n == 0) {
        a.status = 308;
        a.commit = 0;
        a.no_range = true;
      }
      return a;
    };
    std::string data = Pattern(size_t(2 * B));
    WriteAll(*r.up, data);
    EXPECT_EQ(CloseError(*r.up), "");
    EXPECT_EQ(r.storage->Ranges(), (std::vector<std::string>{"bytes 0-524287/524288", "bytes 0-524287/524288"}));
    EXPECT_EQ(r.storage->Data(), data);
  }
  {  // 503: the status query's range completes the group
    Session r;
    r.storage->script = [](int n, const Request&) {
      Answer a;
      // The first 64 blocks are stored despite the 503. The query reports them, so the upload goes
      // on at 16777216 without a pause.
      if (n == 0) a.status = 503;
      return a;
    };
    std::string data = Pattern(size_t(70 * B));
    WriteAll(*r.up, data);
    EXPECT_EQ(CloseError(*r.up), "");
    std::vector<std::string> ranges = r.storage->Ranges();
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[1], "bytes */*");
    EXPECT_EQ(ranges[2].substr(0, 15), "bytes 16777216-");
    EXPECT_EQ(r.storage->Data(), data);
    EXPECT_TRUE(r.sleeps.empty());
  }
}

TEST(UploaderTest, FinalRequestStoredButFailedIsComplete) {
  // The storage keeps the whole last request but answers 5xx or 408; its
  // status query answers 200 (or 201): the upload is done, nothing is sent
  // again and nobody waits.
  for (int first : {503, 500, 408}) {
    for (int status : {200, 201}) {
      Session r;
      r.storage->script = [first, status](int n, const Request& req) {
        if (n == 0) return Answer::Status(first);
        // Only status queries get the scripted 200 or 201; a needless resend would appear as an
        // extra range.
        return req.Headers.Get("Content-Range") == "bytes */*" ? Answer::Status(status) : Answer{};
      };
      std::string data = Pattern(size_t(B) + 5);
      WriteAll(*r.up, data);
      EXPECT_EQ(CloseError(*r.up), "") << first << " " << status;
      EXPECT_EQ(r.storage->Ranges(), (std::vector<std::string>{"bytes 0-262148/262149", "bytes */*"}));
      EXPECT_EQ(r.storage->Data(), data);
      EXPECT_TRUE(r.sleeps.empty()) << first << " " << status;
    }
  }
  {  // the same on the storage's own answers, after a group that went well
    Session r;
    // Request 0 carries 64 blocks and request 1 the single last byte. Its 503 comes after the
    // storage has marked the upload complete, so the query, request 2, is answered 200.
    r.storage->script = [](int n, const Request&) { return n == 1 ? Answer::Status(503) : Answer{}; };
    std::string data = Pattern(size_t(64 * B) + 1);
    WriteAll(*r.up, data);
    EXPECT_EQ(CloseError(*r.up), "");
    EXPECT_EQ(r.storage->Ranges().size(), 3u);
    EXPECT_EQ(r.storage->Data(), data);
    EXPECT_TRUE(r.sleeps.empty());
  }
}

TEST(UploaderTest, FinalFailures) {
  struct Case {
    const char* name;
    std::function<Answer(int, const Request&)> script;
    std::string want;
  };
  // Each script ignores the request number, so a retry could not succeed. The three ranges fail
  // because one does not begin at byte 0, one ends beyond the 262144 bytes sent, and one has no
  // key and value.
  const Case cases[] = {
      {"expired session", [](int, const Request&) { return Answer::Status(410); },
       "got HTTP 410 (gcsSessionPoisonedOrExpired)"},
      {"no session", [](int, const Request&) { return Answer::Status(404); }, "got HTTP 404 (gcsSessionNotFound)"},
      {"beginning lost",
       [](int, const Request&) { return Answer::Range("bytes=5-10"); },
       "upload failed: beginning not committed somehow (committed range: bytes=5-10)"},
      {"past the end",
       [](int, const Request&) { return Answer::Range("bytes=0-999999999"); },
       "upload failed: committed range bytes=0-999999999 goes past the 262144 bytes sent"},
      {"bad range", [](int, const Request&) { return Answer::Range("bytes"); },
       "invalid range header, expected \"key=val\", got \"bytes\""},
  };
  for (const Case& c : cases) {
    Session r;
    r.storage->script = c.script;
    WriteAll(*r.up, Pattern(size_t(B)));
    EXPECT_EQ(CloseError(*r.up), c.want) << c.name;
    // The error stays, and nothing more is sent.
    EXPECT_EQ(CloseError(*r.up), c.want) << c.name;
    // Counted once the upload has ended, so a rise could only come from the Write below.
    size_t sent = r.storage->Ranges().size();
    EXPECT_THROW(WriteAll(*r.up, "more"), core::Error) << c.name;
    EXPECT_EQ(r.storage->Ranges().size(), sent) << c.name;
  }
}

TEST(UploaderTest, TransportFailuresUseTheBudget) {
  Session r;
  r.storage->script = [](int, const Request&) { return Answer::NoResponse(); };
  WriteAll(*r.up, Pattern(100));
  EXPECT_EQ(CloseError(*r.up), "Too many errors, stopping upload");
  EXPECT_EQ(int64_t(r.storage->Ranges().size()), MaxRetries());
  ASSERT_FALSE(r.sleeps.empty());
  EXPECT_GE(r.sleeps[1], core::kSecond * 2);  // 2^tries seconds and a little
}

TEST(UploaderTest, EnvironmentOverrides) {
  ::setenv("QUARN_MAX_RETRIES", "1", 1);
  ::setenv("QUARN_CONNECT_TIMEOUT", "soon", 1);
  ReadEnvironment();
  EXPECT_EQ(MaxRetries(), 1);
  // "soon" is not a decimal integer, so the default stays.
  EXPECT_EQ(ConnectTimeout(), core::kSecond * 30);
  {
    // A limit of 1 covers the first try and leaves no retry.
    Session r;
    r.storage->script = [](int, const Request&) { return Answer::NoResponse(); };
    WriteAll(*r.up, Pattern(10));
    EXPECT_EQ(CloseError(*r.up), "Too many errors, stopping upload");
    EXPECT_EQ(r.storage->Ranges().size(), 1u);
  }
  ::setenv("QUARN_MAX_RETRIES", "15", 1);
  ::unsetenv("QUARN_CONNECT_TIMEOUT");
  // The limits outlive this test, so the count of 15 is read in again for the tests that run after
  // it.
  ReadEnvironment();
}

TEST(UploaderTest, FailureWhileTheProducerWaitsFreesIt) {
  // The worker fails on the first group while the producer still has much
  // to hand over: Write throws instead of waiting for ever.
  Session r;
  r.storage->script = [](int, const Request&) { return Answer::Status(410); };
  std::string block = Pattern(size_t(B));
  bool threw = false;
  // 400 blocks are 100 MiB, more than six full groups. Which Write throws depends on timing, so
  // the loop ends at the first that does.
  for (int i = 0; i < 400 && !threw; ++i) {
    try {
      WriteAll(*r.up, block);
    } catch (const core::Error& e) {
      threw = true;
      EXPECT_EQ(e.Message(), "got HTTP 410 (gcsSessionPoisonedOrExpired)");
    }
  }
  EXPECT_TRUE(threw);
}

TEST(UploaderTest, DroppedUploadEndsItsThreads) {
  Session r;
  // Without Close the stream's end is not announced, so the destructor alone must stop the
  // threads; a failure shows as a hang.
  WriteAll(*r.up, Pattern(size_t(3 * B)));
  r.up.reset();  // never closed: must not hang
  SUCCEED();
}

}  // namespace
}  // namespace webrig::uploader
