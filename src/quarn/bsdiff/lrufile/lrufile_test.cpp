/*
 * Runs the cache over small in-memory sources and checks bytes, offsets, counters and error texts.
 * Apart from one misuse case, a test calls Reset before its first Seek or Read. Hits and Misses
 * are the only view of which chunks sit in slots, so the eviction checks count lookups. Two
 * hand-written sources cover what a plain reader would not: short pieces and a failing Read.
 */
#include "quarn/bsdiff/lrufile/lrufile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io/buffer.h"
#include "testing/error_of_test.h"

namespace quarn::bsdiff::lrufile {
namespace {

using core::io::BytesReader;
using core::io::Whence;

// The i / 251 term breaks the 256-byte period of i * 7: byte 0 is 0, while byte 32768 is 130.
// Without it a chunk taken from the wrong slot could compare equal.
std::vector<std::byte> Pattern(size_t n) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<uint8_t>(i * 7 + i / 251));
  return v;
}


TEST(LruFile, SeekBounds) {
  auto data = Pattern(100);
  BytesReader src{core::io::ConstByteSpan(data)};
  auto f = New(32 * 1024, 1024);
  f->Reset(src);

  EXPECT_EQ(f->Seek(100, Whence::kStart), 100);
  std::byte buf[8];
  EXPECT_EQ(f->Read(buf), 0u);

  EXPECT_EQ(f->Seek(50, Whence::kStart), 50);
  EXPECT_EQ(testing_support::ErrorOf([&] { f->Seek(101, Whence::kStart); }), "invalid seek to 101, must be in [0,100]");
  EXPECT_EQ(f->Seek(0, Whence::kCurrent), 0) << "a failed seek leaves the offset at 0";
  EXPECT_EQ(f->Seek(-1, Whence::kEnd), 99);
  EXPECT_EQ(testing_support::ErrorOf([&] { f->Seek(-5, Whence::kStart); }), "invalid seek to -5, must be in [0,100]");
  // 100 + INT64_MAX overflows, so the target becomes INT64_MIN, which the range check rejects and
  // the message shows.
  EXPECT_EQ(testing_support::ErrorOf([&] { f->Seek(INT64_MAX, Whence::kEnd); }),
            "invalid seek to -9223372036854775808, must be in [0,100]");
  // Moved off 0 so that the last check can tell an untouched offset from one set to 0.
  f->Seek(10, Whence::kStart);
  EXPECT_EQ(testing_support::ErrorOf([&] { f->Seek(0, static_cast<Whence>(7)); }), "invalid whence: 7");
  EXPECT_EQ(f->Seek(0, Whence::kCurrent), 10);
}

TEST(LruFile, ReadsAcrossChunksAndEnd) {
  auto data = Pattern(65536);
  BytesReader src{core::io::ConstByteSpan(data)};
  auto f = New(32 * 1024, 1024);
  f->Reset(src);

  // Whole file in odd-sized reads equals the source.
  std::vector<std::byte> got;
  // 1000 does not divide 32768, so the 33rd read takes 768 bytes from chunk 0 and 232 from chunk
  // 1.
  std::byte buf[1000];
  while (size_t n = f->Read(buf)) got.insert(got.end(), buf, buf + n);
  EXPECT_EQ(got, data);

  // The last 10 bytes, then nothing and one more miss (chunk 2 is empty).
  f->Reset(src);
  f->Seek(65526, Whence::kStart);
  std::byte ten[10];
  EXPECT_EQ(f->Read(ten), 10u);
  EXPECT_EQ(0, std::memcmp(ten, data.data() + 65526, 10));
  // The ten bytes end on the chunk boundary with nothing left to fetch, so chunk 2 is first looked
  // up by the next read.
  Stats before = f->GetStats();
  EXPECT_EQ(f->Read(ten), 0u);
  EXPECT_EQ(f->GetStats().Misses, before.Misses + 1);
}

// A source with no positioned reads: the chunks come through Seek and
// Read, in pieces as short as the source likes.
class SeekOnly final : public core::io::ReadSeeker {
 public:
  explicit SeekOnly(core::io::ConstByteSpan data) : inner_(data) {}
  // Pieces of at most 777 bytes make a full chunk of 32768 take 43 reads, so the fill loop must go
  // on after a short one.
  size_t Read(core::io::ByteSpan buf) override { return inner_.Read(buf.first(std::min<size_t>(buf.size(), 777))); }
  int64_t Seek(int64_t offset, Whence whence) override { return inner_.Seek(offset, whence); }

 private:
  BytesReader inner_;
};

TEST(LruFile, ReadsThroughSeekAndRead) {
  auto data = Pattern(70000);
  SeekOnly src{core::io::ConstByteSpan(data)};
  auto f = New(32 * 1024, 1024);
  f->Reset(src);
  std::vector<std::byte> got(data.size() + 10);
  f->Seek(5, Whence::kStart);
  EXPECT_EQ(f->Read(core::io::ByteSpan(got).first(data.size() - 5)), data.size() - 5);
  EXPECT_EQ(0, std::memcmp(got.data(), data.data() + 5, data.size() - 5));
  f->Seek(0, Whence::kStart);
  EXPECT_EQ(f->Read(got), data.size());
  EXPECT_EQ(0, std::memcmp(got.data(), data.data(), data.size()));
}

TEST(LruFile, EvictsLeastRecentlyUsed) {
  constexpr int64_t kChunk = 16;
  auto data = Pattern(1025 * kChunk);
  BytesReader src{core::io::ConstByteSpan(data)};
  auto f = New(kChunk, 1024);
  f->Reset(src);
  std::byte b[1];
  // One byte from a chunk's start costs exactly one lookup, so a call adds 1 to either Hits or
  // Misses.
  auto touch = [&](int64_t chunk) {
    f->Seek(chunk * kChunk, Whence::kStart);
    ASSERT_EQ(f->Read(b), 1u);
    ASSERT_EQ(b[0], data[static_cast<size_t>(chunk * kChunk)]);
  };
  for (int64_t c = 0; c < 1025; ++c) touch(c);  // chunk 0 leaves
  EXPECT_EQ(f->GetStats().Misses, 1025);
  EXPECT_EQ(f->GetStats().Hits, 0);
  touch(1024);
  EXPECT_EQ(f->GetStats().Hits, 1);
  // The order of use now runs from 1024 down to 1, so bringing back chunk 0 pushes chunk 1 out.
  touch(0);
  EXPECT_EQ(f->GetStats().Misses, 1026);
  touch(1);  // evicted by the return of chunk 0
  EXPECT_EQ(f->GetStats().Misses, 1027);
  touch(1024);
  EXPECT_EQ(f->GetStats().Hits, 2);
}

TEST(LruFile, ResetDropsChunksAndCounters) {
  auto a = Pattern(100);
  std::vector<std::byte> b(100, std::byte{0x55});
  BytesReader src_a{core::io::ConstByteSpan(a)};
  BytesReader src_b{core::io::ConstByteSpan(b)};
  auto f = New(32 * 1024, 1024);
  f->Reset(src_a);
  std::byte buf[100];
  ASSERT_EQ(f->Read(buf), 100u);
  f->Seek(0, Whence::kStart);
  ASSERT_EQ(f->Read(buf), 100u);
  EXPECT_EQ(f->GetStats().Hits, 1);

  // Both sources use chunk number 0 as the key, so an entry kept across Reset would hand out bytes
  // of the first source.
  f->Reset(src_b);
  EXPECT_EQ(f->GetStats().Hits, 0);
  EXPECT_EQ(f->GetStats().Misses, 0);
  ASSERT_EQ(f->Read(buf), 100u);
  EXPECT_EQ(buf[0], std::byte{0x55});
  EXPECT_EQ(buf[99], std::byte{0x55});
}

TEST(LruFile, Misuse) {
  EXPECT_NE(testing_support::ErrorOf([] { New(32 * 1024, 0); }), "no error");
  auto f = New(32 * 1024, 4);
  std::byte buf[4];
  EXPECT_EQ(testing_support::ErrorOf([&] { f->Read(buf); }), "internal error: could not find room in lrufile cache");
}

// A source whose reads fail: the error passes up and the next series,
// after Reset, reads the new source correctly.
class FailingSource final : public core::io::ReadSeeker {
 public:
  size_t Read(core::io::ByteSpan) override { throw core::New("disk on fire"); }
  // The end seek gives a length of 1000, so Reset succeeds and the error first appears in the
  // chunk fill.
  int64_t Seek(int64_t offset, Whence whence) override { return whence == Whence::kEnd ? 1000 : offset; }
};

TEST(LruFile, SourceFailurePassesUp) {
  FailingSource bad;
  auto f = New(32, 4);
  f->Reset(bad);
  std::byte buf[4];
  EXPECT_EQ(testing_support::ErrorOf([&] { f->Read(buf); }), "disk on fire");
  auto data = Pattern(100);
  BytesReader good{core::io::ConstByteSpan(data)};
  f->Reset(good);
  ASSERT_EQ(f->Read(buf), 4u);
  EXPECT_EQ(0, std::memcmp(buf, data.data(), 4));
}

}  // namespace
}  // namespace quarn::bsdiff::lrufile
