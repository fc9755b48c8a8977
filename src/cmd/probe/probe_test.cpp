/*
 * Checks the probe's figures and errors through the text it logs and the stats it returns.
 * PatchBuilder writes patches message by message, so each test knows the exact bytes behind every
 * expected figure and can also write broken sequences. The ProbeTest fixture puts them in a
 * temporary file, captures the log and hands it out through Logged, which empties it. The tests
 * then cover known figures, the list limits, dumps, the deep pass, malformed and truncated
 * patches, and finally a patch made by the real diff code from two directories.
 */
#include "cmd/probe/probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>

#include "comm/output.h"
#include "comm/testing.h"
#include "core/io/buffer.h"
#include "core/log.h"
#include "keplin/keplin.h"
#include "quarn/compressors/cbrotli/cbrotli.h"
#include "quarn/compressors/zstd/zstd.h"
#include "quarn/decompressors/cbrotli/cbrotli.h"
#include "quarn/decompressors/zstd/zstd.h"
#include "quarn/pwr/compression.h"
#include "quarn/pwr/container_message.h"
#include "quarn/pools/fspool/fspool.h"
#include "quarn/pwr/diff.h"
#include "quarn/pwr/sign.h"
#include "quarn/state/theme.h"
#include "quarn/tlc/walk.h"
#include "core/context.h"
#include "core/io/os_file.h"
#include "quarn/wire/write_context.h"

namespace cmd::probe {
namespace {

using quarn::wire::CompressionAlgorithm;
using quarn::wire::SyncHeaderType;
using quarn::wire::SyncOpType;

// Messages of a patch, written as the patch writer lays them out.
class PatchBuilder {
 public:
  // Magic and header go out uncompressed through raw_; all later messages go through ctx_, which
  // compresses with the algorithm the header names. This is the order in which OpenPatch reads
  // them.
  explicit PatchBuilder(CompressionAlgorithm algo = CompressionAlgorithm::NONE) {
    raw_ = quarn::wire::NewWriteContext(out_);
    raw_->WriteMagic(quarn::wire::kPatchMagic);
    quarn::wire::PatchHeader h;
    h.Compression.emplace();
    h.Compression->Algorithm = algo;
    h.Compression->Quality = 1;
    raw_->WriteMessage(h);
    ctx_ = quarn::pwr::CompressWire(raw_, &*h.Compression);
  }
  PatchBuilder& Containers(quarn::tlc::Container target, quarn::tlc::Container source) {
    quarn::pwr::ContainerMessage t(target), s(source);
    ctx_->WriteMessage(t);
    ctx_->WriteMessage(s);
    return *this;
  }
  // The index is written as given, not counted, so a test can produce series that are out of
  // order.
  PatchBuilder& Header(SyncHeaderType type, int64_t index) {
    quarn::wire::SyncHeader h;
    h.Type = type;
    h.FileIndex = index;
    ctx_->WriteMessage(h);
    return *this;
  }
  PatchBuilder& Blocks(int64_t file, int64_t block, int64_t span) {
    quarn::wire::SyncOp op;
    op.Type = SyncOpType::BLOCK_RANGE;
    op.FileIndex = file;
    op.BlockIndex = block;
    op.BlockSpan = span;
    ctx_->WriteMessage(op);
    return *this;
  }
  // The payload length is not checked against the size in the container. The primary figures come
  // from that size minus reused data, while the length shows up in offsets and debug lines.
  PatchBuilder& Data(size_t n) {
    quarn::wire::SyncOp op;
    op.Type = SyncOpType::DATA;
    op.Data.assign(n, std::byte{'x'});
    ctx_->WriteMessage(op);
    return *this;
  }
  PatchBuilder& Done() {
    quarn::wire::SyncOp op;
    op.Type = SyncOpType::HEY_YOU_DID_IT;
    ctx_->WriteMessage(op);
    return *this;
  }
  // Must follow a Header of type BSDIFF, and comes before the controls. The index refers to the
  // old container.
  PatchBuilder& Bsdiff(int64_t target) {
    quarn::wire::BsdiffHeader h;
    h.TargetIndex = target;
    ctx_->WriteMessage(h);
    return *this;
  }
  // `zeros` zero bytes then `others` 'y' bytes added, `copy` bytes copied.
  PatchBuilder& Control(size_t zeros, size_t others, size_t copy, int64_t seek = 0) {
    // Zero add bytes stand for unchanged old bytes, while 'y' and 'z' bytes are fresh.
    // Control(400, 200, 400) thus yields 1000 new bytes, 600 of them fresh.
    quarn::wire::Control c;
    c.Add.assign(zeros, std::byte{0});
    c.Add.insert(c.Add.end(), others, std::byte{'y'});
    c.Copy.assign(copy, std::byte{'z'});
    c.Seek = seek;
    ctx_->WriteMessage(c);
    return *this;
  }
  // Ends the controls only; a valid series still needs Done after it.
  PatchBuilder& Eof() {
    quarn::wire::Control c;
    c.Eof = true;
    ctx_->WriteMessage(c);
    return *this;
  }
  std::string Bytes() {
    // Closing finishes the compressed stream, so this has to be the last call on a builder.
    ctx_->Close();
    return std::string(out_.String());
  }

 private:
  core::io::BufferWriter out_;
  std::shared_ptr<quarn::wire::WriteContext> raw_, ctx_;
};

quarn::tlc::Container Files(std::initializer_list<std::pair<const char*, int64_t>> files) {
  quarn::tlc::Container c;
  for (auto [path, size] : files) {
    // Offset takes the running total before this file is added, so the files lie back to back:
    // sizes 131172 and 10 get offsets 0 and 131172.
    c.Files.push_back(quarn::tlc::File{.Path = path, .Mode = 0644, .Size = size, .Offset = c.Size});
    c.Size += size;
  }
  return c;
}

// Old: a (two full blocks and 100 bytes), b (10 bytes).
quarn::tlc::Container OldBuild() { return Files({{"a", 2 * kBlockSize + 100}, {"b", 10}}); }
// New: a grown, b moved to c/b, d empty, e diffed against a.
quarn::tlc::Container NewBuild() { return Files({{"a", 200000}, {"c/b", 10}, {"d", 0}, {"e", 1000}}); }

// One series of each interesting sort. File a reuses all 131172 old bytes and adds 68828, c/b is a
// pure move of 10 bytes, d has no operations, and e takes 400 unchanged bytes from a with 600
// fresh ones. The total of fresh data is 69428 bytes.
PatchBuilder KnownPatch(CompressionAlgorithm algo) {
  PatchBuilder b(algo);
  b.Containers(OldBuild(), NewBuild());
  b.Header(SyncHeaderType::RSYNC, 0).Blocks(0, 0, 3).Data(200000 - (2 * kBlockSize + 100)).Done();
  b.Header(SyncHeaderType::RSYNC, 1).Blocks(1, 0, 1).Done();
  b.Header(SyncHeaderType::RSYNC, 2).Done();
  b.Header(SyncHeaderType::BSDIFF, 3).Bsdiff(0).Control(400, 200, 400).Eof().Done();
  return b;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs before each test, but the codecs and types are registered for the whole process,
    // so this is done once.
    static std::once_flag once;
    std::call_once(once, [] {
      quarn::compressors::cbrotli::Register();
      quarn::compressors::zstd::Register();
      quarn::decompressors::cbrotli::Register();
      quarn::decompressors::zstd::Register();
      keplin::RegisterTypes();
    });
    comm::ResetForTesting();
    // Verbose output is needed because several tests look for debug lines. The progress bar is off
    // to keep it out of the captured text.
    comm::Configure({.noProgress = true, .verbose = true});
    core::log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
    char tmpl[] = "/tmp/probe_test_XXXXXX";
    // mkstemp creates the file to reserve a unique name; the descriptor is not needed, because
    // Write opens the path itself.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override {
    // The capturing lambda holds `this`, so the log must be pointed elsewhere before the fixture
    // is destroyed.
    core::log::SetOutput(STDERR_FILENO);
    comm::ResetForTesting();
    unlink(path_.c_str());
  }
  void Write(const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of the statement, so the probe sees
    // the complete file. Truncating lets one test write several patches in turn.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string Logged() {
    std::lock_guard lock(mu_);
    // Takes the text and leaves the log empty, so each call returns only what was printed since
    // the one before.
    return std::exchange(log_, {});
  }
  Params P(bool deep = false, std::string dump = "") {
    return Params{.Patch = path_, .FullPath = false, .Deep = deep, .Dump = std::move(dump)};
  }
  // Builds the expected line with the current theme's sign, which keeps the tests independent of
  // the theme in use.
  static std::string Stat(const std::string& s) { return quarn::state::CurrentTheme().StatSign + " " + s + "\n"; }

  std::string path_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(ProbeTest, PrimaryFiguresOfAKnownPatch) {
  // Compression changes the size of the patch but none of these figures, so the same values are
  // expected for each algorithm.
  for (CompressionAlgorithm algo : {CompressionAlgorithm::NONE, CompressionAlgorithm::BROTLI, CompressionAlgorithm::ZSTD}) {
    SCOPED_TRACE(quarn::wire::ToString(algo));
    Write(KnownPatch(algo).Bytes());
    std::vector<patchStat> stats = doPrimaryAnalysis(P());
    ASSERT_EQ(stats.size(), 4u);
    EXPECT_EQ(stats[0].fileIndex, 0);
    EXPECT_EQ(stats[0].freshData, 200000 - (2 * kBlockSize + 100));
    EXPECT_EQ(stats[1].fileIndex, 3);
    EXPECT_EQ(stats[1].freshData, 600);  // the 400 zero add bytes are not fresh
    EXPECT_EQ(stats[1].algo, SyncHeaderType::BSDIFF);
    // The last two entries tie at 0 and the sort gives ties no defined order, so their file
    // indexes are not checked.
    EXPECT_EQ(stats[2].freshData, 0);
    EXPECT_EQ(stats[3].freshData, 0);

    std::string out = Logged();
    // The sizes follow from the containers: 131182 old bytes are 128.11 KiB and 201010 new bytes
    // are 196.30 KiB. The changed files a and e weigh 201000 bytes, or 196.29 KiB.
    for (const std::string& line : {
             std::string("  before: 128.11 KiB in 2 files, 0 dirs, 0 symlinks\n"),
             std::string("   after: 196.30 KiB in 4 files, 0 dirs, 0 symlinks\n"),
             Stat("1 bsdiff series, 3 rsync series"),
             Stat("Most of the fresh data is in the following files:"),
             std::string("  - 67.21 KiB / 195.31 KiB in a (34.41% changed, RSYNC)\n"),
             std::string(" (2/4 files are changed by this patch, they weigh a total of 196.29 KiB)\n"),
         }) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;
    }
    // The first line holds 90% of all fresh data: the list stops there.
    EXPECT_EQ(out.find("  - 600 B"), std::string::npos) << out;
    // Only the text around the figures is matched, because the patch size in this line varies with
    // the algorithm.
    EXPECT_NE(out.find("of fresh data in a "), std::string::npos);
    EXPECT_NE(out.find(" optimized patch\n"), std::string::npos);
    // Literal data is reported per operation in verbose mode.
    EXPECT_NE(out.find("67.21 KiB fresh data at 128.10 KiB (131172-200000)\n"), std::string::npos) << out;
  }
}

TEST_F(ProbeTest, ListLengthAndEdgeFigures) {
  // Twelve files of equal fresh data: the list stops after position 10.
  std::initializer_list<std::pair<const char*, int64_t>> twelve = {
      {"f0", 5}, {"f1", 5}, {"f2", 5}, {"f3", 5}, {"f4", 5}, {"f5", 5},
      {"f6", 5}, {"f7", 5}, {"f8", 5}, {"f9", 5}, {"f10", 5}, {"f11", 5}};
  PatchBuilder b;
  b.Containers(Files({}), Files(twelve));
  // The total is 60 bytes, so the 90% mark is 54. Ten files reach 50 and the eleventh 55, on the
  // same line where the limit on the list's length applies.
  for (int i = 0; i < 12; i++) b.Header(SyncHeaderType::RSYNC, i).Data(5).Done();
  Write(b.Bytes());
  doPrimaryAnalysis(P());
  std::string out = Logged();
  size_t lines = 0;
  // The leading newline ties the match to the start of a line, and searching on from at + 1 counts
  // each line once.
  for (size_t at = out.find("\n  - "); at != std::string::npos; at = out.find("\n  - ", at + 1)) lines++;
  EXPECT_EQ(lines, 11u) << out;
  EXPECT_NE(out.find(" simple patch\n"), std::string::npos);

  // No fresh data at all: one line, whose empty file shows NaN.
  PatchBuilder z;
  z.Containers(Files({{"x", 0}}), Files({{"x", 0}, {"y", 0}}));
  z.Header(SyncHeaderType::RSYNC, 0).Done().Header(SyncHeaderType::RSYNC, 1).Done();
  Write(z.Bytes());
  doPrimaryAnalysis(P());
  out = Logged();
  EXPECT_NE(out.find("  - 0 B / 0 B in "), std::string::npos) << out;
  EXPECT_NE(out.find("(NaN% changed, RSYNC)\n"), std::string::npos) << out;
  // Searches again just past the first match; finding nothing proves that there is exactly one
  // list line.
  EXPECT_EQ(out.find("\n  - ", out.find("\n  - ") + 1), std::string::npos) << out;
  EXPECT_NE(out.find(" (0/2 files are changed by this patch, they weigh a total of 0 B)\n"), std::string::npos);

  // An empty new build.
  PatchBuilder e;
  e.Containers(Files({{"x", 3}}), Files({}));
  Write(e.Bytes());
  // With no new files there is no series to read, so the patch ends right after the containers and
  // the list stays empty.
  EXPECT_TRUE(doPrimaryAnalysis(P()).empty());
  out = Logged();
  EXPECT_NE(out.find(Stat("0 bsdiff series, 0 rsync series")), std::string::npos) << out;
  EXPECT_EQ(out.find("\n  - "), std::string::npos) << out;
  EXPECT_NE(out.find(" (0/0 files are changed by this patch, they weigh a total of 0 B)\n"), std::string::npos);
}

TEST_F(ProbeTest, DumpPrintsOpsAndLeavesFiguresAlone) {
  Write(KnownPatch(CompressionAlgorithm::NONE).Bytes());
  std::vector<patchStat> plain = doPrimaryAnalysis(P());
  // Drops the output of the first run, so that the dump lines checked below can only come from the
  // second.
  Logged();
  PatchBuilder b;
  b.Containers(OldBuild(), Files({{"e", 1000}}));
  // Both controls have empty add data, so every percentage is 0/0. The first still prints because
  // it copies 7 bytes; the second only seeks.
  b.Header(SyncHeaderType::BSDIFF, 0).Bsdiff(1).Control(0, 0, 7).Control(0, 0, 0, 3).Eof().Done();
  Write(b.Bytes());
  doPrimaryAnalysis(P(false, "e"));
  std::string out = Logged();
  for (const char* line : {"========== Op Stream Start ===========\n", "It's bsdiff series\n",
                           "Target|index is 1\n", "      |path is b\n", "      |size is 10 B (10 bytes)\n",
                           "Source|index is 0\n", "      |size is 1000 B (1000 bytes)\n",
                           "Offset: 0\t Add: 0 (NaN% similar)\tCopy: 7\n", "Overall: 0/0 add bytes were zero (NaN%)\n",
                           "========== Op Stream End ===========\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;
  }
  // The seek-only control prints no offset line.
  EXPECT_EQ(out.find("Offset: 0\t Add: 0 (NaN% similar)\tCopy: 0"), std::string::npos);

  // Of the paths a, c/b, d and e, only the last holds an "e", so one series is dumped. The 400
  // zero bytes among 600 add bytes give 66.67%.
  Write(KnownPatch(CompressionAlgorithm::NONE).Bytes());
  std::vector<patchStat> dumped = doPrimaryAnalysis(P(false, "e"));
  ASSERT_EQ(dumped.size(), plain.size());
  // Position by position works despite the tie, because both tied entries have 0 fresh bytes.
  for (size_t i = 0; i < plain.size(); i++) EXPECT_EQ(dumped[i].freshData, plain[i].freshData);
  out = Logged();
  EXPECT_NE(out.find("Offset: 0\t Add: 600 (66.67% similar)\tCopy: 400\n"), std::string::npos) << out;
}

TEST_F(ProbeTest, DeepAnalysisFigures) {
  Write(KnownPatch(CompressionAlgorithm::BROTLI).Bytes());
  Do(P(true));
  std::string out = Logged();
  // Cuts off the output of the first pass, so a line printed there cannot satisfy the checks on
  // the deep one. The touched files are a and e, the two with fresh data.
  size_t at = out.find(Stat("Now deep-diving into 2 touched files"));
  ASSERT_NE(at, std::string::npos) << out;
  std::string deep = out.substr(at);
  // The two reused parts, 131172 and 400 bytes, add up to 131572 bytes, or 128.49 KiB. The 196.29
  // KiB beside it is the size of a and e together.
  for (const std::string& line : {
           std::string("Analyzing rsync series for 'a'\n"), std::string("Sourcing from '3' blocks total: \n"),
           std::string("Taking 3 blocks from 'a'\n"), std::string("Analyzing bsdiff series for 'e'\n"),
           std::string("Diffed against target file 'a'\n"),
           std::string("400 B / 128.10 KiB pristine after patch application\n"),
           std::string("File went from 128.10 KiB to 1000 B\n"), std::string("0 B / 128.10 KiB clobbered total\n"),
           std::string("400 B / 128.10 KiB similar total\n"),
           // 131172 bytes of a stay in place, plus e's 400 zero bytes.
           Stat("All in all, that's 128.49 KiB / 196.29 KiB pristine of all the touched data"),
       }) {
    EXPECT_NE(deep.find(line), std::string::npos) << line << "in\n" << deep;
  }
  // Files without fresh data are skipped.
  EXPECT_EQ(deep.find("'c/b'"), std::string::npos);
  EXPECT_EQ(deep.find("Same path"), std::string::npos);
}

TEST_F(ProbeTest, DeepRunsClobberingAndPlacement) {
  constexpr size_t kMiB = 1 << 20;
  PatchBuilder b;
  b.Containers(Files({{"r", 4 * kMiB}, {"m", 3 * kBlockSize}}),
               Files({{"r", 4 * kMiB}, {"m", 3 * kBlockSize + 1}, {"other", kBlockSize}}));
  b.Header(SyncHeaderType::BSDIFF, 0).Bsdiff(0);
  b.Control(kMiB, 1, 0);        // a run of exactly 1 MiB: not reported
  // This run starts after the 1048577 add bytes of the first control, hence the reported range
  // from 1.00 MiB to 2.00 MiB.
  b.Control(kMiB + 1, 1, 0);    // one byte more: reported
  b.Control(0, 0, 20);          // new offset moves ahead of the old one
  b.Control(5, 5, 0);           // displaced add with old < new: clobbered
  b.Eof().Done();
  // m: block 1 placed at offset 0 (not in place), then block 1 at 64 KiB.
  b.Header(SyncHeaderType::RSYNC, 1).Blocks(1, 1, 1).Blocks(1, 1, 1).Data(kBlockSize + 1).Done();
  // other: literal data only.
  b.Header(SyncHeaderType::RSYNC, 2).Data(kBlockSize).Done();
  Write(b.Bytes());
  Do(P(true));
  std::string out = Logged();
  size_t at = out.find(Stat("Now deep-diving into 3 touched files"));
  ASSERT_NE(at, std::string::npos) << out;
  std::string deep = out.substr(at);
  EXPECT_EQ(deep.find("1.00 MiB contiguous unchanged block ending at from 0 B to"), std::string::npos) << deep;
  EXPECT_NE(deep.find("1.00 MiB contiguous unchanged block ending at from 1.00 MiB to 2.00 MiB\n"),
            std::string::npos)
      << deep;
  // The 10 bytes are the add data of the last control, 5 zero and 5 other bytes, written after the
  // 20 copied bytes had pushed the new offset ahead.
  EXPECT_NE(deep.find("10 B / 4.00 MiB clobbered total\n"), std::string::npos) << deep;
  EXPECT_NE(deep.find("2.00 MiB / 4.00 MiB similar total\n"), std::string::npos) << deep;
  EXPECT_NE(deep.find("Same path, can do in-place!\n"), std::string::npos);
  EXPECT_NE(deep.find("Entirely fresh data!\n"), std::string::npos);
  EXPECT_NE(deep.find("Taking 2 blocks from 'm'\n"), std::string::npos);
  // r: 2 MiB + 1 zero bytes in place; m: the second range only (64 KiB).
  EXPECT_NE(deep.find(Stat("All in all, that's 2.06 MiB / 4.25 MiB pristine of all the touched data")),
            std::string::npos)
      << deep;
}

TEST_F(ProbeTest, MalformedPatches) {
  // Gives every case a new builder with two old files and one new file, n, so the case only has to
  // write the series that goes wrong.
  auto base = [] {
    PatchBuilder b;
    b.Containers(OldBuild(), Files({{"n", 10}}));
    return b;
  };
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    bool deep;
    std::string error;
  };
  // `error` is the text expected from the check that should fire first. Block range 2+2 fails
  // because block 3 starts past 131172 bytes, 0+0 because a span must be at least 1, and index
  // 2^60 because its byte offset does not fit in int64.
  std::vector<Case> cases = {
      {"not a patch", [] { return std::string("\x01\x5f\xef\x0f", 4) + "rest"; }, false,
       "wrong magic (invalid input file)"},
      {"header out of order", [&] { return base().Header(SyncHeaderType::RSYNC, 1).Done().Bytes(); }, false,
       "malformed patch: expected file 0, got 1"},
      {"bsdiff without end", [&] { return base().Header(SyncHeaderType::BSDIFF, 0).Bsdiff(0).Eof().Data(1).Bytes(); },
       false, "expected HEY_YOU_DID_IT, got DATA"},
      {"old file out of range", [&] { return base().Header(SyncHeaderType::RSYNC, 0).Blocks(5, 0, 1).Done().Bytes(); },
       false, "malformed patch: old file index 5 out of range (2 files)"},
      {"bsdiff target out of range", [&] { return base().Header(SyncHeaderType::BSDIFF, 0).Bsdiff(-1).Bytes(); },
       false, "malformed patch: old file index -1 out of range (2 files)"},
      {"blocks past the end", [&] { return base().Header(SyncHeaderType::RSYNC, 0).Blocks(0, 2, 2).Done().Bytes(); },
       false, "malformed patch: block range 2+2 outside an old file of 131172 bytes"},
      {"empty span", [&] { return base().Header(SyncHeaderType::RSYNC, 0).Blocks(0, 0, 0).Done().Bytes(); }, false,
       "malformed patch: block range 0+0 outside an old file of 131172 bytes"},
      {"huge block index", [&] { return base().Header(SyncHeaderType::RSYNC, 0).Blocks(0, int64_t(1) << 60, 1).Done().Bytes(); },
       false, "malformed patch: block range 1152921504606846976+1 outside an old file of 131172 bytes"},
      {"seek overflow", [&] {
         // One add byte plus a seek of INT64_MAX overflows in the inner sum, before the old offset
         // is touched, which is why the message names 1 and not an offset.
         return base().Header(SyncHeaderType::BSDIFF, 0).Bsdiff(0).Control(0, 1, 0, INT64_MAX).Eof().Done().Bytes();
       }, false, "malformed patch: sum overflows (1 + 9223372036854775807)"},
      // Refused by the first pass already, as the appliers refuse it.
      {"unknown series type", [&] { return base().Header(SyncHeaderType(7), 0).Bytes(); }, true,
       "unknown patch series kind 7 for 'n'"},
      {"unknown series type, first pass only", [&] { return base().Header(SyncHeaderType(7), 0).Done().Bytes(); },
       false, "unknown patch series kind 7 for 'n'"},
      {"cut inside a frame", [&] { std::string s = base().Header(SyncHeaderType::RSYNC, 0).Data(5).Done().Bytes();
         // Removing the last two bytes breaks the end of the stream, after a series that is valid
         // up to that point.
         return s.substr(0, s.size() - 2); }, false, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.bytes());
    // A plain try block is used because the message matters as well as the type. ADD_FAILURE marks
    // a case that wrongly succeeds and lets the remaining cases run.
    try {
      Do(P(c.deep));
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// Every truncation of a small patch is refused with an error, never a crash.
TEST_F(ProbeTest, EveryTruncationFails) {
  for (CompressionAlgorithm algo : {CompressionAlgorithm::NONE, CompressionAlgorithm::ZSTD}) {
    PatchBuilder b(algo);
    b.Containers(OldBuild(), Files({{"a", 300}, {"e", 50}}));
    // The series are valid and match their containers: 100 + 10 + 190 bytes for a, and 10 + 10 +
    // 30 for e. Any error below therefore comes from the cut alone.
    b.Header(SyncHeaderType::RSYNC, 0).Data(100).Blocks(1, 0, 1).Data(190).Done();
    b.Header(SyncHeaderType::BSDIFF, 1).Bsdiff(0).Control(10, 10, 30).Eof().Done();
    std::string whole = b.Bytes();
    // Goes from one missing byte down to a single remaining one; the streamed length shows which
    // cut failed to throw.
    for (size_t n = whole.size() - 1; n > 0; n--) {
      Write(whole.substr(0, n));
      EXPECT_THROW(Do(P(true)), core::Error) << n;
    }
    // The uncut patch must pass, or the loop would prove nothing about truncation.
    Write(whole);
    EXPECT_NO_THROW(Do(P(true)));
    Logged();
  }
}

// A patch from the patch writer: what it reuses is not fresh, what it
// carries is.
TEST_F(ProbeTest, FiguresOfAWrittenPatch) {
  char tmpl[] = "/tmp/probe_builds_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::string grown(3 * kBlockSize, '\0');
  uint32_t x = 12345;
  // A generator with a fixed seed gives the same bytes on every run. The shift picks bits from the
  // upper half of the state, as the low bits of such a generator repeat after short periods;
  // varied content keeps the blocks distinct.
  for (char& c : grown) c = char((x = x * 1103515245 + 12345) >> 23);
  std::string fresh(5000, '\0');
  for (char& c : fresh) c = char((x = x * 1103515245 + 12345) >> 23);
  core::io::MkdirAll(root + "/old");
  core::io::MkdirAll(root + "/new");
  std::ofstream(root + "/old/grown", std::ios::binary) << grown;
  // The new version keeps the three full old blocks and appends 1000 bytes, so the whole old file
  // can be reused and only the tail is fresh.
  std::ofstream(root + "/new/grown", std::ios::binary) << grown << std::string(1000, 'n');
  std::ofstream(root + "/new/new", std::ios::binary) << fresh;

  quarn::tlc::Container target = quarn::tlc::WalkDir(root + "/old");
  quarn::tlc::Container source = quarn::tlc::WalkDir(root + "/new");
  auto old_pool = quarn::pools::fspool::New(target, root + "/old");
  auto new_pool = quarn::pools::fspool::New(source, root + "/new");
  quarn::pwr::DiffContext dc;
  dc.Compression.emplace();
  dc.Compression->Algorithm = CompressionAlgorithm::BROTLI;
  dc.Compression->Quality = 1;
  dc.SourceContainer = &source;
  dc.TargetContainer = &target;
  // The signature describes the old build, while the pool below reads the new one; the diff finds
  // reusable blocks by comparing the two.
  dc.TargetSignature = quarn::pwr::ComputeSignature(core::Background(), target, *old_pool, nullptr);
  dc.Pool = new_pool.get();
  {
    // The enclosing block ends the patch file's lifetime before the probe opens the same path. The
    // signature output is required by the call but not used here.
    core::io::OsFile patch = core::io::Create(path_);
    core::io::BufferWriter sig;
    dc.WritePatch(core::Background(), patch, sig);
  }
  std::vector<patchStat> stats = doPrimaryAnalysis(P());
  ASSERT_EQ(stats.size(), 2u);
  // "grown" is file 0, "new" file 1 (walk order).
  EXPECT_EQ(stats[0].fileIndex, 1);
  EXPECT_EQ(stats[0].freshData, 5000);
  EXPECT_EQ(stats[1].fileIndex, 0);
  EXPECT_EQ(stats[1].freshData, 1000);
  // The writer's own count must agree with the sum of the probe's figures, 5000 + 1000.
  EXPECT_EQ(dc.FreshBytes, 6000);
  std::string out = Logged();
  EXPECT_NE(out.find(Stat("0 bsdiff series, 2 rsync series")), std::string::npos) << out;
  EXPECT_NE(out.find(" (2/2 files are changed by this patch, they weigh a total of 197.86 KiB)\n"),
            std::string::npos)
      << out;

  Do(P(true));
  out = Logged();
  EXPECT_NE(out.find("Taking 3 blocks from 'grown'\n"), std::string::npos) << out;
  // The reused 3 * 65536 bytes are 192.00 KiB; the new files hold 197608 + 5000 = 202608 bytes, or
  // 197.86 KiB.
  EXPECT_NE(out.find(Stat("All in all, that's 192.00 KiB / 197.86 KiB pristine of all the touched data")),
            std::string::npos)
      << out;
  (void)std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
}  // namespace cmd::probe
