/*
 * Checks the resumable bzip2 decoder against streams made by the bzip2 command, which must
 * therefore be installed where the tests run. The first tests compare whole decodes over several
 * input shapes and joined streams. The next ones stop at safe points, save, and resume over the
 * rest of the same compressed bytes, expecting the output to join without a gap. Damaged input
 * must then end in the documented errors. Bzip2Traits finally hands the decoder to the shared
 * contract suite.
 */
#include "zolder/bzip2/bzip2.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/io/buffer.h"
#include "core/record/json.h"
#include "testing/decoder_testutil_test.h"
#include "testing/saver_reader_suite_test.h"

namespace zolder::bzip2 {
namespace {

using Bytes = std::vector<std::byte>;
using core::io::ReadStatus;
using testing_support::DecodeAll;
using testing_support::ErrorText;
using testing_support::PieceInput;

Bytes MakeData(size_t size, uint32_t seed) { return testing_support::MakeData(size, seed); }

// The bzip2 tool's output for `data` at `level`.
Bytes Bzip2(const Bytes& data, int level) {
  // The level sets the block size, 100000 bytes times the digit, so a low level yields more blocks
  // and more safe points for the same data.
  return testing_support::RunTool("bzip2 -c -" + std::to_string(level), data);
}

TEST(Bzip2, DecodesEveryLevelOfTheTool) {
  Bytes data = MakeData(350000, 1);
  for (int level = 1; level <= 9; level++) {
    Bytes z = Bzip2(data, level);
    core::io::SpanInput in(z);
    auto r = NewSaverReader(in);
    EXPECT_EQ(DecodeAll(*r), data) << "level " << level;
    // Input and reader must agree that the whole stream was used: a smaller offset would mean the
    // trailer was left behind, and z.size() also covers the padding bits of the last byte.
    EXPECT_EQ(in.Offset(), z.size());
    EXPECT_EQ(r->InputOffset(), int64_t(z.size()));
  }
}

TEST(Bzip2, InputShapes) {
  Bytes data = MakeData(250000, 2);
  Bytes z = Bzip2(data, 1);
  {
    core::io::BytesReader plain(z);  // no lent buffer: a BufferedReader goes in front
    EXPECT_EQ(DecodeAll(*NewSaverReader(plain)), data);
  }
  // Tiny pieces make block magics, code words and checksums straddle refills of the input; 4096 is
  // the ordinary case.
  for (size_t chunk : {1, 3, 7, 4096}) {
    PieceInput in(z, chunk);
    EXPECT_EQ(DecodeAll(*NewSaverReader(in), 1000), data) << chunk;
    EXPECT_EQ(in.Offset(), z.size());
  }
  // Empty data still makes a valid stream.
  Bytes empty_z = Bzip2({}, 9);
  // Such a stream has no block at all: the end-of-stream marker follows the header directly, with
  // a combined CRC of 0.
  core::io::SpanInput in(empty_z);
  EXPECT_TRUE(DecodeAll(*NewSaverReader(in)).empty());
}

TEST(Bzip2, ConcatenatedStreamsOfDifferentLevels) {
  Bytes a = MakeData(150000, 3), b = MakeData(120000, 4);
  Bytes z = Bzip2(a, 9), zb = Bzip2(b, 1);
  // Each stream is padded to a whole byte, so plain appending is valid. The second header lowers
  // the block size from 900000 to 100000 and starts a new combined CRC; carrying either over would
  // break the decode.
  z.insert(z.end(), zb.begin(), zb.end());
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  core::io::SpanInput in(z);
  EXPECT_EQ(DecodeAll(*NewSaverReader(in)), want);
}

// Saves at every safe point, writes each checkpoint to JSON and back, and
// resumes a fresh decoder from it: the output matches one pass.
TEST(Bzip2, ResumeFromEverySafePoint) {
  RegisterTypes();
  Bytes a = MakeData(1500000, 5), b = MakeData(300000, 6);
  Bytes z = Bzip2(a, 1), zb = Bzip2(b, 2);
  z.insert(z.end(), zb.begin(), zb.end());
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());

  PieceInput in(z, 5000);
  auto r = NewSaverReader(in);
  std::vector<std::string> saved;
  Bytes out;
  std::vector<std::byte> buf(70000);
  // One request gives one stop, so it is made before the first Read to catch the point after the
  // header, and again after every Save.
  r->WantSave();
  for (;;) {
    core::io::ReadResult res = r->Read(buf);
    // Bytes are appended before the status is examined, so any that arrive together with a stop or
    // the end are counted when Woffset is compared with out.size().
    out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(res.n));
    if (res.status == ReadStatus::kEnd) break;
    if (res.status == ReadStatus::kReadyToSave) {
      std::shared_ptr<Checkpoint> c = r->Save();
      EXPECT_EQ(c->Woffset, int64_t(out.size()));
      EXPECT_EQ(c->Roffset, r->InputOffset());
      saved.push_back(core::record::ToJSON(*c));
      r->WantSave();
    }
  }
  ASSERT_EQ(out, want);
  // Roughly 15 blocks come from 1500000 bytes at level 1 and 2 from 300000 at level 2, plus two
  // headers; the bound of 10 leaves room for runs that shrink the data before it is cut into
  // blocks.
  ASSERT_GE(saved.size(), 10u);  // both headers and every block

  for (const std::string& json : saved) {
    auto c = core::record::FromJSON<Checkpoint>(json);
    // The new input starts at Roffset although the safe point may lie inside an earlier byte: the
    // unread bits of that byte travel in BitReaderN.
    PieceInput rest(z, 777, size_t(c.Roffset));
    auto again = c.Resume(rest);
    Bytes tail = DecodeAll(*again, 40000);
    // The sizes are asserted first because std::equal walks tail.size() bytes of want from Woffset
    // and would run past its end if the tail were too long.
    ASSERT_EQ(size_t(c.Woffset) + tail.size(), want.size()) << json;
    ASSERT_TRUE(std::equal(tail.begin(), tail.end(), want.begin() + c.Woffset)) << json;
  }
}

TEST(Bzip2, SafePointEdges) {
  Bytes data = MakeData(230000, 7);
  Bytes z = Bzip2(data, 1);
  core::io::SpanInput in(z);
  auto r = NewSaverReader(in);
  EXPECT_TRUE(core::Is(core::FromException(std::make_exception_ptr(NotOnBoundaryError())), NotOnBoundaryError()));
  EXPECT_EQ(ErrorText([&] { r->Save(); }), "asked to save, but not on boundary");

  // Before the first Read: the first safe point follows the stream header.
  r->WantSave();
  std::vector<std::byte> buf(1000);
  EXPECT_EQ(r->Read(buf).status, ReadStatus::kReadyToSave);
  auto c = r->Save();
  // The header is 4 bytes, "BZh" and the digit 1, hence Roffset 4 and BlockSize 100000. It ends on
  // a byte boundary, and the defaulted bit fields require that no bits are buffered yet.
  EXPECT_EQ(*c, (Checkpoint{.Woffset = 0, .Roffset = 4, .BlockSize = 100000, .FileCRC = 0}));

  // In the middle of a block the request waits for the block's end.
  EXPECT_EQ(r->Read(buf).n, 1000u);
  EXPECT_EQ(ErrorText([&] { r->Save(); }), "asked to save, but not on boundary");
  r->WantSave();
  // Starts at 1000 for the bytes already read above. The loop leaves before adding res.n, so the
  // Woffset check also requires that the stopping Read delivers nothing.
  size_t total = 1000;
  for (;;) {
    auto res = r->Read(buf);
    if (res.status == ReadStatus::kReadyToSave) break;
    total += res.n;
  }
  auto c2 = r->Save();
  EXPECT_EQ(c2->Woffset, int64_t(total));
  // Shows that the stop came between two blocks and not after the last one, so the resumes below
  // still have data to decode.
  EXPECT_LT(total, data.size());

  // A resumed decoder asked to save at once stops with the same checkpoint.
  core::io::SpanInput rest(core::io::ConstByteSpan(z).subspan(size_t(c2->Roffset)));
  auto again = c2->Resume(rest);
  again->WantSave();
  EXPECT_EQ(again->Read(buf).status, ReadStatus::kReadyToSave);
  EXPECT_EQ(*again->Save(), *c2);
  // Read without Save continues; Save after that is refused.
  EXPECT_EQ(again->Read(buf).status, ReadStatus::kOk);
  EXPECT_EQ(ErrorText([&] { again->Save(); }), "asked to save, but not on boundary");

  // A wrong FileCRC shows at the end-of-stream marker.
  Checkpoint bad = *c2;
  // Each block's CRC is XORed into the combined value after a rotation by one bit, so a single
  // wrong bit only moves and cannot cancel: after three blocks bit 0 has become bit 3. The block
  // checksums themselves still match, which is why the data decodes up to the marker.
  bad.FileCRC ^= 1;
  core::io::SpanInput rest2(core::io::ConstByteSpan(z).subspan(size_t(bad.Roffset)));
  auto wrong = bad.Resume(rest2);
  EXPECT_EQ(ErrorText([&] { DecodeAll(*wrong); }), "bzip2 data invalid: file checksum mismatch");
}

TEST(Bzip2, ErrorsAndTrailingBytes) {
  Bytes data = MakeData(5000, 8);
  Bytes z = Bzip2(data, 9);
  struct Case {
    std::string name;
    Bytes input;
    std::string want;  // "" for a clean end
  };
  auto with = [&](std::initializer_list<int> tail) {
    Bytes b = z;
    for (int v : tail) b.push_back(std::byte(v));
    return b;
  };
  // Offsets used below: 2 is the 'h', 3 the level digit, 4 the first byte of the first block's
  // magic.
  auto patched = [&](size_t at, int v) {
    Bytes b = z;
    b[at] = std::byte(v);
    return b;
  };
  // The trailing-byte cases differ in how much can be judged: 0x42 is 'B', the first half of
  // another stream's magic, so the input ends too early, while two zero bytes are enough to reject
  // it.
  std::vector<Case> cases = {
      {"empty", {}, "unexpected EOF"},
      {"not bzip2", {std::byte('P'), std::byte('K'), std::byte(3), std::byte(4)}, "bzip2 data invalid: bad magic value"},
      {"not h", patched(2, 'x'), "bzip2 data invalid: non-Huffman entropy encoding"},
      {"level 0", patched(3, '0'), "bzip2 data invalid: invalid compression level"},
      {"bad block magic", patched(4, 0), "bzip2 data invalid: bad magic value found"},
      {"one trailing byte", with({0x42}), "unexpected EOF"},
      {"two junk bytes", with({0, 0}), "bzip2 data invalid: bad magic value in continuation file"},
      {"clean end", z, ""},
  };
  for (const Case& c : cases) {
    core::io::SpanInput in(c.input);
    auto r = NewSaverReader(in);
    EXPECT_EQ(ErrorText([&] { DecodeAll(*r); }), c.want) << c.name;
    if (!c.want.empty()) {
      // A second pass over the same reader must report the same failure instead of reading on from
      // a broken state.
      EXPECT_EQ(ErrorText([&] { DecodeAll(*r); }), c.want) << c.name << " (sticky)";
    }
  }
}

TEST(Bzip2, BitFlipsEndInErrorsOrEqualLength) {
  Bytes data = MakeData(4000, 10);
  Bytes z = Bzip2(data, 1);
  int failures = 0;
  // A step of 7 shares no factor with 8, so the flips visit every bit position: bit 14 is position
  // 6 of byte 1, bit 21 position 5 of byte 2.
  for (size_t bit = 0; bit < z.size() * 8; bit += 7) {
    Bytes b = z;
    b[bit / 8] ^= std::byte(1u << (bit % 8));
    core::io::SpanInput in(b);
    auto r = NewSaverReader(in);
    std::string err = ErrorText([&] { DecodeAll(*r); });
    if (err.empty()) continue;  // a flip in padding bits
    failures++;
    EXPECT_TRUE(err.rfind("bzip2 data invalid: ", 0) == 0 || err == "unexpected EOF") << bit << ": " << err;
  }
  // At most ten flips may go unnoticed. For a stream of 700 bytes there are 800 flips, and at
  // least 791 of them must fail.
  EXPECT_GT(failures, int(z.size() * 8 / 7) - 10);
}

// What the shared contract suite needs to know about this decoder: how to make streams, start and
// resume readers, tell the permitted errors apart and spoil a checkpoint.
struct Bzip2Traits {
  using Reader = SaverReader;
  using Checkpoint = bzip2::Checkpoint;
  static constexpr bool kChecksummed = true;
  // Level 1 gives the smallest blocks and so the most safe points.
  static Bytes Encode(const Bytes& data) { return Bzip2(data, 1); }
  static std::unique_ptr<Reader> New(core::io::BufferedInput& in) { return NewSaverReader(in); }
  static std::unique_ptr<Reader> Resume(Checkpoint c, core::io::BufferedInput& in) { return c.Resume(in); }
  static int64_t ReadOffset(const Checkpoint& c) { return c.Roffset; }
  static int64_t WriteOffset(const Checkpoint& c) { return c.Woffset; }
  static bool IsDocumented(const core::Error& e) {
    return core::Is(e, core::ErrUnexpectedEOF()) || core::As<StructuralError>(e) != nullptr;
  }
  static bool IsTruncation(const core::Error& e) { return core::Is(e, core::ErrUnexpectedEOF()); }
  static void Register() { RegisterTypes(); }
  // Passes every check of Resume: 900000 is the largest block size, the value 5 is binary 101 and
  // fits in 3 bits, and 40 bytes taken can account for those bits.
  static Checkpoint GoodCheckpoint() {
    return Checkpoint{
        .Woffset = 10, .Roffset = 40, .BlockSize = 900000, .FileCRC = 1, .BitReaderN = 5, .BitReaderB = 3};
  }
  // Each entry alters one field of a good checkpoint, so the message shows which check caught it.
  // With 3 valid bits, 0xff leaves stray bits above them, and Roffset 0 leaves no byte they could
  // have come from.
  static std::vector<testing_support::CheckpointDamage<Checkpoint>> Damages() {
    const std::string kBad = "bzip2: invalid checkpoint: ";
    return {
        {"negative Woffset", [](Checkpoint& c) { c.Woffset = -1; }, kBad + "negative Woffset"},
        {"negative Roffset", [](Checkpoint& c) { c.Roffset = -1; }, kBad + "negative Roffset"},
        {"block size 0", [](Checkpoint& c) { c.BlockSize = 0; }, kBad + "BlockSize out of range"},
        {"block size odd", [](Checkpoint& c) { c.BlockSize = 100001; }, kBad + "BlockSize out of range"},
        {"block size huge", [](Checkpoint& c) { c.BlockSize = int64_t(1) << 40; }, kBad + "BlockSize out of range"},
        {"too many bits", [](Checkpoint& c) { c.BitReaderB = 65; }, kBad + "BitReaderB above 64"},
        {"stray bits", [](Checkpoint& c) { c.BitReaderN = 0xff; }, kBad + "BitReaderN has bits above BitReaderB"},
        {"bits before start", [](Checkpoint& c) { c.Roffset = 0; }, kBad + "more buffered bits than bytes taken"},
    };
  }
};

}  // namespace
}  // namespace zolder::bzip2

namespace testing_support {
// Stands in testing_support because googletest wants a typed suite instantiated in the namespace
// that declares it.
INSTANTIATE_TYPED_TEST_SUITE_P(Bzip2, SaverReaderContract, zolder::bzip2::Bzip2Traits);
}  // namespace testing_support
