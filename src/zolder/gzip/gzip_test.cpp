/*
 * Checks the gzip reader against streams from the real gzip tool and against headers built by hand
 * or damaged on purpose. Most tests follow one path: build the bytes, open them with
 * NewSaverReader, drain the reader into a buffer, then compare the bytes and the error. The save
 * test instead replaces its reader at each checkpoint and has to track where that reader's offsets
 * start. GzipTraits at the end plugs the same reader into the contract suite shared with other
 * decoders.
 */
#include "zolder/gzip/gzip.h"

#include <gtest/gtest.h>

#include "core/io/buffer.h"
#include "core/record/json.h"
#include "testing/decoder_testutil_test.h"
#include "testing/saver_reader_suite_test.h"

namespace zolder::gzip {
namespace {

using core::io::ReadStatus;
using testing_support::Bytes;

using testing_support::View;


// Serves both sides of a test: joined gzip files form one stream of several members, and its
// decoded form is the joined data.
Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Also fixes the starting value at 0 and shows that a returned CRC can be passed back in
// unchanged, which the reader relies on when it updates its digest after each read.
TEST(Gzip, Crc32MatchesKnownValue) {
  std::string_view s = "123456789";
  EXPECT_EQ(UpdateCRC32(0, core::io::AsBytes(s)), 0xCBF43926u);
  // Continuing over a split gives the same value.
  EXPECT_EQ(UpdateCRC32(UpdateCRC32(0, core::io::AsBytes(s.substr(0, 4))), core::io::AsBytes(s.substr(4))),
            0xCBF43926u);
}

TEST(Gzip, MatchesTheToolAtEveryLevelAndAcrossMembers) {
  Bytes a = testing_support::MakeData(250000, 21), b = testing_support::MakeData(70000, 22);
  for (int level : {1, 5, 9}) {
    SCOPED_TRACE(level);
    Bytes one = testing_support::Gzip(a, level);
    // The second member uses the mirrored level: 1 pairs with 9, 5 with 5 and 9 with 1.
    Bytes two = Concat(one, testing_support::Gzip(b, 9 - level + 1));
    // The large piece lends the whole rest of the stream at once. With 5 bytes per view, the
    // 10-byte header and the 8-byte trailer have to cross views, and the decoder may be left
    // holding trailer bytes.
    for (size_t piece : {size_t{1} << 20, size_t{5}}) {
      testing_support::PieceInput in(View(two), piece);
      auto r = NewSaverReader(in);
      Bytes got;
      auto err = testing_support::DrainReader(*r, got);
      ASSERT_FALSE(err) << err->Message();
      EXPECT_TRUE(got == Concat(a, b));
      // The input's position and the reader's own count are kept separately, so both are compared
      // with the full length of the two members.
      EXPECT_EQ(in.Offset(), two.size());
      EXPECT_EQ(r->InputOffset(), static_cast<int64_t>(two.size()));
      r->Close();
    }
    core::io::BytesReader plain{View(one)};  // buffered in front
    auto r = NewSaverReader(plain);
    Bytes got;
    ASSERT_FALSE(testing_support::DrainReader(*r, got));
    EXPECT_TRUE(got == a);
  }
}

TEST(Gzip, HeaderFieldsAreReadAndChecked) {
  Bytes data = testing_support::MakeData(5000, 3);
  Bytes body = testing_support::RawDeflate(data, 6);
  Bytes tool = testing_support::Gzip(data, 6);
  auto build = [&](bool good_hcrc) {
    // Flags 0x1E = 0x02 + 0x04 + 0x08 + 0x10: header CRC, extra field, name and comment are all
    // present. The four bytes after them hold the time, 0x10, lowest byte first.
    Bytes h = {std::byte{31}, std::byte{139}, std::byte{8}, std::byte{0x1E}, std::byte{0x10}, std::byte{0},
               std::byte{0},  std::byte{0},   std::byte{0}, std::byte{3}};
    auto push = [&](std::initializer_list<int> v) {
      for (int x : v) h.push_back(static_cast<std::byte>(x));
    };
    push({3, 0, 'x', 'y', 'z'});       // FEXTRA
    push({'n', 233, '.', 't', 0});     // FNAME, ISO 8859-1
    push({'h', 'i', 0});               // FCOMMENT
    // Taken before the CRC's own two bytes are appended, since it covers only what precedes them.
    uint32_t crc = UpdateCRC32(0, View(h));
    // Flipping bit 0 changes the 16 bits that are stored; a change in the upper half would go
    // unnoticed.
    if (!good_hcrc) crc ^= 1;
    push({static_cast<int>(crc & 0xFF), static_cast<int>((crc >> 8) & 0xFF)});
    h.insert(h.end(), body.begin(), body.end());
    // The trailer depends only on the uncompressed data, so the one the tool wrote for the same
    // data fits here.
    h.insert(h.end(), tool.end() - 8, tool.end());  // the same trailer
    return h;
  };
  Bytes gz = build(true);
  core::io::SpanInput in(View(gz));
  auto r = NewSaverReader(in);
  EXPECT_EQ(r->GetHeader().Name, "n\xC3\xA9.t");
  EXPECT_EQ(r->GetHeader().Comment, "hi");
  ASSERT_TRUE(r->GetHeader().Extra.has_value());
  EXPECT_EQ(r->GetHeader().Extra->size(), 3u);
  EXPECT_EQ(r->GetHeader().OS, 3);
  EXPECT_EQ(r->GetHeader().ModTime, core::Time::FromUnix(0x10));
  Bytes got;
  ASSERT_FALSE(testing_support::DrainReader(*r, got));
  EXPECT_EQ(got, data);

  Bytes bad = build(false);
  core::io::SpanInput in2(View(bad));
  try {
    NewSaverReader(in2);
    ADD_FAILURE() << "header CRC not checked";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, ErrHeader()));
  }
}

TEST(Gzip, NameLimitAndBadMagic) {
  auto with_name = [](size_t n, bool terminated) {
    Bytes h = {std::byte{31}, std::byte{139}, std::byte{8}, std::byte{0x08}, std::byte{0}, std::byte{0},
               std::byte{0},  std::byte{0},   std::byte{0}, std::byte{3}};
    h.insert(h.end(), n, std::byte{'a'});
    if (terminated) h.push_back(std::byte{0});
    Bytes body = testing_support::Gzip({}, 6);
    // The tool's header without a name is 10 bytes long, so this appends an empty body and its
    // trailer.
    h.insert(h.end(), body.begin() + 10, body.end());
    return h;
  };
  Bytes ok = with_name(511, true);
  core::io::SpanInput in(View(ok));
  auto r = NewSaverReader(in);
  EXPECT_EQ(r->GetHeader().Name.size(), 511u);
  // No terminator is needed for the failure: the 512th 'a' is refused before the reader gets to
  // the body.
  Bytes long_name = with_name(512, false);
  core::io::SpanInput in2(View(long_name));
  EXPECT_THROW(NewSaverReader(in2), core::Error);

  Bytes empty;
  core::io::SpanInput in3(View(empty));
  try {
    NewSaverReader(in3);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, core::ErrEOF()));
  }

  // After a member: ten junk bytes are a bad header, five are a cut one.
  Bytes data = testing_support::MakeData(3000, 1);
  Bytes gz = testing_support::Gzip(data, 6);
  // Ten bytes fill the fixed header, so its magic check fails; with five, the sixth byte is
  // missing. No junk at all would be a clean end.
  for (size_t junk : {10, 5}) {
    Bytes s = gz;
    s.insert(s.end(), junk, std::byte{'j'});
    core::io::SpanInput in4(View(s));
    auto r4 = NewSaverReader(in4);
    Bytes got;
    auto err = testing_support::DrainReader(*r4, got);
    ASSERT_TRUE(err);
    EXPECT_TRUE(core::Is(*err, junk == 10 ? ErrHeader() : core::ErrUnexpectedEOF())) << err->Message();
    EXPECT_EQ(got, data) << "the member's bytes come first";
  }
}

TEST(Gzip, TrailerMismatchIsChecksumErrorAfterTheBytes) {
  Bytes data = testing_support::MakeData(40000, 5);
  Bytes gz = testing_support::Gzip(data, 6);
  // These are the lowest CRC byte and the highest length byte, so each of the two trailer
  // comparisons fails once on its own.
  for (size_t at : {gz.size() - 8, gz.size() - 1}) {  // CRC, then ISIZE
    Bytes bad = gz;
    bad[at] ^= std::byte{0x40};
    core::io::SpanInput in(View(bad));
    auto r = NewSaverReader(in);
    Bytes got;
    auto err = testing_support::DrainReader(*r, got);
    ASSERT_TRUE(err);
    EXPECT_TRUE(core::Is(*err, ErrChecksum())) << err->Message();
    EXPECT_EQ(err->Message(), "gzip: invalid checksum");
    EXPECT_EQ(got, data);
  }
}

TEST(Gzip, EveryTruncationAndBitFlipEndsInADocumentedError) {
  Bytes data = testing_support::MakeData(4000, 6);
  Bytes gz = testing_support::Gzip(data, 6);
  // A cut at 0 or inside the header throws from NewSaverReader and lands in the catch; a later cut
  // shows up while draining.
  for (size_t cut = 0; cut < gz.size(); ++cut) {
    core::io::SpanInput in(View(gz).first(cut));
    try {
      auto r = NewSaverReader(in);
      Bytes got;
      auto err = testing_support::DrainReader(*r, got);
      ASSERT_TRUE(err) << cut;
      EXPECT_TRUE(core::Is(*err, core::ErrUnexpectedEOF())) << cut << ": " << err->Message();
    } catch (const core::Error& e) {
      EXPECT_TRUE(core::Is(e, cut == 0 ? core::ErrEOF() : core::ErrUnexpectedEOF())) << cut << ": " << e.Message();
    }
  }
  for (size_t i = 0; i < gz.size(); ++i) {
    Bytes bad = gz;
    // The flipped bit moves with the position. At byte 3 it is 1 << 3 = 0x08, the name flag, so
    // the reader takes deflate data for a name.
    bad[i] ^= static_cast<std::byte>(1u << (i % 8));
    core::io::SpanInput in(View(bad));
    try {
      auto r = NewSaverReader(in);
      Bytes got;
      auto err = testing_support::DrainReader(*r, got);
      if (!err) continue;  // a flip in MTIME, XFL or OS changes nothing
      bool ok = core::Is(*err, ErrChecksum()) || core::Is(*err, core::ErrUnexpectedEOF()) ||
                core::As<flate::CorruptInputError>(*err) != nullptr;
      EXPECT_TRUE(ok) << i << ": " << err->Message();
    } catch (const core::Error& e) {
      EXPECT_TRUE(core::Is(e, ErrHeader())) << i << ": " << e.Message();
    }
  }
}

// A save at every safe point, through JSON, resumed in a fresh reader over
// the stream positioned at the member's start plus Roffset.
TEST(Gzip, SaveAndResumeAtEverySafePointAcrossMembers) {
  Bytes a = testing_support::MakeData(2 << 20, 31), b = testing_support::MakeData(1 << 20, 32);
  Bytes gz = Concat(testing_support::Gzip(a, 6), testing_support::Gzip(b, 1));
  Bytes want = Concat(a, b);
  auto in = std::make_unique<core::io::SpanInput>(View(gz));
  std::unique_ptr<SaverReader> r = NewSaverReader(*in);
  int64_t member_base = 0;  // where the resumed reader's count starts
  Bytes got, buf(6000);
  int saves = 0, later_member = 0;
  while (true) {
    // Asked again before each read, because a request is used up by a save and dropped when a
    // member's body ends.
    r->WantSave();
    auto res = r->Read(buf);
    // Bytes that come with kReadyToSave precede the safe point, so they are kept before the reader
    // is replaced.
    got.insert(got.end(), buf.begin(), buf.begin() + res.n);
    if (res.status == ReadStatus::kEnd) break;
    if (res.status != ReadStatus::kReadyToSave) continue;
    std::shared_ptr<Checkpoint> c = r->Save();
    ++saves;
    int64_t absolute = member_base + r->InputOffset();
    // Roffset counts from the member, so the difference is where that member starts. With a first
    // member of 700000 bytes and a checkpoint 5000 bytes into the second, absolute is 705000 and
    // start is 700000.
    int64_t start = absolute - c->Roffset;
    later_member += start > 0;
    Checkpoint back = core::record::FromJSON<Checkpoint>(core::record::ToJSON(*c));
    auto next = std::make_unique<core::io::SpanInput>(View(gz).subspan(absolute));
    // The old reader is replaced while its input still exists; only afterwards does the new input
    // take the old one's place.
    r = back.Resume(*next);
    member_base = start;
    in = std::move(next);
  }
  EXPECT_TRUE(got == want);
  // Guards against a run that passes without saving, or that saves only in the first member.
  EXPECT_GT(saves, 10);
  EXPECT_GT(later_member, 0);
}

struct GzipTraits {
  using Reader = SaverReader;
  using Checkpoint = gzip::Checkpoint;
  static constexpr bool kChecksummed = true;
  static Bytes Encode(const Bytes& data) { return testing_support::Gzip(data, 6); }
  static std::unique_ptr<Reader> New(core::io::BufferedInput& in) { return NewSaverReader(in); }
  // The copy shares FlateCheckpoint with the caller's checkpoint, so resuming moves the window out
  // of both.
  static std::unique_ptr<Reader> Resume(Checkpoint c, core::io::BufferedInput& in) { return c.Resume(in); }
  static int64_t ReadOffset(const Checkpoint& c) { return c.Roffset; }  // one member: from the start
  static int64_t WriteOffset(const Checkpoint& c) { return c.FlateCheckpoint->Woffset; }
  static bool IsDocumented(const core::Error& e) {
    return core::Is(e, ErrHeader()) || core::Is(e, ErrChecksum()) || core::Is(e, core::ErrEOF()) ||
           core::Is(e, core::ErrUnexpectedEOF()) || core::As<flate::CorruptInputError>(e) != nullptr;
  }
  // ErrEOF counts too, since a stream cut to nothing fails with it.
  static bool IsTruncation(const core::Error& e) { return core::Is(e, core::ErrEOF()) || core::Is(e, core::ErrUnexpectedEOF()); }
  static void Register() { RegisterTypes(); }
  // A checkpoint right after a 10-byte header: the inflate offset is 0, so Roffset is 10 + 0.
  static Checkpoint GoodCheckpoint() {
    Checkpoint c;
    c.FlateCheckpoint = std::make_shared<flate::Checkpoint>();
    c.FlateCheckpoint->DictDecoderHist.resize(flate::kWindowSize);
    c.HeaderSize = 10;
    c.Roffset = 10;
    return c;
  }
  // Each entry spoils one field of GoodCheckpoint. Roffset 11 no longer equals 10 + 0, and 40 bits
  // exceed the inflate limit, whose message passes through without the gzip prefix.
  static std::vector<testing_support::CheckpointDamage<Checkpoint>> Damages() {
    const std::string kBad = "gzip: invalid checkpoint: ";
    return {
        {"no inflate checkpoint", [](Checkpoint& c) { c.FlateCheckpoint.reset(); }, kBad + "no inflate checkpoint"},
        {"offset not the header's and inflate's", [](Checkpoint& c) { c.Roffset = 11; },
         kBad + "header of 10 bytes, offset 11"},
        {"inflate bits", [](Checkpoint& c) { c.FlateCheckpoint->Nb = 40; },
         "flate: invalid checkpoint: 40 bits buffered, at most 32"},
    };
  }
};

}  // namespace
}  // namespace zolder::gzip

namespace testing_support {
// Has to stand in the namespace that defines SaverReaderContract.
INSTANTIATE_TYPED_TEST_SUITE_P(Gzip, SaverReaderContract, zolder::gzip::GzipTraits);
}  // namespace testing_support
