/*
 * Exercises the overlay in both directions: MakeOverlay encodes a new file in memory, and Play
 * applies the result to a real temporary file and returns its content. Some tests pin exact bytes;
 * others compare the replayed file with the new one over several write sizes, with and without
 * flushes, and across two writers. Damaged overlays must end in an error. Random data comes from
 * fixed seeds, so the inputs repeat from run to run.
 */
#include "quarn/pwr/overlay/overlay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "core/io/buffer.h"
#include "core/io/os_file.h"
#include "keplin/seek_source.h"
#include "testing/error_of_test.h"

namespace quarn::pwr::overlay {
namespace {

// Byte pairs with single spaces between them and none at the end: n bytes take 3n - 1 characters,
// which the substr offsets in GoldenBytes rely on.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// The overlay of `neu` against `old`, written in writes of `chunk` bytes
// (0: one write), flushing after every write when asked.
std::string MakeOverlay(const std::string& old, const std::string& neu, size_t chunk = 0, bool flush = false) {
  core::io::BytesReader r{std::string_view(old)};
  core::io::BufferWriter out;
  auto w = NewOverlayWriter(r, 0, out, 0);
  // One more than the size gives a single write and keeps the step above zero when `neu` is empty.
  if (chunk == 0) chunk = neu.size() + 1;
  for (size_t i = 0; i < neu.size(); i += chunk) {
    w->Write(core::io::AsBytes(std::string_view(neu).substr(i, chunk)));
    if (flush) w->Flush();
  }
  w->Finalize();
  return std::string(out.String());
}

// Plays `overlay` onto a file holding `old`; returns the cut result.
std::string Play(const std::string& old, const std::string& overlay, int64_t old_size = -1) {
  // mkstemp fills in the X's in place, so this must be a writable array; afterwards it holds the
  // name to unlink.
  char path[] = "/tmp/overlay_test_XXXXXX";
  int fd = mkstemp(path);
  core::io::OsFile f(core::io::UniqueFd(fd), path);
  f.Write(core::io::AsBytes(old));
  // Writing left the file at its end, but Patch expects the output at position 0.
  f.Seek(0, core::io::Whence::kStart);
  core::io::BytesReader r{std::string_view(overlay)};
  auto src = keplin::seeksource::NewWithSize(r, static_cast<int64_t>(overlay.size()));
  src->Resume(nullptr);
  try {
    OverlayPatchContext().Patch(*src, f, old_size);
  } catch (...) {
    // BadInput makes Play throw many times; without this each failure would leave a file in /tmp.
    unlink(path);
    throw;
  }
  int64_t end = f.Seek(0, core::io::Whence::kCurrent);
  // Patch does not cut the file, so where the new file is shorter the old tail must go before the
  // content is read back.
  f.Truncate(end);
  f.Seek(0, core::io::Whence::kStart);
  std::string back = core::io::ReadAllString(f);
  unlink(path);
  return back;
}

using testing_support::ErrorOf;

// Four bytes of magic, then the header's empty frame.
const std::string kHead = "00 6f ef 0f 00";
// A frame of 3 bytes: field 1 with the varint f8 0f, 120 + 15 * 128 = 2040, the value of
// HEY_YOU_DID_IT.
const std::string kEnd = "03 08 f8 0f";

TEST(OverlayWriterTest, GoldenBytes) {
  struct Case {
    std::string name, old, neu, want;
  };
  const std::string same(100000, 'x');
  // An empty `want` selects the check by pieces below. The 100000 bytes fit one window and so give
  // one SKIP, whose a0 8d 06 is 32 + 13 * 128 + 6 * 16384 = 100000.
  const std::vector<Case> cases = {
      {"identical 100000 bytes: one SKIP", same, same, kHead + " 04 10 a0 8d 06 " + kEnd},
      {"empty new file", same, "", kHead + " " + kEnd},
      {"8192 equal bytes stay FRESH", std::string(8192, 'a'), std::string(8192, 'a'), ""},
      {"8193 equal bytes are a SKIP", std::string(8193, 'a'), std::string(8193, 'a'),
       kHead + " 03 10 81 40 " + kEnd},
      {"three fresh bytes past an empty old file", "", "abc", kHead + " 07 08 01 1a 03 61 62 63 " + kEnd},
  };
  for (const auto& c : cases) {
    std::string got = Hex(MakeOverlay(c.old, c.neu));
    if (c.want.empty()) {
      // 8192 bytes: magic, header, one FRESH of the whole run, end.
      EXPECT_EQ(got.substr(0, kHead.size()), kHead) << c.name;
      // The frame length 85 40 is 5 + 64 * 128 = 8197: two bytes for the type, three for the
      // data's tag and length, and 8192 of data.
      EXPECT_EQ(got.substr(kHead.size() + 1, 20), "85 40 08 01 1a 80 40") << c.name;
      EXPECT_EQ(got.substr(got.size() - kEnd.size()), kEnd) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(OverlayWriterTest, SkipThenFresh) {
  std::string old(20000, 'o');
  std::string neu = old.substr(0, 10000) + std::string(10000, 'n');
  std::string ov = MakeOverlay(old, neu);
  // SKIP 10000 (03 10 90 4e), then FRESH of 10000 bytes.
  EXPECT_EQ(Hex(ov.substr(5, 4)), "03 10 90 4e");
  // Offset 9 is past the 5 bytes of magic and header and the 4 of the SKIP. The length 95 4e is 21
  // + 78 * 128 = 10005, the data plus 5 bytes of fields.
  EXPECT_EQ(Hex(ov.substr(9, 7)), "95 4e 08 01 1a 90 4e");
  EXPECT_EQ(Play(old, ov), neu);
}

TEST(OverlayWriterTest, RoundTrips) {
  std::mt19937 rng(7);
  auto random = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    return s;
  };
  const std::string base = random(700000);
  std::string edited = base;
  // Changes at most 40 bytes. Each can keep up to 8192 equal bytes on either side FRESH, hence the
  // size bound at the end: 40 * 2 * 8200 = 656000, less than the file's 700000.
  for (int i = 0; i < 40; i++) edited[rng() % edited.size()] ^= 0x5a;
  struct Case {
    std::string name, old, neu;
  };
  const std::vector<Case> cases = {
      {"sparse edits", base, edited},
      {"longer new file", base.substr(0, 300000), edited},
      {"shorter new file", base, edited.substr(0, 123457)},
      {"unrelated", base.substr(0, 200000), random(250000)},
      {"empty old", "", random(1000)},
  };
  for (const auto& c : cases) {
    // One write, writes that fill the buffer piecemeal, writes of exactly one window, and writes
    // larger than a window.
    for (size_t chunk : {size_t{0}, size_t{1000}, size_t{131072}, size_t{200001}}) {
      for (bool flush : {false, true}) {
        std::string ov = MakeOverlay(c.old, c.neu, chunk, flush);
        EXPECT_EQ(Play(c.old, ov, static_cast<int64_t>(c.old.size())), c.neu)
            << c.name << " chunk " << chunk << " flush " << flush;
      }
    }
  }
  // Mostly unchanged files cost little.
  EXPECT_LT(MakeOverlay(base, edited).size(), 40u * 2 * 8200);
}

TEST(OverlayWriterTest, ContinuesAfterFlush) {
  std::mt19937 rng(3);
  std::string old(400000, '\0');
  for (auto& ch : old) ch = static_cast<char>(rng());
  std::string neu = old;
  // The change lies past byte 200000, so the second writer has to find it.
  neu[250000] ^= 1;
  // First writer: 200000 bytes, flushed; a second one continues the file.
  core::io::BytesReader r1{std::string_view(old)};
  core::io::BufferWriter out;
  auto w1 = NewOverlayWriter(r1, 0, out, 0);
  w1->Write(core::io::AsBytes(std::string_view(neu).substr(0, 200000)));
  // The write was larger than a window and met an empty buffer, so all 200000 bytes were already
  // compared, as windows of 131072 and 68928; this flush finds nothing left.
  w1->Flush();
  const int64_t ro = w1->ReadOffset();
  const int64_t oo = w1->OverlayOffset();
  EXPECT_EQ(ro, 200000);
  EXPECT_EQ(oo, static_cast<int64_t>(out.Size()));
  std::string prefix(out.String());
  core::io::BytesReader r2{std::string_view(old)};
  // The writer reads on from where the old file stands and does not seek itself.
  r2.Seek(ro, core::io::Whence::kStart);
  core::io::BufferWriter rest;
  auto w2 = NewOverlayWriter(r2, ro, rest, oo);
  EXPECT_EQ(w2->OverlayOffset(), oo);  // no magic or header again
  w2->Write(core::io::AsBytes(std::string_view(neu).substr(200000)));
  w2->Finalize();
  EXPECT_EQ(w2->OverlayOffset(), oo + static_cast<int64_t>(rest.Size()));
  EXPECT_EQ(Play(old, prefix + std::string(rest.String())), neu);
}

TEST(OverlayPatchTest, BadInput) {
  const std::string old(20000, 'o');
  const std::string good = MakeOverlay(old, old.substr(0, 15000) + "tail");
  std::string wrong_magic = good;
  wrong_magic[1] = 0x5f;
  // A hand-made overlay whose SKIP goes one byte past the old file.
  std::string skip_past = std::string("\x00\x6f\xef\x0f\x00", 5) + "\x04\x10\xa1\x9c\x01" + "\x03\x08\xf8\x0f";
  struct Case {
    std::string name, overlay, want;
  };
  // In skip_past, a1 9c 01 is 33 + 28 * 128 + 16384 = 20001. Cutting 4 bytes off the good overlay
  // removes exactly the end operation's frame.
  const std::vector<Case> cases = {
      {"wrong magic", wrong_magic, "wrong magic (invalid input file)"},
      {"skip past the old end", skip_past, "corrupted patch: overlay skips past the end of the old file (0 + 20001 > 20000)"},
      {"no end operation", good.substr(0, good.size() - 4), "EOF"},
  };
  for (const auto& c : cases) {
    std::string err = ErrorOf([&] { Play(old, c.overlay, static_cast<int64_t>(old.size())); });
    EXPECT_NE(err.find(c.want), std::string::npos) << c.name << ": " << err;
  }
  // Every truncation fails cleanly; none is taken as complete.
  for (size_t n = 0; n < good.size(); n++) {
    EXPECT_NE(ErrorOf([&] { Play(old, good.substr(0, n), 20000); }), "no error") << n;
  }
}

}  // namespace
}  // namespace quarn::pwr::overlay
