/*
 * Tests the decoder against streams made by the brotli command line tool, which must be installed
 * where the tests run. The tests cover every quality and window size, different input shapes,
 * reuse through Reset, resuming from each reported save point, closing, and damaged or shortened
 * streams. BrotliTraits then plugs the reader into the shared SaverReaderContract suite, together
 * with one valid checkpoint and a list of ways to break it.
 */
#include "vartl/brotli/brotli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/io/buffer.h"
#include "core/io/pipe.h"
#include "core/record/json.h"
#include "testing/decoder_testutil_test.h"
#include "testing/saver_reader_suite_test.h"

namespace vartl::brotli {
namespace {

using Bytes = std::vector<std::byte>;
using core::io::ReadStatus;
using testing_support::DecodeAll;
using testing_support::ErrorText;
using testing_support::PieceInput;

Bytes MakeData(size_t size, uint32_t seed) { return testing_support::MakeData(size, seed); }

// The brotli tool's output for `data`.
Bytes Brotli(const Bytes& data, int quality, int window) {
  // The window argument is the base-2 logarithm of the size, the same number that StreamHeader
  // reads back as wbits.
  return testing_support::RunTool(
      "brotli -c -q " + std::to_string(quality) + " -w " + std::to_string(window), data);
}

TEST(Brotli, DecodesTheToolAtEveryQualityAndWindow) {
  RegisterTypes();
  Bytes data = MakeData(70000, 1);
  struct Case {
    int q, w;
  };
  std::vector<Case> cases;
  // The step of 7 modulo 15 gives each quality a different window: q 0 gets 10, q 1 gets 17, q 3
  // gets 16. The next loop covers all fifteen windows, and the last two cases pair quality 11 with
  // both extremes.
  for (int q = 0; q <= 11; q++) cases.push_back({q, 10 + (q * 7) % 15});
  for (int w = 10; w <= 24; w++) cases.push_back({w % 2 ? 9 : 4, w});
  cases.push_back({11, 24});
  cases.push_back({11, 10});
  for (const Case& c : cases) {
    Bytes z = Brotli(data, c.q, c.w);
    PieceInput in(z, 1000);
    auto r = NewSaverReader(in);
    Bytes got = DecodeAll(*r, 7000);
    EXPECT_TRUE(got == data) << "q " << c.q << " w " << c.w;
    // At the end the reader must have taken the last byte and counted it.
    EXPECT_EQ(r->InputOffset(), int64_t(z.size())) << "q " << c.q << " w " << c.w;
    // One view of the whole stream: the fast command loop runs up to the
    // stream's last bytes.
    core::io::SpanInput whole(z);
    auto r2 = NewSaverReader(whole);
    EXPECT_TRUE(DecodeAll(*r2) == data) << "q " << c.q << " w " << c.w;
  }
}

TEST(Brotli, InputShapesAndReset) {
  Bytes data = MakeData(90000, 2), other = MakeData(3000, 3);
  Bytes z = Brotli(data, 6, 18), zo = Brotli(other, 11, 22);
  core::io::BytesReader plain(z);  // no lent buffer: a BufferedReader goes in front
  auto r = NewReader(plain);
  EXPECT_EQ(DecodeAll(*r), data);
  core::io::SpanInput in(zo);
  // Moves the same reader from an input that needed a BufferedReader to one used directly, and
  // from window 18 to 22. Reading one byte at a time then checks that nothing of the first stream
  // shows through.
  r->Reset(in);
  EXPECT_EQ(DecodeAll(*r, 1), other);
  Bytes empty_z = Brotli({}, 5, 22);
  core::io::SpanInput e(empty_z);
  r->Reset(e);
  EXPECT_TRUE(DecodeAll(*r).empty());
}

// Saves at every meta-block boundary, writes the checkpoint to JSON and
// back, and resumes a fresh decoder from it: the output matches one pass.
TEST(Brotli, ResumeFromEverySafePoint) {
  RegisterTypes();
  struct Case {
    int q, w;
    size_t size;
  };
  for (Case c : {Case{5, 16, 1500000}, Case{9, 22, 800000}, Case{1, 20, 500000}, Case{0, 10, 120000}}) {
    Bytes want = MakeData(c.size, 4);
    if (c.q == 1) {
      // Noise: the encoder stores such meta-blocks uncompressed.
      uint32_t x = 7;
      // A fixed linear congruential sequence, so each run sees the same noise. The top byte is
      // used because the low bits of such a generator repeat after short periods.
      for (size_t i = 0; i < 200000; i++) {
        x = x * 1103515245u + 12345u;
        want[i] = std::byte(x >> 24);
      }
    }
    Bytes z = Brotli(want, c.q, c.w);
    PieceInput in(z, 3000);
    auto r = NewSaverReader(in);
    std::vector<std::string> saved;
    int after_raw = 0;
    Bytes out;
    std::vector<std::byte> buf(50000);
    r->WantSave();
    for (;;) {
      core::io::ReadResult res = r->Read(buf);
      out.insert(out.end(), buf.begin(), buf.begin() + ptrdiff_t(res.n));
      if (res.status == ReadStatus::kEnd) break;
      if (res.status == ReadStatus::kReadyToSave) {
        // Asking again must not move past the boundary; only Save lets the reader go on.
        EXPECT_EQ(r->Read(buf).status, ReadStatus::kReadyToSave);  // until Save
        std::shared_ptr<Checkpoint> cp = r->Save();
        EXPECT_EQ(cp->OutputOffset, int64_t(out.size()));
        // Holds only because the reader gives unread whole bytes back to the input before it
        // returns.
        EXPECT_EQ(cp->InputOffset, int64_t(in.Offset()));
        // After an uncompressed meta-block the bit reader is byte-aligned
        // and its last bytes wait in the window, not yet delivered.
        if (cp->DictRdPos < cp->DictWrPos) {
          after_raw++;
          EXPECT_EQ(cp->BitReaderNumBits, 0u);
        }
        saved.push_back(core::record::ToJSON(*cp));
        // Save clears the request, so it is made again for the next boundary.
        r->WantSave();
      }
    }
    ASSERT_TRUE(out == want) << c.q;
    // The higher qualities put this input in one meta-block: no safe point.
    if (c.q < 9) {
      ASSERT_GE(saved.size(), 2u) << c.q;
    }
    // Makes sure the noise really led to raw meta-blocks, so that the check of undelivered window
    // bytes above was not skipped.
    if (c.q == 1) {
      EXPECT_GT(after_raw, 0);
    }
    for (size_t i = 0; i < saved.size(); i++) {
      auto cp = core::record::FromJSON<Checkpoint>(saved[i]);
      // The new input starts at InputOffset. Bits left over from the byte before it come from the
      // checkpoint, not from the input.
      PieceInput rest(z, 777, size_t(cp.InputOffset));
      // Read before the move, because the rvalue Resume gives the checkpoint's contents away.
      int64_t from = cp.OutputOffset;
      auto again = std::move(cp).Resume(rest);
      Bytes tail = DecodeAll(*again, 40000);
      ASSERT_EQ(size_t(from) + tail.size(), want.size()) << c.q << " " << i;
      ASSERT_TRUE(std::equal(tail.begin(), tail.end(), want.begin() + from)) << c.q << " " << i;
    }
  }
}

TEST(Brotli, SaveAndCloseEdges) {
  Bytes data = MakeData(400000, 5);
  Bytes z = Brotli(data, 4, 16);
  core::io::SpanInput in(z);
  auto r = NewSaverReader(in);
  // No step has run yet, so there is no boundary to save at.
  EXPECT_EQ(ErrorText([&] { r->Save(); }), "asked to save, but not on boundary");
  std::vector<std::byte> buf(100);
  EXPECT_EQ(r->Read(buf).n, 100u);
  r->Close();  // in the middle: nothing happens
  // An empty buffer returns at once with no bytes and does not disturb the stream.
  EXPECT_EQ(r->Read(core::io::ByteSpan()).n, 0u);
  EXPECT_EQ(r->Read(buf).n, 100u);
  Bytes rest = DecodeAll(*r);
  // The two reads of 100 bytes before this account for the missing 200.
  EXPECT_EQ(rest.size() + 200, data.size());
  r->Close();
  EXPECT_TRUE(core::Is(core::FromException([&] {
    try {
      r->Read(buf);
    } catch (...) {
      return std::current_exception();
    }
    // Reached only if Read did not throw; the empty pointer then cannot match ErrClosedPipe.
    return std::exception_ptr();
  }()), core::io::ErrClosedPipe()));
}

TEST(Brotli, ErrorsOfSmallStreams) {
  Bytes data = MakeData(3000, 6);
  Bytes z = Brotli(data, 11, 18);
  struct Case {
    std::string name;
    Bytes input;
    std::string want;
  };
  auto b = [](std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(std::byte(x));
    return out;
  };
  Bytes padded = Brotli({}, 5, 16);  // one byte: the empty last meta-block
  padded.back() |= std::byte(0x80);  // a padding bit after it
  // Bits are read lowest first. 0x06 is 0, 1, 1 and five zeros: window 16, last meta-block, empty,
  // clean padding. 0x11 starts with 1, then 000, then the value 1 in three bits, which
  // StreamHeader refuses as reserved.
  std::vector<Case> cases = {
      {"empty input", {}, "unexpected EOF"},
      {"empty last meta-block", b({0x06}), ""},
      {"reserved window bits", b({0x11, 0x03}), "brotli: corrupted input"},
      {"non-zero padding", padded, "brotli: corrupted input"},
      {"whole stream", z, ""},
  };
  for (const Case& c : cases) {
    core::io::SpanInput in(c.input);
    auto r = NewSaverReader(in);
    std::string err = ErrorText([&] { DecodeAll(*r); });
    EXPECT_EQ(err, c.want) << c.name;
    // A second attempt on the same reader must report the same error, which the decoder keeps in
    // err_.
    if (!c.want.empty()) {
      EXPECT_EQ(ErrorText([&] { DecodeAll(*r); }), c.want) << c.name << " (sticky)";
    }
  }
}

TEST(Brotli, EveryTruncationFails) {
  Bytes data = MakeData(4000, 7);
  for (int q : {2, 11}) {
    Bytes z = Brotli(data, q, 16);
    // Cuts at every length, from no bytes at all to one byte short; none may pass as a complete
    // stream.
    for (size_t size = 0; size < z.size(); size++) {
      Bytes cut(z.begin(), z.begin() + ptrdiff_t(size));
      core::io::SpanInput in(cut);
      auto r = NewSaverReader(in);
      std::string err = ErrorText([&] { DecodeAll(*r); });
      EXPECT_TRUE(err == "unexpected EOF" || err == "brotli: corrupted input") << q << " " << size << ": " << err;
    }
  }
}

struct BrotliTraits {
  using Reader = SaverReader;
  using Checkpoint = brotli::Checkpoint;
  // A brotli stream carries no checksum, so changed bytes can decode to wrong output without an
  // error.
  static constexpr bool kChecksummed = false;
  static Bytes Encode(const Bytes& data) { return Brotli(data, 5, 16); }
  static std::unique_ptr<Reader> New(core::io::BufferedInput& in) { return NewSaverReader(in); }
  static std::unique_ptr<Reader> Resume(Checkpoint c, core::io::BufferedInput& in) { return std::move(c).Resume(in); }
  static int64_t ReadOffset(const Checkpoint& c) { return c.InputOffset; }
  static int64_t WriteOffset(const Checkpoint& c) { return c.OutputOffset; }
  static bool IsDocumented(const core::Error& e) {
    return core::Is(e, ErrCorrupted()) || core::Is(e, ErrInvalid()) || core::Is(e, core::ErrUnexpectedEOF());
  }
  static bool IsTruncation(const core::Error& e) { return core::Is(e, core::ErrUnexpectedEOF()) || core::Is(e, ErrCorrupted()); }
  static void Register() { RegisterTypes(); }
  // Must pass every check in CheckpointFault, so that each entry of Damages fails for its own
  // reason. The buffer of 4096 bytes is shorter than the window of 65520, as in a stream that has
  // not filled it yet.
  static Checkpoint GoodCheckpoint() {
    Checkpoint good;
    good.InputOffset = 10;
    good.OutputOffset = 5000;
    good.Dists = {4, 11, 15, 16};
    good.DictSize = (1 << 16) - 16;
    good.DictHist.assign(4096, 0);
    good.DictWrPos = 100;
    good.DictRdPos = 50;
    return good;
  }
  // The expected text names the first check that fails, so it depends on the order in
  // CheckpointFault. In "stray bits", 0x10 with 4 valid bits leaves 1 after the shift; in "long
  // window", 70000 exceeds 65520.
  static std::vector<testing_support::CheckpointDamage<Checkpoint>> Damages() {
    const std::string kBad = "brotli: invalid checkpoint: ";
    return {
        {"negative input", [](Checkpoint& c) { c.InputOffset = -1; }, kBad + "negative InputOffset"},
        {"negative output", [](Checkpoint& c) { c.OutputOffset = -1; }, kBad + "negative OutputOffset"},
        {"too many bits", [](Checkpoint& c) { c.BitReaderNumBits = 65; }, kBad + "BitReaderNumBits above 64"},
        {"stray bits", [](Checkpoint& c) { c.BitReaderBufBits = 0x10; c.BitReaderNumBits = 4; },
         kBad + "BitReaderBufBits has bits above BitReaderNumBits"},
        {"window size", [](Checkpoint& c) { c.DictSize = 4096; }, kBad + "DictSize is no window size"},
        {"five dists", [](Checkpoint& c) { c.Dists.push_back(1); }, kBad + "more than 4 Dists"},
        {"zero dist", [](Checkpoint& c) { c.Dists[2] = 0; }, kBad + "distance out of range"},
        {"huge dist", [](Checkpoint& c) { c.Dists[0] = int64_t(1) << 40; }, kBad + "distance out of range"},
        {"empty window", [](Checkpoint& c) { c.DictHist.clear(); }, kBad + "DictHist length out of range"},
        {"long window", [](Checkpoint& c) { c.DictHist.assign(70000, 0); }, kBad + "DictHist length out of range"},
        {"full but short", [](Checkpoint& c) { c.DictFull = true; }, kBad + "DictFull with a short DictHist"},
        {"write past end", [](Checkpoint& c) { c.DictWrPos = 4097; }, kBad + "window positions out of range"},
        {"read after write", [](Checkpoint& c) { c.DictRdPos = 101; }, kBad + "window positions out of range"},
    };
  }
};

}  // namespace
}  // namespace vartl::brotli

namespace testing_support {
INSTANTIATE_TYPED_TEST_SUITE_P(Brotli, SaverReaderContract, vartl::brotli::BrotliTraits);
}  // namespace testing_support
