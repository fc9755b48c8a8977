#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "core/context.h"
#include "quarn/wsync/test_util.h"
#include "quarn/wsync/wsync.h"

namespace quarn::wsync {
namespace {

using Bytes = std::vector<std::byte>;

// The plain candidate walk: preferred file first, then everything,
// each in list order.
const BlockHash* WalkCandidates(const std::vector<BlockHash>* list, core::io::ConstByteSpan window,
                                int32_t short_size, int64_t preferred, Context& ctx) {
  if (list == nullptr || window.empty()) return nullptr;
  auto digest = ctx.UniqueHash(window);
  Bytes strong(digest.begin(), digest.end());
  if (preferred != -1) {
    for (const auto& h : *list) {
      if (h.FileIndex == preferred && h.ShortSize == short_size && h.StrongHash == strong) return &h;
    }
  }
  for (const auto& h : *list) {
    if (h.ShortSize == short_size && h.StrongHash == strong) return &h;
  }
  return nullptr;
}

TEST(BlockLibrary, IndexedChoiceEqualsTheCandidateWalk) {
  Context ctx;
  const std::vector<Bytes> windows = {testing::RandomBytes(5, 1), testing::RandomBytes(5, 2),
                                      testing::RandomBytes(5, 3), testing::RandomBytes(5, 4)};
  std::mt19937 gen(99);
  // Short lists are walked, long ones indexed: both must choose alike.
  for (size_t length : {size_t(3), size_t(8), size_t(9), size_t(200)}) {
    for (int round = 0; round < 5; ++round) {
      std::vector<BlockHash> hashes;
      for (size_t i = 0; i < length; ++i) {
        BlockHash h;
        h.FileIndex = int64_t(gen() % 5);
        h.BlockIndex = int64_t(i);
        h.WeakHash = 42;
        h.ShortSize = (gen() % 2) ? 5 : 0;
        if (gen() % 6 == 0) {
          h.StrongHash = Bytes(3, std::byte{1});  // malformed: never matches
        } else {
          h.StrongHash = ctx.HashBlock(windows[gen() % windows.size()]).second;
        }
        hashes.push_back(h);
      }
      // Another weak hash beside it must not interfere.
      hashes.push_back(BlockHash{0, 0, 43, 5, ctx.HashBlock(windows[0]).second});
      BlockLibrary lib(hashes);
      const auto* list = lib.Candidates(42);
      ASSERT_NE(list, nullptr);
      ASSERT_EQ(list->size(), length);
      for (const auto& w : windows) {
        for (int32_t short_size : {0, 5}) {
          for (int64_t preferred = -1; preferred < 6; ++preferred) {
            SCOPED_TRACE(fmt::format("length {} round {} short {} preferred {}", length, round, short_size,
                                     preferred));
            EXPECT_EQ(lib.FindUniqueHash(42, w, short_size, preferred, ctx),
                      WalkCandidates(list, w, short_size, preferred, ctx));
          }
        }
      }
      EXPECT_EQ(lib.FindUniqueHash(42, {}, 0, -1, ctx), nullptr);
      EXPECT_EQ(lib.FindUniqueHash(7, windows[0], 5, -1, ctx), nullptr);
    }
  }
}

TEST(BlockLibrary, ZeroFilledBuildsKeepTheCandidateWalkShort) {
  // Thousands of empty files and short zero tails share the weak hash 0 with
  // the zero blocks of the preferred file, which comes last: a plain walk
  // would pass all of them for every block of the new file.
  Context ctx;
  std::vector<BlockHash> hashes;
  int64_t file = 0;
  auto sign = [&](const Bytes& data) {
    core::io::BytesReader r{core::io::ConstByteSpan(data)};
    ctx.CreateSignature(core::Background(), file++, r, [&](const BlockHash& h) { hashes.push_back(h); });
  };
  for (int i = 0; i < 20000; ++i) sign({});
  for (int i = 0; i < 2000; ++i) sign(Bytes(100));
  sign(Bytes(3 * 65536));  // earliest full zero blocks
  sign(testing::RandomBytes(65536, 5));
  const int64_t preferred = file;
  sign(Bytes(4 * 65536));
  BlockLibrary lib(std::move(hashes));

  const Bytes zeros(32 * 65536);
  for (int64_t pref : {preferred, int64_t(-1)}) {
    SCOPED_TRACE(pref);
    Context diff;
    std::string got;
    core::io::BytesReader r{core::io::ConstByteSpan(zeros)};
    int ranges = 0;
    diff.ComputeDiff(r, lib, [&](const Operation& op) {
      if (op.Type == OpBlockRange) {
        ++ranges;
        // The same block as the plain walk: the first zero block of the
        // preferred file, else the first in signature order.
        EXPECT_EQ(op.FileIndex, pref == -1 ? 22000 : preferred);
        EXPECT_EQ(op.BlockIndex, 0);
        EXPECT_EQ(op.BlockSpan, 1);
      } else {
        EXPECT_TRUE(op.Data.empty());
      }
    }, pref);
    EXPECT_EQ(ranges, 32);
    // A few probes per window looked up (33 of them), not one per record.
    EXPECT_LE(diff.CandidatesExamined(), 33 * 3);
  }
}

}  // namespace
}  // namespace quarn::wsync
