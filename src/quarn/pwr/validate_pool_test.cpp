/*
 * Drives the writers of a ValidatingPool with intact, damaged, short and overlong data and
 * compares what comes out with the signature's 64 KiB blocks. A one-file build supplies the
 * container and hashes, and a rig wires them to a pool whose inner writers come from a NullPool.
 * With a wound queue, results are drained after the writer has closed; without one, the first bad
 * block is expected as an exception. The last tests cover a wrong hash count and the close
 * callback.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/io/buffer.h"
#include "quarn/pools/nullpool/nullpool.h"
#include "quarn/pwr/validating_pool.h"
#include "quarn/pwr/wounds.h"
#include "testing/error_of_test.h"

namespace quarn::pwr::validate_pool_test {
namespace {

// One signature block, not a kilobyte. The 200000-byte contents below make three full blocks
// (196608 bytes) and a fourth of 3392.
constexpr int64_t kB = 65536;

// The fixed seed gives the same bytes on each run, so failures can be repeated.
std::string Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// A one-file build of `content` and its signature.
struct Build {
  tlc::Container c;
  SignatureInfo sig;
  explicit Build(const std::string& content) {
    c.Files.push_back({"f", 0644, int64_t(content.size()), 0});
    c.Size = int64_t(content.size());
    sig.Container = c;
    wsync::Context ctx;
    core::io::BytesReader r{std::string_view(content)};
    ctx.CreateSignature(core::Background(), 0, r, [&](const wsync::BlockHash& h) { sig.Hashes.push_back(h); });
  }
};

// {Kind, Start, End}; the index is always 0 here.
using W = std::tuple<WoundKind, int64_t, int64_t>;
constexpr auto F = WoundKind::FILE;
constexpr auto C = WoundKind::CLOSED_FILE;

// TryReceive does not wait, so call this only after the writer has closed; a wound still held back
// for merging would be missed.
std::vector<W> Drain(WoundChannel& ch) {
  std::vector<W> out;
  while (auto w = ch.TryReceive()) {
    EXPECT_EQ(w->Index, 0);
    out.emplace_back(w->Kind, w->Start, w->End);
  }
  return out;
}

struct Rig {
  Build b;
  // Built from b.c, so b must stay declared first. The pool keeps pointers to both, so a Rig must
  // not be moved.
  pools::nullpool::NullPool null{b.c};
  ValidatingPool pool;
  // Nothing receives during Write, so the depth must hold all wounds of a test or the sender would
  // block.
  WoundChannel wounds{4096};
  explicit Rig(const std::string& content, bool with_wounds = true, bool aggregate = false) : b(content) {
    pool.Pool = &null;
    pool.Container = &b.c;
    pool.Signature = &b.sig;
    if (with_wounds) pool.Wounds = wounds;
    if (aggregate) {
      pool.WoundsFilter = [](WoundChannel out) { return AggregateWounds(out, kWoundAggregationLimit); };
    }
  }
  // Writes `data` in chunks of `chunk` bytes and closes.
  void Write(const std::string& data, size_t chunk = 10000) {
    auto w = pool.GetWriter(0);
    // The default chunk does not divide the block size, so writes straddle block borders: the
    // seventh covers bytes 60000 to 69999, across 65536.
    for (size_t off = 0; off < data.size(); off += chunk) {
      w->Write(core::io::AsBytes(std::string_view(data).substr(off, chunk)));
    }
    w->Close();
  }
};

TEST(ValidatingPool, BlocksBecomeMarkersOrWounds) {
  const std::string good = Random(200000, 1);
  std::string bad1 = good;
  // Byte 70000 lies in block 1 (65536 to 131071), and byte 140000 below in block 2.
  bad1[70000] ^= 1;
  std::string bad12 = bad1;
  bad12[140000] ^= 1;
  // The short case ends 34464 bytes into block 1; that block fails its hash and is wounded, while
  // blocks 2 and 3 are never written and yield nothing. In the longer case the surplus lands in
  // the last block, whose wound still ends at the file's size.
  struct Case {
    const char* name;
    std::string written;
    bool aggregate;
    std::vector<W> want;
  } cases[] = {
      {"intact", good, false, {{C, 0, kB}, {C, kB, 2 * kB}, {C, 2 * kB, 3 * kB}, {C, 3 * kB, 200000}}},
      {"block 1", bad1, false, {{C, 0, kB}, {F, kB, 2 * kB}, {C, 2 * kB, 3 * kB}, {C, 3 * kB, 200000}}},
      {"blocks 1 and 2 merged", bad12, true, {{C, 0, kB}, {F, kB, 3 * kB}, {C, 3 * kB, 200000}}},
      {"short", good.substr(0, 100000), false, {{C, 0, kB}, {F, kB, 2 * kB}}},
      {"longer", good + "xyz", false,
       {{C, 0, kB}, {C, kB, 2 * kB}, {C, 2 * kB, 3 * kB}, {F, 3 * kB, 200000}}},
  };
  for (const auto& c : cases) {
    Rig rig(good, true, c.aggregate);
    rig.Write(c.written);
    EXPECT_EQ(Drain(rig.wounds), c.want) << c.name;
  }
}

TEST(ValidatingPool, EmptyFile) {
  Rig nothing("");
  nothing.Write("");
  EXPECT_TRUE(Drain(nothing.wounds).empty());
  Rig one("");
  one.Write("x");
  // The wound ends at the signed size, 0, so it is empty yet still reported.
  EXPECT_EQ(Drain(one.wounds), (std::vector<W>{{F, 0, 0}}));
}

TEST(ValidatingPool, RunsOfBadBlocksMergeInPiecesOf4MiB) {
  Rig rig(std::string(300 * kB, 'a'), true, true);
  rig.Write(std::string(300 * kB, 'b'), size_t(kB));
  std::vector<W> want;
  // 4 MiB is 64 blocks, so 300 bad blocks give four full pieces up to block 256 and one of 44.
  for (int64_t k = 0; k < 4; ++k) want.emplace_back(F, k * 64 * kB, (k + 1) * 64 * kB);
  want.emplace_back(F, 256 * kB, 300 * kB);
  EXPECT_EQ(Drain(rig.wounds), want);
}

using testing_support::ErrorOf;

TEST(ValidatingPool, WithoutWoundsTheFirstBadBlockFails) {
  const std::string good = Random(200000, 2);
  std::string bad1 = good;
  bad1[70000] ^= 1;
  {
    Rig rig(good, false);
    auto w = rig.pool.GetWriter(0);
    w->Write(core::io::AsBytes(std::string_view(bad1).substr(0, kB)));
    // This write completes block 1, so the mismatch surfaces here and not at Close.
    const std::string err = ErrorOf([&] { w->Write(core::io::AsBytes(std::string_view(bad1).substr(kB, kB))); });
    EXPECT_EQ(err, fmt::format("f: at block 1, expected weak hash {:x}, got {:x}", rig.b.sig.Hashes[1].WeakHash,
                               wsync::WeakHash(core::io::AsBytes(std::string_view(bad1).substr(kB, kB)))));
    // After a failed block, Close must fail too, so that a caller cannot take the file as good.
    EXPECT_THROW(w->Close(), core::Error);
  }
  {
    // Same weak hash, other digest: the strong-hash text.
    Rig rig(good, false);
    // The weak hash still matches, so the check goes on to the strong one.
    rig.b.sig.Hashes[1].StrongHash.assign(16, std::byte{0xab});
    const std::string err = ErrorOf([&] { rig.Write(good); });
    EXPECT_TRUE(err.starts_with("f: at block 1, expected strong hash abababababababababababababababab, got "))
        << err;
    // Two digests of 16 bytes, 32 hex digits each, make up the 64.
    EXPECT_EQ(err.size(), std::string("f: at block 1, expected strong hash , got ").size() + 64);
  }
  {
    // With exactly two full blocks, one more byte starts block 2, which has no hash to compare
    // with.
    const std::string two = Random(2 * kB, 3);
    Rig rig(two, false);
    EXPECT_EQ(ErrorOf([&] { rig.Write(two + "x"); }), "f: too large (2 blocks, tried to look up hash 2)");
    Rig empty("", false);
    EXPECT_EQ(ErrorOf([&] { empty.Write("x"); }), "f: too large (0 blocks, tried to look up hash 0)");
  }
}

TEST(ValidatingPool, HashCountMustFitTheFiles) {
  const std::string good = Random(200000, 4);
  for (auto [count, want] : {std::pair{3, "expected to have 4 hashes in signature, had 3"},
                             std::pair{5, "expected to have 4 hashes in signature, had 5"}}) {
    Rig rig(good);
    rig.b.sig.Hashes.resize(size_t(count));
    // The count is checked when the writer is requested, before any byte is written.
    EXPECT_EQ(ErrorOf([&] { rig.pool.GetWriter(0); }), want);
  }
}

// A pool whose writers fail to close.
struct FailingClosePool final : wsync::WritablePool {
  struct W final : core::io::WriteCloser {
    void Write(core::io::ConstByteSpan) override {}
    void Close() override { throw core::New("disk gone"); }
  };
  void Close() override {}
  core::io::ReadSeeker& GetReadSeeker(int64_t) override { throw core::New("no"); }
  core::io::Reader& GetReader(int64_t) override { throw core::New("no"); }
  int64_t GetSize(int64_t) override { return 0; }
  std::unique_ptr<core::io::WriteCloser> GetWriter(int64_t) override { return std::make_unique<W>(); }
};

TEST(ValidatingPool, OnCloseOnlyAfterACleanClose) {
  const std::string good = Random(1000, 5);
  std::vector<int64_t> closed;
  Rig ok(good);
  ok.pool.OnClose = [&](int64_t i) { closed.push_back(i); };
  ok.Write(good);
  EXPECT_EQ(closed, std::vector<int64_t>{0});

  Rig bad(good);
  FailingClosePool failing;
  bad.pool.Pool = &failing;
  bad.pool.OnClose = [&](int64_t i) { closed.push_back(i); };
  EXPECT_EQ(ErrorOf([&] { bad.Write(good); }), "disk gone");
  // Still the single entry of the first rig; a callback after the failed close would have added a
  // second 0.
  EXPECT_EQ(closed, std::vector<int64_t>{0});
}

}  // namespace
}  // namespace quarn::pwr::validate_pool_test
