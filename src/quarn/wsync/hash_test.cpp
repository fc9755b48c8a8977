/*
 * Checks the two block hashes and the records that signing builds from them. The weak hash is
 * compared with hand-computed values and with a direct sum, the strong one with known MD5 digests.
 * HashBlock then serves as the reference for CreateSignature: expected blocks are cut from the
 * input and hashed again. The remaining tests cover empty files, failing readers and writers, and
 * cancellation.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/context.h"
#include "quarn/werrors/werrors.h"
#include "quarn/wsync/test_util.h"
#include "quarn/wsync/wsync.h"

namespace quarn::wsync {
namespace {

using testing::PieceReader;
using testing::RandomBytes;

// Gives two lower-case digits a byte, high half first.
std::string Hex(core::io::ConstByteSpan bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[uint8_t(b) >> 4];
    out += digits[uint8_t(b) & 15];
  }
  return out;
}

// b fills the high 16 bits and a the low 16. The 0xff block brings the sum for b to
// 547,616,686,080, far past 32 bits; wrapping does no harm because 2^16 divides 2^32. Empty and
// zero-filled blocks share the value 0, so the weak hash alone cannot tell them apart.
TEST(WeakHash, KnownValues) {
  struct Case {
    std::string name;
    std::vector<std::byte> data;
    uint32_t want;
  };
  auto text = [](std::string_view s) {
    auto v = core::io::AsBytes(s);
    return std::vector<std::byte>(v.begin(), v.end());
  };
  const Case cases[] = {
      {"empty", {}, 0},
      {"zeros", std::vector<std::byte>(65536), 0},
      // a = 294, b = 3*97 + 2*98 + 99 = 586
      {"abc", text("abc"), (586u << 16) | 294u},
      // a = 255 * 65536 = 0; b = 255 * 65536 * 65537 / 2 = 32768 (mod 2^16)
      {"block of 0xff", std::vector<std::byte>(65536, std::byte{0xff}), 0x80000000u},
      // a = 255; b = 255 * 1 (the only byte weighs 1)
      {"one 0xff", {std::byte{0xff}}, (255u << 16) | 255u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WeakHash(c.data), c.want);
  }
}

// WeakHash may take 16 bytes a step and finish byte by byte. Lengths 15, 16 and 17 then give no
// step, one step, and one step with a byte over; offset 3 changes the data's alignment.
TEST(WeakHash, EqualsTheDefinitionAtEveryLength) {
  auto data = RandomBytes(70000, 5);
  for (size_t n : {size_t(1), size_t(15), size_t(16), size_t(17), size_t(31), size_t(33), size_t(1000),
                   size_t(65535), size_t(65536), size_t(70000)}) {
    for (size_t offset : {size_t(0), size_t(3)}) {
      // Skips 70,000 at offset 3, which would run past the data.
      if (offset + n > data.size()) continue;
      uint32_t a = 0, b = 0;
      for (size_t i = 0; i < n; ++i) {
        a += uint32_t(data[offset + i]);
        // Weights the byte directly by its distance from the end, where WeakHash adds up running
        // sums, so the two reach b by different routes.
        b += uint32_t(n - i) * uint32_t(data[offset + i]);
      }
      EXPECT_EQ(WeakHash(core::io::ConstByteSpan(data).subspan(offset, n)), ((b & 0xffff) << 16) | (a & 0xffff))
          << "length " << n << " offset " << offset;
    }
  }
}

TEST(HashBlock, WeakAndMd5) {
  Context ctx;
  auto [weak, strong] = ctx.HashBlock(core::io::AsBytes("abc"));
  EXPECT_EQ(weak, (586u << 16) | 294u);
  EXPECT_EQ(Hex(strong), "900150983cd24fb0d6963f7d28e17f72");
  // The hasher is reset for every block.
  auto [weak2, strong2] = ctx.HashBlock({});
  EXPECT_EQ(weak2, 0u);
  EXPECT_EQ(Hex(strong2), "d41d8cd98f00b204e9800998ecf8427e");
}

std::vector<BlockHash> Sign(Context& ctx, core::io::Reader& r, int64_t file_index = 7) {
  std::vector<BlockHash> out;
  ctx.CreateSignature(core::Background(), file_index, r, [&](const BlockHash& h) { out.push_back(h); });
  return out;
}

TEST(CreateSignature, BlocksOfFilesOfEverySize) {
  struct Case {
    size_t size;
    // ShortSize is 0 for a full block, so 65,536 gives {0}, with no empty block after it, and
    // 65,537 gives {0, 1}.
    std::vector<int32_t> short_sizes;  // one per expected block
  };
  const Case cases[] = {
      {0, {0}},
      {1, {1}},
      {65535, {65535}},
      {65536, {0}},
      {65537, {0, 1}},
      {102400, {0, 36864}},
      {3 * 65536, {0, 0, 0}},
  };
  Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto data = RandomBytes(c.size, uint32_t(c.size));
    // Short reads must not change the blocks.
    for (size_t chunk : {size_t(1000), size_t(1) << 20}) {
      PieceReader r(data, chunk);
      auto hashes = Sign(ctx, r);
      // Has to end the test on a mismatch: the loop indexes short_sizes by i, and with a block too
      // many c.size - off could wrap.
      ASSERT_EQ(hashes.size(), c.short_sizes.size());
      for (size_t i = 0; i < hashes.size(); ++i) {
        const BlockHash& h = hashes[i];
        EXPECT_EQ(h.FileIndex, 7);
        EXPECT_EQ(h.BlockIndex, int64_t(i));
        EXPECT_EQ(h.ShortSize, c.short_sizes[i]);
        size_t off = i * 65536;
        auto block = core::io::ConstByteSpan(data).subspan(off, std::min<size_t>(65536, c.size - off));
        auto [weak, strong] = ctx.HashBlock(block);
        EXPECT_EQ(h.WeakHash, weak);
        EXPECT_EQ(h.StrongHash, strong);
      }
    }
  }
}

// CreateSignature hands over an empty block when no other came out. ShortSize 0 also describes a
// full block, so it is the strong hash, the MD5 of no bytes, that shows the block is empty.
TEST(CreateSignature, EmptyFileIsOneEmptyBlock) {
  Context ctx;
  core::io::BytesReader r(std::string_view{});
  auto hashes = Sign(ctx, r, 3);
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].FileIndex, 3);
  EXPECT_EQ(hashes[0].BlockIndex, 0);
  EXPECT_EQ(hashes[0].WeakHash, 0u);
  EXPECT_EQ(hashes[0].ShortSize, 0);
  EXPECT_EQ(Hex(hashes[0].StrongHash), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CreateSignature, ReadErrorAfterHandingOverWhatArrived) {
  Context ctx;
  auto data = RandomBytes(200000, 1);
  // Reads return at most 30,000 bytes and fail at 70,000, after block 0 is out. The signer keeps
  // the error, treats the input as ended, hands over the tail and only then throws.
  PieceReader r(data, 30000, 70000);
  std::vector<BlockHash> got;
  try {
    ctx.CreateSignature(core::Background(), 0, r, [&](const BlockHash& h) { got.push_back(h); });
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "disk on fire");
  }
  // One full block and the 4,464 bytes read before the failure.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].ShortSize, 70000 - 65536);
  EXPECT_EQ(got[1].StrongHash, ctx.HashBlock(core::io::ConstByteSpan(data).subspan(65536, 4464)).second);
}

TEST(CreateSignature, WriterErrorStops) {
  Context ctx;
  auto data = RandomBytes(65536 * 4, 2);
  core::io::BytesReader r{core::io::ConstByteSpan(data)};
  int calls = 0;
  EXPECT_THROW(ctx.CreateSignature(core::Background(), 0, r,
                                   [&](const BlockHash&) {
                                     // The writer is called outside the try block that holds back
                                     // read errors, so its error leaves at once; four blocks would
                                     // otherwise give four calls.
                                     if (++calls == 2) throw core::New("sink full");
                                   }),
               core::Error);
  EXPECT_EQ(calls, 2);
}

TEST(CreateSignature, CancelledContextPolledEvery129Blocks) {
  // Blocks of 16 bytes make 300 blocks out of 4,800 bytes, enough to reach the first poll.
  Context ctx(16);
  auto [cctx, cancel] = core::WithCancel(core::Background());
  cancel();
  auto data = RandomBytes(16 * 300, 3);
  core::io::BytesReader r{core::io::ConstByteSpan(data)};
  int blocks = 0;
  try {
    ctx.CreateSignature(cctx, 0, r, [&](const BlockHash&) { ++blocks; });
    FAIL() << "not cancelled";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.SameAs(werrors::ErrCancelled()));
  }
  // The counter goes up after a block is handed over and must exceed 128, so the first check
  // follows block 129 even though the context was cancelled beforehand. A file of 128 blocks would
  // be signed without noticing.
  EXPECT_EQ(blocks, 129);
}

}  // namespace
}  // namespace quarn::wsync
