/*
 * Runs ComputeDiff on in-memory builds and checks the operations it writes. Old files are signed
 * in list order, so a file's position serves as its FileIndex in signatures, in operations and in
 * the pool that replays them. One table pins the exact series of ranges and literals; a second
 * checks that replay rebuilds the new file within a budget of literal bytes. The last two tests
 * make the reader and the writer fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/context.h"
#include "quarn/wsync/test_util.h"
#include "quarn/wsync/wsync.h"

namespace quarn::wsync {
namespace {

using Bytes = std::vector<std::byte>;
using testing::MemPool;
using testing::PieceReader;
using testing::RandomBytes;

// Must equal the block size of a default Context, since the tests cut inputs and count literals by
// it.
constexpr size_t kBlockBytes = 65536;

Bytes Cat(std::initializer_list<core::io::ConstByteSpan> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The result points into b, so b must outlive it; Cat copies such views into a fresh buffer.
core::io::ConstByteSpan Sub(const Bytes& b, size_t off, size_t n) { return core::io::ConstByteSpan(b).subspan(off, n); }

// List order is also signature order, which settles ties when no preferred file has the block. An
// empty file still adds one record.
std::vector<BlockHash> SignAll(const std::vector<Bytes>& files) {
  Context ctx;
  std::vector<BlockHash> out;
  for (size_t i = 0; i < files.size(); ++i) {
    core::io::BytesReader r{core::io::ConstByteSpan(files[i])};
    ctx.CreateSignature(core::Background(), int64_t(i), r, [&](const BlockHash& h) { out.push_back(h); });
  }
  return out;
}

// Operations are kept past the callback, but op.Data points into the Context's scan buffer, which
// later refills move and overwrite, so Owned() copies the literal bytes. The default chunk exceeds
// the inputs used here; a small one makes ReadBlock loop to fill a block.
std::vector<Operation> Diff(Context& ctx, const BlockLibrary& lib, const Bytes& data, int64_t preferred,
                            size_t chunk = size_t(1) << 30) {
  std::vector<Operation> ops;
  PieceReader r(data, chunk);
  ctx.ComputeDiff(r, lib, [&](const Operation& op) { ops.push_back(op.Owned()); }, preferred);
  return ops;
}

// "R(file,block,span)" or "D(size)" per operation.
std::string Describe(const std::vector<Operation>& ops) {
  std::string out;
  for (const auto& op : ops) {
    if (!out.empty()) out += ' ';
    out += op.Type == OpBlockRange ? fmt::format("R({},{},{})", op.FileIndex, op.BlockIndex, op.BlockSpan)
                                   : fmt::format("D({})", op.Data.size());
  }
  return out;
}

// Applies the operations in order to one output, with a fresh Context so that nothing left by the
// diff can help. Describe shows sizes only, so this is what checks the bytes.
Bytes Replay(const std::vector<Operation>& ops, const std::vector<Bytes>& old_files) {
  MemPool pool(old_files);
  Context ctx;
  core::io::BufferWriter out;
  for (const auto& op : ops) ctx.ApplySingle(out, pool, op);
  return out.Take();
}

TEST(ComputeDiff, OperationSeriesOfKnownInputs) {
  const Bytes old100 = RandomBytes(102400, 10);
  const Bytes old128 = RandomBytes(131072, 11);
  const Bytes old300 = RandomBytes(307200, 12);
  const Bytes six = RandomBytes(6 * kBlockBytes, 13);
  const Bytes other = RandomBytes(2 * kBlockBytes, 14);
  const Bytes x = RandomBytes(kBlockBytes, 15);
  const Bytes two = {std::byte{0xAA}, std::byte{0xBB}};
  // x is block 0 of files 0 and 2 and block 1 of file 1, so the output shows which copy was
  // chosen. Repeats of one block stay separate ranges: a range ending at block 1 can only grow by
  // block 2.
  const std::vector<Bytes> shared_block = {x, Cat({Sub(other, 0, kBlockBytes), x}), x};
  struct Case {
    std::string name;
    std::vector<Bytes> old_files;
    Bytes new_file;
    int64_t preferred;
    // With no match, a literal goes out at 4 MiB, and the next when the buffer of 4 MiB plus two
    // blocks cannot take another read. The window then starts at 4,259,841, which is 65,537 past
    // the flush. The move keeps 65,535 bytes, so the next round fills up one byte earlier and
    // gives 65,536.
    std::string want;
  };
  // A short final read passes its length to the lookup. 102,400 bytes end in a 36,864-byte tail
  // that matches, and the loop ends there; 131,072 bytes need a third read that returns 0, leaving
  // an empty window and D(0). With one byte in front, the read at position 1 returns 36,865, so
  // the full window holding old block 0 is looked up as a short block and misses.
  const Case cases[] = {
      {"identical 100 KiB", {old100}, old100, 0, "R(0,0,2)"},
      {"identical 128 KiB, ends at a block boundary", {old128}, old128, 0, "R(0,0,2) D(0)"},
      {"empty new file", {old100}, {}, -1, "D(0)"},
      {"empty old build", {}, old100, -1, "D(102400)"},
      {"one byte in front: the final read began before the shift was tried", {old100},
       Cat({Sub(two, 0, 1), old100}), 0, "D(102401)"},
      {"two bytes at 70,000: block 3 was pending when the input ended", {old300},
       Cat({Sub(old300, 0, 70000), two, Sub(old300, 70000, 307200 - 70000)}), 0,
       "R(0,0,1) D(65538) R(0,2,1) D(110592)"},
      {"shorter than a block, equal to an old short tail", {RandomBytes(10, 1), old100},
       Cat({Sub(old100, kBlockBytes, 36864)}), -1, "R(1,1,1)"},
      {"blocks 3, 4, 5 of one file merge", {six}, Cat({Sub(six, 3 * kBlockBytes, 3 * kBlockBytes)}), -1, "R(0,3,3) D(0)"},
      {"blocks 3 then 5 stay apart", {six}, Cat({Sub(six, 3 * kBlockBytes, kBlockBytes), Sub(six, 5 * kBlockBytes, kBlockBytes)}), -1,
       "R(0,3,1) R(0,5,1) D(0)"},
      {"blocks of two files stay apart", {six, other}, Cat({Sub(six, 3 * kBlockBytes, kBlockBytes), Sub(other, 0, kBlockBytes)}), -1,
       "R(0,3,1) R(1,0,1) D(0)"},
      {"shared block: the preferred file wins", shared_block, Cat({x, x}), 1, "R(1,1,1) R(1,1,1) D(0)"},
      {"shared block: else the earliest in signature order", shared_block, Cat({x, x}), -1,
       "R(0,0,1) R(0,0,1) D(0)"},
      {"shared block: a preferred file without it falls back", {x, other, x}, Cat({x}), 1, "R(0,0,1) D(0)"},
      {"no match at all: 4 MiB flushes and compactions", {}, RandomBytes(9 * 1024 * 1024 + 12345, 16), -1,
       "D(4194304) D(65537) D(4194304) D(65536) D(929848)"},
  };
  // One Context serves the whole table, so its buffer still holds bytes of the case before; they
  // must not affect the next.
  Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockLibrary lib(SignAll(c.old_files));
    auto ops = Diff(ctx, lib, c.new_file, c.preferred);
    EXPECT_EQ(Describe(ops), c.want);
    // Short reads give the same series.
    EXPECT_EQ(Describe(Diff(ctx, lib, c.new_file, c.preferred, 7777)), c.want);
    EXPECT_EQ(Replay(ops, c.old_files), c.new_file);
  }
}

// The phase rotates the unit: "abc" with phase 1 starts "bca". The unit must not be empty, as its
// size is the divisor.
Bytes Pattern(std::string_view unit, size_t n, size_t phase = 0) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = std::byte(unit[(i + phase) % unit.size()]);
  return out;
}

TEST(ComputeDiff, ReplayedOperationsRebuildTheNewFile) {
  const Bytes f0 = RandomBytes(500 * 1024, 20);
  const Bytes zeros = Bytes(300 * 1024);
  // 65,536 leaves 1 when divided by 3, so blocks 0, 1 and 2 of this file start with a, b and c.
  // Input in another phase therefore still finds full blocks: one starting with b matches block 1.
  const Bytes abc = Pattern("abc", 200 * 1024);
  const Bytes small = RandomBytes(1000, 21);
  const std::vector<Bytes> old_files = {f0, zeros, abc, {}, small};
  const Bytes noise = RandomBytes(5000, 22);
  Bytes small_changed = small;
  // A block matches as a whole or not at all, so one changed bit turns all 1,000 bytes into a
  // literal.
  small_changed[500] ^= std::byte{1};

  struct Case {
    std::string name;
    Bytes new_file;
    int64_t preferred;
    // Literal bytes allowed: after a shift the scan loses at most the block
    // it is in and the last two blocks (the tail is only tried where the
    // final read began).
    size_t max_fresh;
  };
  const Case cases[] = {
      {"insert in the middle", Cat({Sub(f0, 0, 200000), Sub(noise, 0, 1000), Sub(f0, 200000, f0.size() - 200000)}),
       0, 1000 + 3 * kBlockBytes},
      {"delete in the middle", Cat({Sub(f0, 0, 100000), Sub(f0, 150000, f0.size() - 150000)}), 0, 3 * kBlockBytes},
      {"halves swapped", Cat({Sub(f0, 256 * 1024, f0.size() - 256 * 1024), Sub(f0, 0, 256 * 1024)}), 0, 2 * kBlockBytes},
      {"zero-filled, block multiple", Bytes(1024 * 1024), 1, 0},
      {"zero-filled, odd length", Bytes(300 * 1024 + 5), -1, kBlockBytes + 5},
      {"repetitive, other phase", Pattern("abc", 450 * 1024, 1), 2, 2 * kBlockBytes},
      {"empty", {}, 3, 0},
      {"shorter than a block, changed", small_changed, 4, small.size()},
      {"shorter than a block, unchanged", small, 4, 0},
      {"concatenation of three files", Cat({small, f0, abc}), -1, small.size() + 2 * kBlockBytes},
      {"truncated", Cat({Sub(f0, 0, 333333)}), 0, kBlockBytes},
      {"appended", Cat({f0, noise}), 0, noise.size() + kBlockBytes},
      {"unrelated", RandomBytes(700 * 1024, 23), 0, 700 * 1024},
  };
  Context ctx;
  BlockLibrary lib(SignAll(old_files));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 4099 does not divide the block size, so reads end inside blocks.
    for (size_t chunk : {size_t(1) << 30, size_t(4099)}) {
      auto ops = Diff(ctx, lib, c.new_file, c.preferred, chunk);
      EXPECT_EQ(Replay(ops, old_files), c.new_file);
      size_t fresh = 0;
      for (size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].Type != OpData) continue;
        fresh += ops[i].Data.size();
        // A literal is flushed once it reaches kMaxDataOp, so earlier ones cannot exceed it. The
        // last also takes what follows the window start: less than a block already buffered plus a
        // final read shorter than a block.
        if (i + 1 < ops.size()) EXPECT_LE(ops[i].Data.size(), size_t(kMaxDataOp));
        else EXPECT_LT(ops[i].Data.size(), size_t(kMaxDataOp) + 2 * kBlockBytes);
      }
      EXPECT_LE(fresh, c.max_fresh) << Describe(ops);
    }
  }
}

TEST(ComputeDiff, ReadErrorStillHandsOverThePendingRange) {
  const Bytes old = RandomBytes(3 * kBlockBytes, 30);
  BlockLibrary lib(SignAll({old}));
  Context ctx;
  // The failure comes 100 bytes into the third block. Blocks 0 and 1 have matched by then and wait
  // as one pending range, which ComputeDiff flushes before it rethrows the read error.
  PieceReader r(old, kBlockBytes, 2 * kBlockBytes + 100);
  std::vector<Operation> ops;
  try {
    ctx.ComputeDiff(r, lib, [&](const Operation& op) { ops.push_back(op.Owned()); }, 0);
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "disk on fire");
  }
  // The bytes that came with the failing read are not handed over.
  EXPECT_EQ(Describe(ops), "R(0,0,2)");
}

TEST(ComputeDiff, WriterErrorStopsTheScan) {
  const Bytes data = RandomBytes(10 * 1024 * 1024, 31);
  // An empty library matches nothing, so the first write is the literal flushed at 4 MiB.
  BlockLibrary lib;
  Context ctx;
  core::io::BytesReader r{core::io::ConstByteSpan(data)};
  int calls = 0;
  try {
    ctx.ComputeDiff(r, lib, [&](const Operation&) {
      ++calls;
      throw core::New("patch stream closed");
    }, -1);
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "patch stream closed");
  }
  // No range is pending when the writer throws, so the flush on the error path makes no second
  // call.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quarn::wsync
