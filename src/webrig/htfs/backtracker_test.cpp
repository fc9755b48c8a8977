/*
 * Checks the read-back cache against an upstream whose byte values follow from their position.
 * Pattern supplies the bytes, At gives the expected value for an offset, and ExpectBytes joins
 * short reads until it has the wanted count. The tests cover rereading, wrapping, limits,
 * discarding and the end of input, mostly by comparing bytes after a jump back.
 */
#include "webrig/htfs/backtracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"

namespace webrig::htfs {
namespace {

// Upstream bytes i % 251, delivered in reads of at most `step` bytes.
class Pattern : public core::io::Reader {
 public:
  // A small step forces short reads, which callers of Read must cope with.
  Pattern(int64_t size, size_t step) : size_(size), step_(step) {}
  size_t Read(core::io::ByteSpan buf) override {
    reads++;
    size_t n = std::min<size_t>({buf.size(), step_, static_cast<size_t>(size_ - pos_)});
    for (size_t i = 0; i < n; ++i) buf[i] = std::byte(static_cast<uint8_t>((pos_ + int64_t(i)) % 251));
    pos_ += static_cast<int64_t>(n);
    return n;
  }
  int reads = 0;

 private:
  int64_t size_;
  int64_t pos_ = 0;
  size_t step_;
};

uint8_t At(int64_t off) { return static_cast<uint8_t>(off % 251); }

// Reads exactly n bytes through bt and checks they are those of file offset `from` on.
void ExpectBytes(Backtracker& bt, int64_t from, size_t n) {
  std::vector<std::byte> buf(n);
  size_t got = 0;
  while (got < n) {
    size_t r = bt.Read(core::io::ByteSpan(buf).subspan(got));
    // ASSERT macros return from the enclosing function, so this helper must be void; a zero read
    // ends it instead of looping forever.
    ASSERT_GT(r, 0u);
    got += r;
  }
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(uint8_t(buf[i]), At(from + int64_t(i))) << "at " << from + int64_t(i);
}

TEST(Backtracker, ServesTheLastBytesAgain) {
  Pattern up(1000, 1000);
  Backtracker bt(0, up, 1 << 20);
  ExpectBytes(bt, 0, 100);
  bt.Backtrack(40);
  EXPECT_EQ(bt.Offset(), 100);  // does not move while read-back is served
  std::vector<std::byte> big(4096);
  // The buffer has room for more, but a read-back is not topped up from upstream in the same call.
  ASSERT_EQ(bt.Read(big), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(uint8_t(big[size_t(i)]), At(60 + i));
  EXPECT_EQ(bt.NumCacheHits(), 1);
  EXPECT_EQ(bt.CachedBytesServed(), 40);
  ExpectBytes(bt, 100, 10);  // continues from upstream
  // 100 first bytes, 40 served again and 10 new ones.
  EXPECT_EQ(bt.TotalBytesServed(), 150);
}

TEST(Backtracker, ReadBackAcrossTheRingEndTakesTwoReads) {
  Pattern up(1000, 1000);
  Backtracker bt(0, up, 64);
  ExpectBytes(bt, 0, 40);
  ExpectBytes(bt, 40, 60);  // write cursor at 100 % 64 = 36
  EXPECT_EQ(bt.Cached(), 64);
  bt.Backtrack(50);  // starts at ring index 50, wraps after 14 bytes
  std::vector<std::byte> buf(100);
  ASSERT_EQ(bt.Read(buf), 14u);
  EXPECT_EQ(uint8_t(buf[0]), At(50));
  ASSERT_EQ(bt.Read(buf), 36u);
  EXPECT_EQ(uint8_t(buf[0]), At(64));
  EXPECT_EQ(uint8_t(buf[35]), At(99));
}

TEST(Backtracker, BacktrackLimits) {
  Pattern up(1000, 1000);
  // The start offset is only a label for upstream's first byte. Pattern still begins at its own
  // position 0, so the bytes are checked from 0 while Offset counts from 500.
  Backtracker bt(500, up, 1 << 20);
  ExpectBytes(bt, 0, 30);
  try {
    bt.Backtrack(31);
    ADD_FAILURE() << "backtracked past the cache";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "only 30 cached, can't backtrack by 31");
  }
  bt.Backtrack(30);
  bt.Backtrack(0);  // cancels
  EXPECT_EQ(bt.Offset(), 530);
  ExpectBytes(bt, 30, 5);

  // No ring: nothing is cached, only Backtrack(0) succeeds.
  Pattern up2(1000, 1000);
  Backtracker none(0, up2, 0);
  ExpectBytes(none, 0, 100);
  EXPECT_EQ(none.Cached(), 0);
  EXPECT_NO_THROW(none.Backtrack(0));
  EXPECT_THROW(none.Backtrack(1), core::Error);
}

TEST(Backtracker, RingKeepsTheLastBytesAfterWrapping) {
  // Reads of at most 333 bytes make the ring of 1000 wrap at uneven places.
  Pattern up(5000, 333);
  Backtracker bt(0, up, 1000);
  ExpectBytes(bt, 0, 4321);
  EXPECT_EQ(bt.Cached(), 1000);
  bt.Backtrack(1000);
  ExpectBytes(bt, 3321, 1000);
  // 4321 + 679 = 5000, so this reads up to the very last byte.
  ExpectBytes(bt, 4321, 679);
}

TEST(Backtracker, DiscardReadsInStepsAndKeepsBytes) {
  const int64_t n = 600 * 1024;
  Pattern up(1 << 21, 1 << 21);
  Backtracker bt(0, up, 1 << 20);
  bt.Discard(n);
  // 600 KiB is taken in steps of 256, 256 and 88 KiB, each too large for the small buffer, so each
  // reaches upstream.
  EXPECT_GE(up.reads, 3);
  EXPECT_EQ(bt.Offset(), n);
  EXPECT_EQ(bt.Cached(), n);
  bt.Backtrack(100);
  ExpectBytes(bt, n - 100, 100);
  bt.Discard(0);
  bt.Discard(-5);
  EXPECT_EQ(bt.Offset(), n);

  // A pending read-back is consumed first.
  bt.Backtrack(10);
  bt.Discard(20);
  // Ten of the 20 bytes come from the ring, so the offset moves by only 10.
  EXPECT_EQ(bt.Offset(), n + 10);
  ExpectBytes(bt, n + 10, 4);
}

TEST(Backtracker, DiscardPastTheEndIsAnError) {
  Pattern up(100, 100);
  Backtracker bt(0, up, 1 << 20);
  try {
    bt.Discard(200);
    ADD_FAILURE() << "discarded past the end";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "discarding: EOF");
    // The wrapped error must still be recognisable as EOF, because File::ShouldRetry looks for
    // that cause.
    EXPECT_TRUE(core::Is(e, core::ErrEOF()));
  }
}

}  // namespace
}  // namespace webrig::htfs
