#include "quarn/counter/counter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"

namespace quarn::counter {
namespace {

using core::io::ByteSpan;
using core::io::ConstByteSpan;

ConstByteSpan Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

class StringReader : public core::io::Reader {
 public:
  StringReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  size_t Read(ByteSpan buf) override {
    if (fail_) throw core::New("disk on fire");
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool fail_ = false;

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Accepts up to `room` bytes in all, then fails, telling how many of the
// block it took when `tell` is set.
class FullDisk : public core::io::Writer {
 public:
  FullDisk(size_t room, bool tell) : room_(room), tell_(tell) {}
  void Write(ConstByteSpan data) override {
    size_t take = std::min(room_, data.size());
    got_.append(reinterpret_cast<const char*>(data.data()), take);
    room_ -= take;
    if (take < data.size()) {
      core::Error err = core::ErrnoError("write", "/out", ENOSPC);
      // On a level of its own, so the errno payload below stays.
      if (tell_) throw core::Error::MakeWithCause(err.Message(), err).WithPayload(PartialWrite{int64_t(take)});
      throw err;
    }
  }
  std::string got_;

 private:
  size_t room_;
  bool tell_;
};

TEST(CounterReaderTest, CountsEveryReadAndCallsBack) {
  StringReader src("hello world", 4);
  std::vector<int64_t> seen;
  auto r = NewReaderCallback([&](int64_t n) { seen.push_back(n); }, &src);
  std::byte buf[8];
  std::string got;
  for (;;) {
    size_t n = r->Read(buf);
    got.append(reinterpret_cast<const char*>(buf), n);
    if (n == 0) break;
  }
  EXPECT_EQ(got, "hello world");
  EXPECT_EQ(r->Count(), 11);
  // The read at the end (0 bytes) reports too.
  EXPECT_EQ(seen, (std::vector<int64_t>{4, 8, 11, 11}));

  // A failing source: its error propagates, the count stays, the callback hears.
  src.fail_ = true;
  try {
    r->Read(buf);
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "disk on fire");
  }
  EXPECT_EQ(r->Count(), 11);
  EXPECT_EQ(seen.back(), 11);
  EXPECT_EQ(seen.size(), 5u);
  r->Close();  // the source is not closed
}

TEST(CounterReaderTest, WithoutSourceReportsTheWholeBuffer) {
  std::vector<int64_t> seen;
  Reader r([&](int64_t n) { seen.push_back(n); }, nullptr);
  std::byte buf[16];
  std::memset(buf, 0x5a, sizeof buf);
  EXPECT_EQ(r.Read(buf), 16u);
  EXPECT_EQ(r.Read(ByteSpan(buf, 3)), 3u);
  EXPECT_EQ(r.Read(ByteSpan()), 0u);
  EXPECT_EQ(r.Count(), 19);
  EXPECT_EQ(seen, (std::vector<int64_t>{16, 19, 19}));
  for (std::byte b : buf) EXPECT_EQ(b, std::byte{0x5a});  // untouched
}

TEST(CounterWriterTest, WithoutDestinationCountsEveryWrite) {
  auto w = NewWriter(nullptr);
  w->Write(Bytes("abc"));
  w->Write(Bytes(""));
  w->Write(Bytes("defgh"));
  EXPECT_EQ(w->Count(), 8);
  w->SetCount(100);
  w->Write(Bytes("x"));
  EXPECT_EQ(w->Count(), 101);
  w->Close();
}

TEST(CounterWriterTest, CallbackSeesTheTotalBeforeTheWrite) {
  FullDisk disk(1000, true);
  std::vector<std::pair<int64_t, size_t>> seen;  // (count, bytes the disk had then)
  auto w = NewWriterCallback([&](int64_t n) { seen.push_back({n, disk.got_.size()}); }, &disk);
  w->Write(Bytes("abc"));
  w->Write(Bytes("de"));
  EXPECT_EQ(disk.got_, "abcde");
  EXPECT_EQ(w->Count(), 5);
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, size_t>>{{3, 0}, {5, 3}}));
}

TEST(CounterWriterTest, PartialWriteKeepsTheBytesActuallyWritten) {
  struct Case {
    bool tell;
    int64_t want_count;
  };
  // The disk takes 7 bytes: "abcd", then "efg" of "efghij".
  const Case cases[] = {
      {true, 7},   // the destination says how much of the block it took
      {false, 4},  // it does not: none of the failed block counts
  };
  for (const Case& c : cases) {
    FullDisk disk(7, c.tell);
    std::vector<int64_t> seen;
    Writer w([&](int64_t n) { seen.push_back(n); }, &disk);
    w.Write(Bytes("abcd"));
    try {
      w.Write(Bytes("efghij"));
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      EXPECT_TRUE(core::IsNoSpace(e));  // the destination's error, unchanged
      EXPECT_STREQ(e.what(), "write /out: no space left on device");
    }
    EXPECT_EQ(seen, (std::vector<int64_t>{4, 10})) << c.tell;  // optimistic total first
    EXPECT_EQ(w.Count(), c.want_count) << c.tell;
    EXPECT_EQ(disk.got_, "abcdefg");
  }
}

}  // namespace
}  // namespace quarn::counter
