#include "zolder/flate/flate.h"

#include <gtest/gtest.h>

#include "core/io/buffer.h"
#include "core/record/binary.h"
#include "core/record/json.h"
#include "testing/decoder_testutil_test.h"
#include "testing/saver_reader_suite_test.h"

namespace zolder::flate {
namespace {

using core::io::ReadStatus;
using testing_support::Bytes;

using testing_support::View;


Bytes InflateAll(core::io::Reader& in) {
  auto r = NewReader(in);
  Bytes out, buf(7000);
  while (size_t n = r->Read(buf)) out.insert(out.end(), buf.begin(), buf.begin() + n);
  r->Close();
  return out;
}

// Deflate bits, least significant first; Huffman codes go most significant
// bit first, as RFC 1951 3.1.1 says.
class BitWriter {
 public:
  void Bits(uint32_t v, int n) {
    for (int i = 0; i < n; ++i) Bit((v >> i) & 1);
  }
  void Code(uint32_t code, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((code >> i) & 1);
  }
  void FixedLit(uint32_t sym) {
    if (sym < 144) Code(0x30 + sym, 8);
    else if (sym < 256) Code(0x190 + sym - 144, 9);
    else if (sym < 280) Code(sym - 256, 7);
    else Code(0xC0 + sym - 280, 8);
  }
  void Align() {
    while (n_ % 8) Bit(0);
  }
  void Byte(uint8_t b) { Bits(b, 8); }
  Bytes Done() {
    Align();
    return out_;
  }

 private:
  void Bit(uint32_t b) {
    if (n_ % 8 == 0) out_.push_back(std::byte{0});
    if (b) out_.back() |= static_cast<std::byte>(1u << (n_ % 8));
    ++n_;
  }
  Bytes out_;
  size_t n_ = 0;
};

void StoredBlock(BitWriter& w, bool final, const Bytes& data) {
  w.Bits(final ? 1 : 0, 1);
  w.Bits(0, 2);
  w.Align();
  uint16_t len = static_cast<uint16_t>(data.size());
  w.Bits(len, 16);
  w.Bits(static_cast<uint16_t>(~len), 16);
  for (std::byte b : data) w.Byte(static_cast<uint8_t>(b));
}

TEST(Inflate, MatchesGzipAtEveryLevelAndInputShape) {
  struct Case {
    const char* name;
    Bytes data;
  };
  std::vector<Case> cases = {{"empty", {}}, {"one byte", {std::byte{'x'}}}, {"mixed", testing_support::MakeData(300000, 7)}};
  for (const auto& c : cases) {
    for (int level : {1, 4, 6, 9}) {
      SCOPED_TRACE(testing::Message() << c.name << " -" << level);
      Bytes raw = testing_support::RawDeflate(c.data, level);
      ASSERT_FALSE(raw.empty());
      core::io::BytesReader plain{View(raw)};  // not a BufferedInput: buffered in front
      EXPECT_EQ(InflateAll(plain), c.data);
      for (size_t piece : {1, 3, 8, 4096}) {
        testing_support::PieceInput in(View(raw), piece);
        EXPECT_EQ(InflateAll(in), c.data) << "piece " << piece;
        EXPECT_EQ(in.Offset(), raw.size()) << "the decoder took bytes past the stream";
      }
    }
  }
}

TEST(Inflate, StoredBlocksOfIncompressibleData) {
  Bytes data = testing_support::MakeData(200000, 3);
  for (auto& b : data) b ^= static_cast<std::byte>((&b - data.data()) * 131 >> 3);
  BitWriter w;
  StoredBlock(w, false, Bytes(data.begin(), data.begin() + 65535));
  StoredBlock(w, false, {});
  StoredBlock(w, true, Bytes(data.begin() + 65535, data.begin() + 100000));
  Bytes raw = w.Done();
  testing_support::PieceInput in(View(raw), 1000);
  EXPECT_EQ(InflateAll(in), Bytes(data.begin(), data.begin() + 100000));
}

// Decodes with a save at every safe point; each checkpoint goes through JSON
// (or the binary form) and is resumed in a fresh decoder over the stream cut
// at Roffset, which then carries on. The bytes must equal one pass.
void SaveEverywhere(const Bytes& raw, const Bytes& want, bool binary, size_t piece) {
  auto in = std::make_unique<testing_support::PieceInput>(View(raw), piece);
  std::unique_ptr<SaverReader> r = NewSaverReader(*in);
  size_t in_base = 0;
  Bytes got, buf(5000);
  int saves = 0;
  bool saw_pending = false;
  while (true) {
    r->WantSave();
    auto res = r->Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + res.n);
    if (res.status == ReadStatus::kEnd) break;
    if (res.status != ReadStatus::kReadyToSave) continue;
    ASSERT_EQ(r->Read(buf).status, ReadStatus::kReadyToSave) << "the request stays until Save";
    std::shared_ptr<Checkpoint> c = r->Save();
    ++saves;
    EXPECT_EQ(c->Woffset, static_cast<int64_t>(got.size()));
    EXPECT_EQ(c->Roffset, static_cast<int64_t>(in_base + in->Offset()));
    EXPECT_LE(c->Nb, 32u);
    saw_pending |= c->DictDecoderRdPos < c->DictDecoderWrPos;
    Checkpoint back;
    if (binary) {
      core::record::DecodeBinary(core::record::EncodeBinary(*c), &back);
    } else {
      back = core::record::FromJSON<Checkpoint>(core::record::ToJSON(*c));
    }
    auto next = std::make_unique<testing_support::PieceInput>(View(raw).subspan(back.Roffset), piece);
    r = back.Resume(*next);
    EXPECT_TRUE(back.DictDecoderHist.empty()) << "the window is taken over";
    in = std::move(next);
    in_base = static_cast<size_t>(back.Roffset);
  }
  r->Close();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_GT(saves, 10);
  EXPECT_TRUE(saw_pending);
}

TEST(Inflate, SaveAndResumeAtEverySafePoint) {
  Bytes data = testing_support::MakeData(3 << 20, 11);
  for (int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    Bytes raw = testing_support::RawDeflate(data, level);
    SaveEverywhere(raw, data, level == 6, level == 9 ? 777 : 65536);
  }
}

TEST(Inflate, BitFlipsEndInDocumentedErrorsOnly) {
  Bytes data = testing_support::MakeData(8000, 9);
  for (int level : {1, 9}) {
    Bytes raw = testing_support::RawDeflate(data, level);
    for (size_t i = 0; i < raw.size(); ++i) {
      Bytes bad = raw;
      bad[i] ^= static_cast<std::byte>(1u << ((i * 5) % 8));
      core::io::SpanInput in(View(bad));
      auto r = NewSaverReader(in);
      Bytes got;
      auto err = testing_support::DrainReader(*r, got, 4096);
      if (!err) continue;
      bool corrupt = core::As<CorruptInputError>(*err) != nullptr;
      EXPECT_TRUE(corrupt || core::Is(*err, core::ErrUnexpectedEOF())) << i << ": " << err->Message();
      if (corrupt) {
        EXPECT_EQ(err->Message(), "flate: corrupt input before offset " +
                                      std::to_string(core::As<CorruptInputError>(*err)->offset));
        EXPECT_LE(core::As<CorruptInputError>(*err)->offset, static_cast<int64_t>(bad.size()));
      }
    }
  }
}

TEST(Inflate, DistanceBeyondHistoryIsCorrupt) {
  BitWriter w;
  w.Bits(1, 1);
  w.Bits(1, 2);  // fixed
  w.FixedLit('a');
  w.FixedLit(257);  // length 3
  w.Code(1, 5);     // distance 2, one byte of history only
  w.FixedLit(256);
  Bytes raw = w.Done();
  core::io::SpanInput in(View(raw));
  auto r = NewSaverReader(in);
  Bytes got;
  auto err = testing_support::DrainReader(*r, got);
  ASSERT_TRUE(err);
  ASSERT_NE(core::As<CorruptInputError>(*err), nullptr) << err->Message();
  EXPECT_EQ(got, Bytes{std::byte{'a'}}) << "bytes before the fault are delivered";
  EXPECT_THROW(r->Close(), core::Error);
}

// A fixed block that copies 10 bytes from 32768 back.
Bytes FarCopyStream() {
  BitWriter w;
  w.Bits(1, 1);
  w.Bits(1, 2);
  w.FixedLit(264);  // length 10
  w.Code(29, 5);    // distance 24577 + 8191 = 32768
  w.Bits(8191, 13);
  w.FixedLit(256);
  return w.Done();
}

TEST(Inflate, ResetWithDictionaryServesItsLastWindowAsHistory) {
  Bytes dict = testing_support::MakeData(40000, 2);
  Bytes raw = FarCopyStream();
  core::io::SpanInput first(View(raw));
  auto r = NewReader(first);
  Bytes buf(100);
  EXPECT_THROW(r->Read(buf), core::Error) << "no history without a dictionary";
  core::io::SpanInput in(View(raw));
  r->Reset(in, View(dict));
  size_t n = r->Read(buf);
  ASSERT_EQ(n, 10u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 10, dict.begin() + (40000 - 32768)));
  EXPECT_EQ(r->Read(buf), 0u);
  r->Close();
}

TEST(Inflate, SaveRequestsAndSafePoints) {
  // Stored "ab" (non-final), empty stored (non-final), fixed final "c".
  BitWriter w;
  StoredBlock(w, false, {std::byte{'a'}, std::byte{'b'}});
  StoredBlock(w, false, {});
  w.Bits(1, 1);
  w.Bits(1, 2);
  w.FixedLit('c');
  w.FixedLit(256);
  Bytes raw = w.Done();

  core::io::SpanInput in(View(raw));
  auto r = NewSaverReader(in);
  r->WantSave();
  EXPECT_THROW(
      {
        try {
          r->Save();
        } catch (const core::Error& e) {
          EXPECT_TRUE(core::Is(e, NotOnBoundaryError()));
          throw;
        }
      },
      core::Error);
  Bytes buf(10);
  // The refused Save left the request: the end of the first block is the
  // first stop, its bytes still in the window.
  auto res = r->Read(buf);
  ASSERT_EQ(res.status, ReadStatus::kReadyToSave);
  EXPECT_EQ(r->Save()->Woffset, 0);
  r->WantSave();
  Bytes got;
  while (true) {
    res = r->Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + res.n);
    if (res.status != ReadStatus::kOk) break;
  }
  // The empty stored block's hand-over comes before the stop.
  ASSERT_EQ(res.status, ReadStatus::kReadyToSave);
  EXPECT_EQ(got, (Bytes{std::byte{'a'}, std::byte{'b'}}));
  auto c = r->Save();
  EXPECT_EQ(c->Woffset, 2);
  EXPECT_FALSE(c->DictDecoderFull);
  testing_support::DrainReader(*r, got);
  EXPECT_EQ(got, (Bytes{std::byte{'a'}, std::byte{'b'}, std::byte{'c'}}));
  r->Close();

  // The checkpoint, taken before the window wrapped, resumes too.
  core::io::SpanInput rest(View(raw).subspan(c->Roffset));
  auto again = c->Resume(rest);
  Bytes tail;
  testing_support::DrainReader(*again, tail);
  EXPECT_EQ(tail, Bytes{std::byte{'c'}});
}

TEST(Inflate, OneFinalBlockNeverStopsForASave) {
  Bytes data;  // repetitive: few symbols, so deflate writes one block
  for (int i = 0; data.size() < 50000; ++i) {
    for (char c : std::to_string(i % 97) + " install the game\n") data.push_back(std::byte(c));
  }
  Bytes raw = testing_support::RawDeflate(data, 6);
  core::io::SpanInput in(View(raw));
  auto r = NewSaverReader(in);
  Bytes got, buf(1000);
  while (true) {
    r->WantSave();
    auto res = r->Read(buf);
    ASSERT_NE(res.status, ReadStatus::kReadyToSave);
    got.insert(got.end(), buf.begin(), buf.begin() + res.n);
    if (res.status == ReadStatus::kEnd) break;
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(r->Read(buf).status, ReadStatus::kEnd);
  r->Close();
}

struct FlateTraits {
  using Reader = SaverReader;
  using Checkpoint = flate::Checkpoint;
  static constexpr bool kChecksummed = false;
  static Bytes Encode(const Bytes& data) { return testing_support::RawDeflate(data, 6); }
  static std::unique_ptr<Reader> New(core::io::BufferedInput& in) { return NewSaverReader(in); }
  static std::unique_ptr<Reader> Resume(Checkpoint c, core::io::BufferedInput& in) { return c.Resume(in); }
  static int64_t ReadOffset(const Checkpoint& c) { return c.Roffset; }
  static int64_t WriteOffset(const Checkpoint& c) { return c.Woffset; }
  static bool IsDocumented(const core::Error& e) {
    return core::Is(e, core::ErrUnexpectedEOF()) || core::As<CorruptInputError>(e) != nullptr;
  }
  static bool IsTruncation(const core::Error& e) { return core::Is(e, core::ErrUnexpectedEOF()); }
  static void Register() { RegisterTypes(); }
  // Taken at the first safe point of a real stream.
  static Checkpoint GoodCheckpoint() {
    Bytes raw = testing_support::RawDeflate(testing_support::MakeData(400000, 4), 6);
    core::io::SpanInput in(View(raw));
    auto r = NewSaverReader(in);
    r->WantSave();
    Bytes buf(4096);
    while (r->Read(buf).status != ReadStatus::kReadyToSave) {
    }
    return *r->Save();
  }
  static std::vector<testing_support::CheckpointDamage<Checkpoint>> Damages() {
    const std::string kBad = "flate: invalid checkpoint: ";
    return {
        {"short window", [](Checkpoint& c) { c.DictDecoderHist.resize(100); }, kBad + "window is 100 bytes, not 32768"},
        {"long window", [](Checkpoint& c) { c.DictDecoderHist.resize(40000); },
         kBad + "window is 40000 bytes, not 32768"},
        {"write position", [](Checkpoint& c) { c.DictDecoderWrPos = 32769; },
         kBad + "write position 32769 outside the window"},
        {"negative write", [](Checkpoint& c) { c.DictDecoderWrPos = -1; },
         kBad + "write position -1 outside the window"},
        {"read after write",
         [](Checkpoint& c) {
           c.DictDecoderWrPos = 100;
           c.DictDecoderRdPos = 101;
         },
         kBad + "read position 101 outside 0..100"},
        {"negative read",
         [](Checkpoint& c) {
           c.DictDecoderWrPos = 100;
           c.DictDecoderRdPos = -5;
         },
         kBad + "read position -5 outside 0..100"},
        {"bits", [](Checkpoint& c) { c.Nb = 33; }, kBad + "33 bits buffered, at most 32"},
        {"roffset",
         [](Checkpoint& c) {
           c.Woffset = 5;
           c.Roffset = -1;
         },
         kBad + "negative offset (5, -1)"},
        {"woffset",
         [](Checkpoint& c) {
           c.Woffset = -1;
           c.Roffset = 7;
         },
         kBad + "negative offset (-1, 7)"},
    };
  }
};

// A checkpoint resumed over the wrong input ends in an error, not a crash.
TEST(Inflate, ACheckpointOverTheWrongInputFailsCleanly) {
  Checkpoint c = FlateTraits::GoodCheckpoint();
  Bytes junk = testing_support::MakeData(5000, 99);
  core::io::SpanInput wrong(View(junk));
  auto rr = c.Resume(wrong);
  Bytes out;
  testing_support::DrainReader(*rr, out);
}


}  // namespace
}  // namespace zolder::flate

namespace testing_support {
INSTANTIATE_TYPED_TEST_SUITE_P(Flate, SaverReaderContract, zolder::flate::FlateTraits);
}  // namespace testing_support
