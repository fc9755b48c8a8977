/*
 * Checks how operations turn into output bytes, with in-memory pools as the old files and a buffer
 * as the writer. The tests for single operations cover exact copies, refused ranges, unreadable
 * files and unknown types, and compare fail-fast with lenient behaviour where the two differ. The
 * queue test then runs several operations through one context and looks at what is left after an
 * error. Error texts are compared in full, so rewording a message in the apply code breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "quarn/wsync/test_util.h"
#include "quarn/wsync/wsync.h"

namespace quarn::wsync {
namespace {

using Bytes = std::vector<std::byte>;
using testing::MemPool;
using testing::RandomBytes;

// Has to equal the block size of a default-constructed Context, since expected offsets, block
// counts and the byte totals in error texts are worked out from it.
constexpr int64_t kB = 65536;

Operation Range(int64_t file, int64_t block, int64_t span) {
  Operation op;
  op.Type = OpBlockRange;
  op.FileIndex = file;
  op.BlockIndex = block;
  op.BlockSpan = span;
  return op;
}

// Takes an offset and a length, not an end; both must lie within the source because nothing is
// checked here.
Bytes Slice(const Bytes& b, size_t off, size_t n) { return Bytes(b.begin() + off, b.begin() + off + n); }

TEST(ApplySingle, RangesCopyTheirBlocks) {
  const Bytes f150 = RandomBytes(150000, 1);
  const Bytes f128 = RandomBytes(2 * kB, 2);
  const std::vector<Bytes> files = {f150, f128, {}};
  struct Case {
    std::string name;
    Operation op;
    Bytes want;
  };
  // The 150,000-byte file splits into 65,536 + 65,536 + 18,928 bytes, so the range of blocks 1 and
  // 2 yields 84,464. The file of exactly two blocks checks that a last block ending on the
  // boundary is copied whole, not taken as zero bytes long.
  const Case cases[] = {
      {"span 3 from block 0 of a 150,000-byte file", Range(0, 0, 3), f150},
      {"ends in the short last block", Range(0, 1, 2), Slice(f150, kB, 150000 - kB)},
      {"one middle block", Range(0, 1, 1), Slice(f150, kB, kB)},
      {"file ending at a block boundary", Range(1, 1, 1), Slice(f128, kB, kB)},
      {"the empty block of an empty file", Range(2, 0, 1), {}},
      {"data", Operation::MakeData(Bytes(10, std::byte{9})), Bytes(10, std::byte{9})},
  };
  MemPool pool(files);
  Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::io::BufferWriter out;
    ctx.ApplySingle(out, pool, c.op);
    EXPECT_EQ(out.Take(), c.want);
  }
}

TEST(ApplySingle, MalformedRangesAreRefused) {
  MemPool pool({RandomBytes(150000, 1)});
  Context ctx;
  struct Case {
    Operation op;
    std::string want;
  };
  // The INT64_MAX rows would overflow a check that added start and span. In the last row the range
  // itself is well formed, and the error comes from the pool when it is asked for the size of file
  // 5.
  const Case cases[] = {
      {Range(0, 3, 1), "block range out of bounds: file 0 has 3 blocks, range starts at block 3 with span 1"},
      {Range(0, 1, 3), "block range out of bounds: file 0 has 3 blocks, range starts at block 1 with span 3"},
      {Range(0, 1, INT64_MAX), "block range out of bounds: file 0 has 3 blocks, range starts at block 1 with span "
                                "9223372036854775807"},
      {Range(0, INT64_MAX, 1), "block range out of bounds: file 0 has 3 blocks, range starts at block "
                                "9223372036854775807 with span 1"},
      {Range(0, 0, 0), "invalid block range: file 0, block 0, span 0"},
      {Range(0, -1, 1), "invalid block range: file 0, block -1, span 1"},
      {Range(-1, 0, 1), "invalid block range: file -1, block 0, span 1"},
      {Range(5, 0, 1), "file index 5 out of range"},
  };
  // Lenient mode forgives old data that cannot be read, not a malformed operation, so both modes
  // must throw the same text.
  for (bool fail_fast : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.want);
      core::io::BufferWriter out;
      try {
        ctx.ApplySingleFull(out, pool, c.op, fail_fast);
        ADD_FAILURE() << "applied";
      } catch (const core::Error& e) {
        EXPECT_EQ(std::string(e.what()), c.want);
      }
      // Refusal has to come before any output, zero fill included.
      EXPECT_EQ(out.Size(), 0u);
    }
  }
}

TEST(ApplySingle, UnreadableOldFiles) {
  const Bytes f = RandomBytes(3 * kB, 3);
  struct Case {
    std::string name;
    bool broken;          // opening fails
    int64_t claimed;      // size the container claims
    std::string fail_fast_error;
    size_t copied;        // real bytes before the zero fill
  };
  // Claiming 5 blocks for a 3-block file lets the range pass the bounds check, so the failure
  // shows up only on opening or while copying. The second message counts 5 * 65,536 = 327,680
  // bytes, the size asked for, not the amount missing.
  const Case cases[] = {
      {"cannot be opened", true, 5 * kB, "open file 0: no such file", 0},
      {"shorter than its container says", false, 5 * kB, "While copying 327680 bytes: unexpected EOF", 3 * kB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemPool pool({f});
    if (c.broken) pool.Break(0);
    pool.ClaimSize(0, c.claimed);
    Context ctx;
    core::io::BufferWriter out;
    try {
      ctx.ApplySingleFull(out, pool, Range(0, 0, 5), true);
      ADD_FAILURE() << "applied";
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.fail_fast_error);
    }
    // Without fail-fast the output keeps its length through zero fill.
    core::io::BufferWriter lenient;
    ctx.ApplySingleFull(lenient, pool, Range(0, 0, 5), false);
    // Starts as all zeros; the real bytes that could be read are then laid over the front, none
    // for the unopenable file and three blocks for the short one.
    Bytes want(size_t(5 * kB));
    std::copy_n(f.begin(), c.copied, want.begin());
    EXPECT_EQ(lenient.Take(), want);
  }
}

TEST(ApplySingle, ReadErrorIsWrappedWithTheRangeSize) {
  class FailingPool final : public Pool {
   public:
    void Close() override {}
    core::io::ReadSeeker& GetReadSeeker(int64_t) override { return reader_; }
    core::io::Reader& GetReader(int64_t) override { return reader_; }
    int64_t GetSize(int64_t) override { return 2 * kB; }

   private:
    struct Reader final : core::io::ReadSeeker {
      // Size and Seek both succeed, so the error arises in the copy loop, where it gets the "While
      // copying" prefix that an opening failure does not.
      size_t Read(core::io::ByteSpan) override { throw core::New("input/output error"); }
      int64_t Seek(int64_t off, core::io::Whence) override { return off; }
    } reader_;
  } pool;
  Context ctx;
  core::io::BufferWriter out;
  try {
    ctx.ApplySingle(out, pool, Range(0, 0, 2));
    FAIL() << "applied";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "While copying 131072 bytes: input/output error");
  }
  ctx.ApplySingleFull(out, pool, Range(0, 0, 2), false);
  // The first call threw before writing anything, so the buffer holds only the two blocks of zeros
  // from the lenient call.
  EXPECT_EQ(out.Take(), Bytes(2 * kB));
}

TEST(ApplySingle, UnknownKindsAreIgnored) {
  MemPool pool({});
  Context ctx;
  core::io::BufferWriter out;
  // Carries four bytes of data, so treating the unknown type as data would show up in the output.
  Operation op = Operation::MakeData(Bytes(4));
  op.Type = OpType(7);
  ctx.ApplySingle(out, pool, op);
  EXPECT_EQ(out.Size(), 0u);
}

TEST(ApplyPatch, DrainsTheQueueUntilClosedAndStopsAtTheFirstError) {
  const Bytes f = RandomBytes(2 * kB, 4);
  MemPool pool({f});
  Context ctx;
  {
    // With no room in the queue, sending needs a receiver at work, hence the separate producer
    // thread.
    core::Channel<Operation> queue(0);
    std::jthread producer([&] {
      queue.Send(Range(0, 1, 1));
      queue.Send(Operation::MakeData(Bytes(3, std::byte{5})));
      queue.Send(Range(0, 0, 1));
      queue.Close();
    });
    core::io::BufferWriter out;
    ctx.ApplyPatch(out, pool, queue);
    // Block 1 comes before block 0: output follows the order of the queue, not that of the old
    // file.
    Bytes want = Slice(f, kB, kB);
    want.insert(want.end(), 3, std::byte{5});
    want.insert(want.end(), f.begin(), f.begin() + kB);
    EXPECT_EQ(out.Take(), want);
  }
  {
    // Room for four lets this thread send all three operations before anything receives.
    core::Channel<Operation> queue(4);
    queue.Send(Operation::MakeData(Bytes(1)));
    // Block 9 is outside the two-block file, so applying stops here, after the single byte of the
    // first operation and with the third still queued.
    queue.Send(Range(0, 9, 1));
    queue.Send(Operation::MakeData(Bytes(1)));
    queue.Close();
    core::io::BufferWriter out;
    EXPECT_THROW(ctx.ApplyPatch(out, pool, queue), core::Error);
    EXPECT_EQ(out.Size(), 1u);
    EXPECT_EQ(queue.Size(), 1u);  // left undrained
  }
}

TEST(Operation, OwnedCopiesOutliveTheirSource) {
  Bytes source(5, std::byte{1});
  Operation view;
  view.Type = OpData;
  view.Data = source;
  Operation owned = view.Owned();
  Operation copy = owned;
  // Same length, so the vector overwrites its storage in place; a copy still pointing into it
  // would now read 2s.
  source.assign(5, std::byte{2});
  EXPECT_EQ(Bytes(copy.Data.begin(), copy.Data.end()), Bytes(5, std::byte{1}));
}

}  // namespace
}  // namespace quarn::wsync
