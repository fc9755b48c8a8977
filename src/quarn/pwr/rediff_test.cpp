/*
 * Runs both passes over patches held in memory and checks the result by rebuilding the new files
 * from it. Patches come from two makers: WriterPatch uses the real patch writer on seeded random
 * files, while HandPatch writes chosen messages one at a time and so can also make invalid or
 * implausible patches. Rediff carries a patch through analysis and optimisation, and Replay
 * applies a patch to the old files and keeps what each series held. A source has to be resumed
 * before each pass that reads it from the start.
 */
#include "quarn/pwr/rediff.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/context.h"
#include "quarn/bsdiff/patch.h"
#include "quarn/pwr/compression.h"
#include "quarn/pwr/container_message.h"
#include "quarn/pwr/diff.h"
#include "quarn/pwr/sign.h"
#include "quarn/pwr/test_util_test.h"
#include "quarn/wire/read_context.h"
#include "quarn/wire/write_context.h"
#include "quarn/wsync/wsync.h"

namespace quarn::pwr::rediff_test {
namespace {

using testing::MemSource;
using wire::CompressionAlgorithm;
using wire::SyncOpType;

constexpr int64_t KiB = 1024;

// (path, content) in container order.
using Files = std::vector<std::pair<std::string, std::string>>;

// The same seed gives the same bytes on every run, because the standard fixes the sequence of
// mt19937, so a failure can be repeated.
std::string Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// An insert near the start and an overwritten run near the end, like an
// edited binary: most 64 KiB blocks survive, shifted.
std::string Edit(std::string s, uint32_t seed) {
  // For 300 KiB, 300 bytes go in at offset 30720, and every seventh byte of a 200-byte run from
  // offset 276750 changes. Seen from the old file, that touches block 0 and the short last block
  // 4. Blocks 1 to 3 survive 300 bytes further on, so only a search at unaligned offsets finds
  // them.
  s.insert(s.size() / 10, Random(300, seed));
  for (size_t i = s.size() * 9 / 10; i < s.size() * 9 / 10 + 200; i += 7) s[i] ^= 0x21;
  return s;
}

CompressionSettings Settings(CompressionAlgorithm a, int32_t q) {
  CompressionSettings s;
  s.Algorithm = a;
  s.Quality = q;
  return s;
}

tlc::Container ContainerOf(const std::vector<std::pair<std::string, int64_t>>& sizes) {
  tlc::Container c;
  for (const auto& [path, size] : sizes) {
    // Offset is the total of the files before this one, so c.Size grows only after the entry is
    // made.
    c.Files.push_back(tlc::File{.Path = path, .Mode = 0644, .Size = size, .Offset = c.Size});
    c.Size += size;
  }
  return c;
}

tlc::Container ContainerOf(const Files& files) {
  std::vector<std::pair<std::string, int64_t>> sizes;
  for (const auto& [path, data] : files) sizes.emplace_back(path, static_cast<int64_t>(data.size()));
  return ContainerOf(sizes);
}

// A pool over file contents held in memory, by container index.
class MemPool final : public wsync::Pool {
 public:
  explicit MemPool(const Files& files) {
    for (const auto& f : files) data_.push_back(f.second);
  }
  void Close() override {}
  // The pool has one reader and every call replaces it: a reference from an earlier call then
  // reads the newly asked file from its start. Old and new files that are read at the same time
  // therefore need a pool each.
  core::io::ReadSeeker& GetReadSeeker(int64_t i) override {
    reader_ = core::io::BytesReader(std::string_view(data_.at(static_cast<size_t>(i))));
    return reader_;
  }
  core::io::Reader& GetReader(int64_t i) override { return GetReadSeeker(i); }
  int64_t GetSize(int64_t i) override { return static_cast<int64_t>(data_.at(static_cast<size_t>(i)).size()); }

 private:
  std::vector<std::string> data_;
  core::io::BytesReader reader_;
};

// A patch from the patch writer.
std::string WriterPatch(const Files& old_files, const Files& new_files, const CompressionSettings& settings) {
  testing::RegisterCoders();
  tlc::Container oc = ContainerOf(old_files);
  tlc::Container nc = ContainerOf(new_files);
  MemPool old_pool(old_files);
  MemPool new_pool(new_files);
  DiffContext dc;
  dc.Compression = settings;
  dc.SourceContainer = &nc;
  dc.Pool = &new_pool;
  dc.TargetContainer = &oc;
  // The signature of the old build has to exist before the patch is written; the writer is given
  // this and the new files' pool, but no pool of old files.
  dc.TargetSignature = ComputeSignature(core::Background(), oc, old_pool, nullptr);
  core::io::BufferWriter patch;
  core::io::BufferWriter sig;
  dc.WritePatch(core::Background(), patch, sig);
  return std::string(patch.String());
}

// One series of a hand-written patch: its header's file index and its
// operations (the end marker is added).
struct HandSeries {
  int64_t index;
  std::vector<wire::SyncOp> ops;
};

// span counts blocks: Range(0, 0, 2) covers blocks 0 and 1 of old file 0. Nothing is checked, so
// negative and huge values reach the patch as they are.
wire::SyncOp Range(int64_t file, int64_t block, int64_t span) {
  wire::SyncOp op;
  op.Type = SyncOpType::BLOCK_RANGE;
  op.FileIndex = file;
  op.BlockIndex = block;
  op.BlockSpan = span;
  return op;
}

wire::SyncOp Data(std::string_view bytes) {
  wire::SyncOp op;
  op.Type = SyncOpType::DATA;
  op.Data.assign(reinterpret_cast<const std::byte*>(bytes.data()),
                 reinterpret_cast<const std::byte*>(bytes.data() + bytes.size()));
  return op;
}

// An uncompressed patch written message by message.
std::string HandPatch(tlc::Container old_c, tlc::Container new_c, const std::vector<HandSeries>& series) {
  core::io::BufferWriter out;
  wire::WriteContext wc(out);
  wc.WriteMagic(wire::kPatchMagic);
  wire::PatchHeader h;
  h.Compression = Settings(CompressionAlgorithm::NONE, 0);
  wc.WriteMessage(h);
  wc.WriteMessage(ContainerMessage(old_c));
  wc.WriteMessage(ContainerMessage(new_c));
  // The series are not matched against the files of new_c, which lets a test leave some out or
  // misnumber them.
  for (const auto& s : series) {
    wire::SyncHeader sh;
    sh.FileIndex = s.index;
    wc.WriteMessage(sh);
    for (const auto& op : s.ops) wc.WriteMessage(op);
    wire::SyncOp end;
    end.Type = SyncOpType::HEY_YOU_DID_IT;
    wc.WriteMessage(end);
  }
  return std::string(out.String());
}

// What a patch holds, file by file, and what it rebuilds from `old_files`.
struct SeriesDump {
  wire::SyncHeaderType type = wire::SyncHeaderType::RSYNC;
  int64_t target = -1;              // bsdiff: the old file
  std::vector<std::string> frames;  // rsync: every operation as encoded
  std::string rebuilt;
};
struct PatchDump {
  CompressionSettings compression;
  tlc::Container old_c, new_c;
  std::vector<SeriesDump> series;
};

PatchDump Replay(const std::string& patch, const Files& old_files) {
  testing::RegisterCoders();
  MemSource mem(patch);
  mem.source->Resume(nullptr);
  wire::ReadContext raw(*mem.source);
  raw.ExpectMagic(wire::kPatchMagic);
  wire::PatchHeader h;
  raw.ReadMessage(h);
  auto rc = DecompressWire(raw, h.Compression ? &*h.Compression : nullptr);
  PatchDump d;
  d.compression = *h.Compression;
  ContainerMessage om(d.old_c), nm(d.new_c);
  rc->ReadMessage(om);
  rc->ReadMessage(nm);
  MemPool pool(old_files);
  wsync::Context wctx;
  bsdiff::PatchContext pctx;
  for (size_t i = 0; i < d.new_c.Files.size(); i++) {
    wire::SyncHeader sh;
    rc->ReadMessage(sh);
    EXPECT_EQ(sh.FileIndex, static_cast<int64_t>(i));
    SeriesDump& s = d.series.emplace_back();
    s.type = sh.Type;
    core::io::BufferWriter out;
    wire::SyncOp op;
    if (sh.Type == wire::SyncHeaderType::BSDIFF) {
      wire::BsdiffHeader bh;
      rc->ReadMessage(bh);
      s.target = bh.TargetIndex;
      // The patcher pulls its controls from the same stream through the callback and must stop
      // after the last one, so that the end marker is the next message.
      pctx.Patch(pool.GetReadSeeker(bh.TargetIndex), out, d.new_c.Files[i].Size,
                 [&](wire::Message& m) { rc->ReadMessage(m); });
      rc->ReadMessage(op);
      EXPECT_EQ(op.Type, SyncOpType::HEY_YOU_DID_IT);
    } else {
      for (;;) {
        rc->ReadMessage(op);
        std::string enc;
        // Operations are kept in encoded form, end marker included, so that a copied series can be
        // compared byte for byte whatever compression lies around it.
        op.Encode(enc);
        s.frames.push_back(enc);
        if (op.Type == SyncOpType::HEY_YOU_DID_IT) break;
        wsync::Operation o;
        // The cast relies on both enums giving the same number to the same operation.
        o.Type = static_cast<wsync::OpType>(op.Type);
        o.FileIndex = op.FileIndex;
        o.BlockIndex = op.BlockIndex;
        o.BlockSpan = op.BlockSpan;
        o.Data = op.Data;
        wctx.ApplySingle(out, pool, o);
      }
    }
    s.rebuilt = std::string(out.String());
  }
  return d;
}

struct Rediffed {
  std::string patch;
  DiffMappings mappings;
  std::string text;  // ToString of the mappings
};

Rediffed Rediff(const std::string& patch, const Files& old_files, const Files& new_files,
                std::optional<CompressionSettings> out_settings, bool force_map_all = false) {
  testing::RegisterCoders();
  MemSource mem(patch);
  RediffContext rc;
  rc.Compression = out_settings;
  rc.ForceMapAll = force_map_all;
  rc.Partitions = 2;
  mem.source->Resume(nullptr);
  rc.AnalyzePatch(*mem.source);
  // The limit was left at 0, so the analysis has to write its default into the context.
  EXPECT_EQ(rc.RediffSizeLimit, int64_t{1} << 32);
  MemPool old_pool(old_files), new_pool(new_files);
  rc.TargetPool = &old_pool;
  rc.SourcePool = &new_pool;
  // The analysis has read the patch through, so the source is resumed again for the second pass to
  // begin at the magic.
  mem.source->Resume(nullptr);
  core::io::BufferWriter out;
  rc.OptimizePatch(*mem.source, out);
  return {std::string(out.String()), *rc.DiffMappings,
          ToString(*rc.DiffMappings, rc.SourceContainer, rc.TargetContainer)};
}

// Old and new builds with one file for every way a new file can relate to
// the old build.
struct Builds {
  Files old_files, new_files;
};
// edit.bin is changed in place, after.bin is a changed file under a new path, and copy100 and k128
// are exact copies, the first under a new path. dataonly keeps its path but gets unrelated
// content, emptynew loses its content, gone has no successor and fresh no predecessor. 100 KiB
// ends in a short block while 128 KiB is exactly two blocks, so both forms of the last-block
// arithmetic occur.
Builds MakeBuilds() {
  const std::string edited = Random(300 * KiB, 1);
  const std::string moved = Random(300 * KiB, 2);
  const std::string k100 = Random(100 * KiB, 3);
  const std::string k128 = Random(128 * KiB, 4);
  Builds b;
  b.old_files = {{"edit.bin", edited},       {"before.bin", moved},   {"k100", k100},
                 {"k128", k128},             {"dataonly", Random(5 * KiB, 5)},
                 {"emptynew", Random(KiB, 6)}, {"gone", Random(70 * KiB, 7)}};
  b.new_files = {{"edit.bin", Edit(edited, 10)}, {"after.bin", Edit(moved, 11)}, {"copy100", k100},
                 {"k128", k128},                 {"dataonly", Random(6 * KiB, 12)},
                 {"emptynew", ""},               {"fresh", Random(9 * KiB, 13)}};
  return b;
}

// Indices of MakeBuilds' files.
enum NewIdx : int64_t { kEdit, kAfter, kCopy100, kK128, kDataOnly, kEmptyNew, kFresh };
// Both enums repeat the order of the lists in MakeBuilds, since mappings speak of container
// indices; a file added there needs its entry here at the same place.
enum OldIdx : int64_t { oEdit, oBefore, oK100, oK128, oDataOnly, oEmptyNew, oGone };

// Every new file comes back from the optimised patch; the series that were
// not mapped are the writer's frames unchanged; the output carries the
// compression asked for (brotli 9 when none is).
TEST(RediffTest, OptimisedPatchRebuildsTheNewBuild) {
  const Builds b = MakeBuilds();
  struct Case {
    const char* name;
    CompressionSettings in;
    std::optional<CompressionSettings> out;
    bool force;
  } cases[] = {
      {"none to none", Settings(CompressionAlgorithm::NONE, 0), Settings(CompressionAlgorithm::NONE, 0), false},
      {"brotli to default", Settings(CompressionAlgorithm::BROTLI, 1), std::nullopt, false},
      {"zstd to brotli", Settings(CompressionAlgorithm::ZSTD, 1), Settings(CompressionAlgorithm::BROTLI, 1), false},
      {"none to zstd, all forced", Settings(CompressionAlgorithm::NONE, 0), Settings(CompressionAlgorithm::ZSTD, 3),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string patch = WriterPatch(b.old_files, b.new_files, c.in);
    const PatchDump before = Replay(patch, b.old_files);
    Rediffed r = Rediff(patch, b.old_files, b.new_files, c.out, c.force);

    auto count = [&](int64_t i) { return r.mappings.count(i) ? r.mappings.at(i).NumBytes : -1; };
    // The counts of edit.bin, after.bin and the forced copy are taken from the result, so only
    // their old file is checked here; a missing mapping still fails because its key is absent.
    // k128 is expected even without force, and its 131071 can only come from one range, so the
    // writer's series must hold a data operation besides that range. fresh has neither a range nor
    // an old file at its path and stays unmapped.
    DiffMappings want = {
        {kEdit, {oEdit, count(kEdit)}},
        {kAfter, {oBefore, count(kAfter)}},
        {kK128, {oK128, 2 * 65536 + 0 - 1}},
        {kDataOnly, {oDataOnly, 0}},
        {kEmptyNew, {oEmptyNew, 0}},
    };
    if (c.force) want[kCopy100] = {oK100, count(kCopy100)};
    EXPECT_EQ(r.mappings, want);
    // The three blocks that Edit leaves whole make 196608 bytes, or 192 KiB, so the floor lies
    // just below that.
    EXPECT_GT(count(kEdit), 190 * KiB);
    EXPECT_GT(count(kAfter), 190 * KiB);
    // 131071 bytes is one short of 128 KiB and rounds to it at two decimals.
    EXPECT_NE(r.text.find("k128 <- k128 (128.00 KiB in common)\n"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("after.bin <- before.bin ("), std::string::npos) << r.text;

    const PatchDump after = Replay(r.patch, b.old_files);
    EXPECT_EQ(after.compression, c.out.value_or(Settings(CompressionAlgorithm::BROTLI, 9)));
    EXPECT_EQ(after.old_c, before.old_c);
    EXPECT_EQ(after.new_c, before.new_c);
    ASSERT_EQ(after.series.size(), b.new_files.size());
    for (size_t i = 0; i < b.new_files.size(); i++) {
      SCOPED_TRACE(b.new_files[i].first);
      EXPECT_EQ(after.series[i].rebuilt, b.new_files[i].second);
      auto m = r.mappings.find(static_cast<int64_t>(i));
      // An unmapped series has to come out with the very operations it came in with; a mapped one
      // has new frames, so its kind, its old file and the rebuilt content are checked instead.
      if (m == r.mappings.end()) {
        EXPECT_EQ(after.series[i].type, wire::SyncHeaderType::RSYNC);
        EXPECT_EQ(after.series[i].frames, before.series[i].frames);
      } else {
        EXPECT_EQ(after.series[i].type, wire::SyncHeaderType::BSDIFF);
        EXPECT_EQ(after.series[i].target, m->second.TargetIndex);
      }
    }
  }
}

// The bsdiff series of an empty new file: one empty control, then the end.
TEST(RediffTest, EmptyNewFileGetsEmptyControlThenEnd) {
  Files old_files = {{"e", "something"}};
  Files new_files = {{"e", ""}};
  // The new file has no content, so no range names an old file; the path finds the non-empty old
  // file and maps it with count 0.
  Rediffed r = Rediff(WriterPatch(old_files, new_files, Settings(CompressionAlgorithm::NONE, 0)), old_files,
                      new_files, Settings(CompressionAlgorithm::NONE, 0));
  ASSERT_EQ(r.mappings.size(), 1u);
  MemSource mem(r.patch);
  mem.source->Resume(nullptr);
  wire::ReadContext rc(*mem.source);
  rc.ExpectMagic(wire::kPatchMagic);
  wire::PatchHeader h;
  tlc::Container c;
  ContainerMessage cm(c);
  wire::SyncHeader sh;
  wire::BsdiffHeader bh;
  rc.ReadMessage(h);
  rc.ReadMessage(cm);
  rc.ReadMessage(cm);
  rc.ReadMessage(sh);
  rc.ReadMessage(bh);
  std::vector<std::string> controls;
  wire::Control ctl;
  // Exactly two controls are read: one equal to a default control, then one that carries only the
  // end flag. A third would be misread as the end marker below.
  for (int k = 0; k < 2; k++) {
    rc.ReadMessage(ctl);
    controls.push_back(ctl.ToString());
  }
  wire::SyncOp end;
  rc.ReadMessage(end);
  EXPECT_EQ(sh.Type, wire::SyncHeaderType::BSDIFF);
  EXPECT_EQ(controls, (std::vector<std::string>{wire::Control().ToString(), "eof:true"}));
  EXPECT_EQ(end.Type, SyncOpType::HEY_YOU_DID_IT);
  EXPECT_THROW(rc.ReadMessage(end), core::Error);  // nothing after the last series
}

// The analysis on hand-written series: the ranking count, the choice on
// ties, the choice by path, the single-range rule and the size limit.
TEST(RediffTest, AnalysisChoosesByCountThenPath) {
  const int64_t MiB = 1 << 20;
  const int64_t G4 = int64_t{1} << 32;
  // Each case is one new file with one series; want is empty when no mapping may result. In a 1
  // MiB file Range(0, 0, 1) counts 65536 + 65536 - 1 = 131071, as a full block follows it.
  // Range(1, 0, 3) counts 262143 and wins even though the other old file has the new file's path.
  // The first case is forced because a lone range would otherwise stay unmapped. The two tie cases
  // also swap the order of the operations, which must not matter.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> old_files;
    std::pair<std::string, int64_t> new_file;
    std::vector<wire::SyncOp> ops;
    bool force;
    std::optional<DiffMapping> want;
  } cases[] = {
      {"short last block", {{"a", 100000}}, {"n", 1}, {Range(0, 0, 2)}, true, DiffMapping{0, 2 * 65536 + 34464 - 1}},
      {"full last block", {{"a", MiB}}, {"n", 1}, {Range(0, 0, 1), Data("x")}, false, DiffMapping{0, 65536 + 65536 - 1}},
      {"two ranges add up", {{"a", MiB}}, {"n", 1}, {Range(0, 0, 1), Range(0, 4, 1)}, false,
       DiffMapping{0, 2 * (65536 + 65536 - 1)}},
      {"greatest count wins", {{"a", MiB}, {"b", MiB}}, {"a", 1}, {Range(0, 0, 1), Range(1, 0, 3)}, false,
       DiffMapping{1, 3 * 65536 + 65536 - 1}},
      {"tie: same path, later", {{"x", MiB}, {"n", MiB}}, {"n", 1}, {Range(0, 0, 1), Range(1, 0, 1)}, false,
       DiffMapping{1, 65536 + 65536 - 1}},
      {"tie: same path, earlier", {{"n", MiB}, {"x", MiB}}, {"n", 1}, {Range(1, 0, 1), Range(0, 0, 1)}, false,
       DiffMapping{0, 65536 + 65536 - 1}},
      {"single range alone", {{"a", MiB}}, {"n", 1}, {Range(0, 0, 1)}, false, std::nullopt},
      {"single range, forced", {{"a", MiB}}, {"n", 1}, {Range(0, 0, 1)}, true, DiffMapping{0, 65536 + 65536 - 1}},
      {"data only, old of same path", {{"x", 5}, {"n", 7}}, {"n", 3}, {Data("abc")}, false, DiffMapping{1, 0}},
      {"data only, later duplicate path wins", {{"n", 7}, {"n", 8}}, {"n", 3}, {Data("abc")}, false, DiffMapping{1, 0}},
      {"data only, old of same path empty", {{"n", 0}}, {"n", 3}, {Data("abc")}, false, std::nullopt},
      {"data only, no old of same path", {{"m", 5}}, {"n", 3}, {Data("abc")}, false, std::nullopt},
      {"new file of 4 GiB", {{"n", 5}}, {"n", G4}, {Data("abc")}, false, DiffMapping{0, 0}},
      {"new file above 4 GiB", {{"n", 5}}, {"n", G4 + 1}, {Data("abc")}, false, std::nullopt},
      {"old file above 4 GiB", {{"n", G4 + 1}}, {"n", 5}, {Range(0, 0, 1), Data("a")}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tlc::Container oc = ContainerOf(c.old_files);
    // The sizes need not fit the operations, since the analysis does not compare them; that is how
    // a 4 GiB file can come with three bytes of data.
    tlc::Container nc = ContainerOf({c.new_file});
    MemSource mem(HandPatch(oc, nc, {{0, c.ops}}));
    mem.source->Resume(nullptr);
    RediffContext rc;
    rc.ForceMapAll = c.force;
    rc.AnalyzePatch(*mem.source);
    EXPECT_EQ(rc.TargetContainer, oc);
    EXPECT_EQ(rc.SourceContainer, nc);
    ASSERT_TRUE(rc.DiffMappings);
    auto it = rc.DiffMappings->find(0);
    if (!c.want) {
      EXPECT_EQ(it, rc.DiffMappings->end());
    } else {
      ASSERT_NE(it, rc.DiffMappings->end());
      EXPECT_EQ(it->second, *c.want);
    }
  }
}

// Returns the message of the core::Error that fn throws and checks on the way whether it is the
// sentinel, which the text alone would not tell. Without a throw it returns "no error", which no
// expected message equals.
std::string ErrorText(const std::function<void()>& fn, bool want_malformed = false) {
  try {
    fn();
  } catch (const core::Error& e) {
    EXPECT_EQ(core::Is(e, ErrMalformedPatch()), want_malformed) << e.what();
    return e.what();
  }
  return "no error";
}

TEST(RediffTest, AnalysisRefusesMalformedPatches) {
  // 100000 bytes make two blocks, so Range(0, 1, 2) asks for one block too many, and with a single
  // old file the index 1 names none.
  tlc::Container oc = ContainerOf({{"a", 100000}});
  tlc::Container nc = ContainerOf({{"n", 1}, {"m", 1}});
  wire::SyncOp odd;
  odd.Type = static_cast<SyncOpType>(7);
  // malformed is true only where the sentinel is expected. The out-of-order error has a similar
  // text but is made on the spot, and a wrong magic is refused before any series is read.
  struct Case {
    const char* name;
    std::string patch;
    std::string want;
    bool malformed;
  } cases[] = {
      {"series out of order", HandPatch(oc, nc, {{0, {Data("x")}}, {2, {Data("y")}}}),
       "Malformed patch, expected index 1, got 2", false},
      {"unknown operation", HandPatch(oc, nc, {{0, {odd}}}), "malformed patch", true},
      {"range into a missing old file", HandPatch(oc, nc, {{0, {Range(1, 0, 1)}}}), "malformed patch", true},
      {"range past the old file", HandPatch(oc, nc, {{0, {Range(0, 1, 2)}}}), "malformed patch", true},
      {"negative range", HandPatch(oc, nc, {{0, {Range(0, -1, 1)}}}), "malformed patch", true},
      {"huge range", HandPatch(oc, nc, {{0, {Range(0, INT64_MAX, INT64_MAX)}}}), "malformed patch", true},
      {"not a patch", std::string("\x01\x5f\xef\x0f", 4) + HandPatch(oc, nc, {}).substr(4),
       "wrong magic (invalid input file)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemSource mem(c.patch);
    mem.source->Resume(nullptr);
    RediffContext rc;
    EXPECT_EQ(ErrorText([&] { rc.AnalyzePatch(*mem.source); }, c.malformed), c.want);
  }

  // Every cut of a valid patch fails with an error, never a crash.
  const std::string whole = HandPatch(oc, nc, {{0, {Range(0, 0, 1), Data("x")}}, {1, {Data("y")}}});
  // The patch is uncompressed and ends with the marker of its last series, which the analysis
  // reads, so even a cut of one byte has to fail. The loop stops before the full length, which is
  // valid.
  for (size_t n = 0; n < whole.size(); n++) {
    MemSource mem(whole.substr(0, n));
    mem.source->Resume(nullptr);
    RediffContext rc;
    EXPECT_THROW(rc.AnalyzePatch(*mem.source), core::Error) << n;
  }
}

TEST(RediffTest, OptimizeRefusesBeforeReadingOrWriting) {
  Files old_files = {{"a", "abc"}};
  MemPool pool(old_files);
  struct Case {
    const char* name;
    bool source, target, analysed;
    std::string want;
  } cases[] = {
      {"no source pool", false, true, true, "SourcePool cannot be nil"},
      {"no target pool", true, false, true, "TargetPool cannot be nil"},
      {"both missing", false, false, false, "SourcePool cannot be nil"},
      {"no analysis", true, true, false, "AnalyzePatch must be called before OptimizePatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading from this empty source could not give the expected text, so a match shows that the
    // check came first.
    MemSource mem("");
    mem.source->Resume(nullptr);
    RediffContext rc;
    if (c.source) rc.SourcePool = &pool;
    if (c.target) rc.TargetPool = &pool;
    // An empty map counts as analysed; only an absent one is refused, so a patch without any pairs
    // can still be rewritten.
    if (c.analysed) rc.DiffMappings = DiffMappings{};
    core::io::BufferWriter out;
    EXPECT_EQ(ErrorText([&] { rc.OptimizePatch(*mem.source, out); }), c.want);
    EXPECT_EQ(out.Size(), 0u);
  }
}

// The second pass checks the order of the series on its own.
TEST(RediffTest, OptimizeRefusesSeriesOutOfOrder) {
  // No output compression is set below, so OptimizePatch falls back to brotli, and the coders are
  // registered before it runs.
  testing::RegisterCoders();
  tlc::Container oc = ContainerOf({{"a", 3}});
  tlc::Container nc = ContainerOf({{"n", 1}, {"m", 1}});
  MemSource good(HandPatch(oc, nc, {{0, {Data("x")}}, {1, {Data("y")}}}));
  MemSource bad(HandPatch(oc, nc, {{0, {Data("x")}}, {2, {Data("y")}}}));
  good.source->Resume(nullptr);
  RediffContext rc;
  // The analysis sees the series in order and finds no pair, so the second pass only copies and
  // never reads from the pool. It meets the wrong index in the second header of the other patch.
  rc.AnalyzePatch(*good.source);
  Files files = {{"a", "abc"}};
  MemPool pool(files);
  rc.SourcePool = &pool;
  rc.TargetPool = &pool;
  bad.source->Resume(nullptr);
  core::io::BufferWriter out;
  EXPECT_EQ(ErrorText([&] { rc.OptimizePatch(*bad.source, out); }), "Malformed patch, expected index 1, got 2");
}

}  // namespace
}  // namespace quarn::pwr::rediff_test
