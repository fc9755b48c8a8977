/*
 * Checks that messages written through a compressed context come back intact, and that the
 * registries, the context switches and the zstd source fail as they should. The parameterised
 * tests share one path: WritePatch builds a patch in memory for a coder and quality, and Reader
 * opens it again using only the settings found in its header. OpAt regenerates any message from
 * its index, so expected data is never stored. The remaining tests cover error texts and the zstd
 * source without a patch around it.
 */
#include "quarn/pwr/compression.h"

#include <gtest/gtest.h>

#include <random>

#include "core/record/binary.h"

#include "quarn/pwr/test_util_test.h"
#include "quarn/zstdsource/zstdsource.h"

namespace quarn::pwr {
namespace {

using testing::ErrorOf;
using testing::MemSource;

// Enough data for several saves: op sizes run from 2000 to 5000 bytes, about 1.4 MB over 400 ops.
constexpr int kOps = 400;

CompressionSettings S(CompressionAlgorithm a, int32_t q) {
  CompressionSettings s;
  s.Algorithm = a;
  s.Quality = q;
  return s;
}

// One SyncOp per step: DATA ops of mixed text and noise, so that brotli
// makes several meta-blocks.
wire::SyncOp OpAt(int i) {
  wire::SyncOp op;
  op.Type = wire::SyncOpType::DATA;
  op.FileIndex = i;
  // Seeding with the index makes the op a pure function of i, so writer and checker get equal
  // bytes.
  std::mt19937 rng(static_cast<uint32_t>(i));
  // For i = 10 this is 2000 + 3 * 500 = 3500 bytes.
  op.Data.resize(static_cast<size_t>(2000 + (i % 7) * 500));
  for (size_t k = 0; k < op.Data.size(); k++) {
    // Every third byte is noise, starting at k = 0; the others follow the alphabet, so k = 1 gives
    // 'b' and k = 28 gives 'c'.
    op.Data[k] = std::byte(k % 3 == 0 ? rng() & 0xff : 'a' + (k % 26));
  }
  return op;
}

// Returns the whole patch. `raw_frames`, when given, receives the same ops framed without
// compression, and without the magic or header, for comparison with a decoder's output.
std::string WritePatch(const CompressionSettings& settings, std::string* raw_frames = nullptr) {
  core::io::BufferWriter out;
  auto raw = wire::NewWriteContext(out);
  raw->WriteMagic(wire::kPatchMagic);
  wire::PatchHeader header;
  header.Compression = settings;
  raw->WriteMessage(header);
  size_t header_end = out.Size();
  // The magic and header go out raw first, because a reader needs the header to learn which
  // decompressor to use.
  auto wc = CompressWire(raw, &settings);
  for (int i = 0; i < kOps; i++) wc->WriteMessage(OpAt(i));
  // Has to come before out.String() is taken, or the end of the compressed stream would be
  // missing.
  wc->Close();
  if (raw_frames != nullptr) {
    core::io::BufferWriter plain;
    wire::WriteContext pc(plain);
    for (int i = 0; i < kOps; i++) pc.WriteMessage(OpAt(i));
    *raw_frames = std::string(plain.String());
  }
  (void)header_end;
  return std::string(out.String());
}

// Opens a patch up to the first op. Member order matters: rc shares the source held by mem, so it
// is declared last and destroyed first. The constructor throws on a bad header or on settings
// DecompressWire refuses.
struct Reader {
  explicit Reader(std::string bytes) : mem(std::move(bytes)), raw(*mem.source) {
    raw.Resume(nullptr);
    raw.ExpectMagic(wire::kPatchMagic);
    raw.ReadMessage(header);
    rc = DecompressWire(raw, header.Compression ? &*header.Compression : nullptr);
  }
  MemSource mem;
  wire::ReadContext raw;
  wire::PatchHeader header;
  std::unique_ptr<wire::ReadContext> rc;
};

class CompressionTest : public ::testing::TestWithParam<CompressionSettings> {
 protected:
  void SetUp() override { testing::RegisterCoders(); }
};

TEST_P(CompressionTest, RoundTrip) {
  std::string bytes = WritePatch(GetParam());
  Reader r(bytes);
  EXPECT_EQ(*r.header.Compression, GetParam());
  wire::SyncOp op;
  for (int i = 0; i < kOps; i++) {
    r.rc->ReadMessage(op);
    ASSERT_EQ(op.Data, OpAt(i).Data) << i;
  }
  // After the last op the stream must end cleanly. The lambda turns the exception into a value,
  // and RootCause strips its wrapping so that a real end of file is told from a decoding failure.
  EXPECT_TRUE(core::Is(core::RootCause([&] {
    try {
      r.rc->ReadMessage(op);
    } catch (const core::Error& e) {
      return e;
    }
    return core::New("no error");
  }()), core::ErrEOF()));
}

// The compressed part is a plain stream of the coder's format: the real
// tool decodes it to our uncompressed frames.
TEST_P(CompressionTest, RealToolDecodesCompressedPart) {
  const char* tool = GetParam().Algorithm == CompressionAlgorithm::BROTLI ? "brotli -dc"
                     : GetParam().Algorithm == CompressionAlgorithm::ZSTD ? "zstd -dc"
                                                                          : "cat";
  // Only the word before the first space is looked up: "brotli -dc" is checked as "brotli".
  if (std::system(fmt::format("command -v {} >/dev/null", std::string(tool).substr(0, std::string(tool).find(' '))).c_str()) != 0) {
    GTEST_SKIP() << tool << " missing";
  }
  std::string plain;
  std::string bytes = WritePatch(GetParam(), &plain);
  // magic (4) + PatchHeader frame
  size_t header_len = 4 + 1 + static_cast<unsigned char>(bytes[4]);
  int status = 0;
  std::string out = testing::RunWithInput(tool, std::string_view(bytes).substr(header_len), &status);
  EXPECT_EQ(status, 0);
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of binary.
  EXPECT_TRUE(out == plain) << out.size() << " vs " << plain.size();
}

// Checkpoints taken while reading resume a new reader at the next message.
TEST_P(CompressionTest, ResumeFromCheckpoints) {
  std::string bytes = WritePatch(GetParam());
  Reader r(bytes);
  struct Saved {
    int next;
    std::shared_ptr<wire::MessageReaderCheckpoint> cp;
  };
  std::vector<Saved> saved;
  wire::SyncOp op;
  for (int i = 0; i < kOps; i++) {
    r.rc->WantSave();
    // The checkpoint is taken before op i is read, so a reader resumed from it must deliver op i
    // next. A save is only a request, and many rounds may yield none.
    if (auto cp = r.rc->PopCheckpoint()) saved.push_back({i, cp});
    r.rc->ReadMessage(op);
  }
  if (GetParam().Algorithm == CompressionAlgorithm::ZSTD) {
    EXPECT_TRUE(saved.empty()) << "zstd has no safe points";
    return;
  }
  // Two or more saves make the first and last distinct, so the loop below tests two different
  // positions.
  if (GetParam().Algorithm == CompressionAlgorithm::BROTLI && GetParam().Quality == 1) {
    ASSERT_GE(saved.size(), 2u);  // brotli saves at meta-block ends only
  }
  // front() and back() need at least one element.
  if (saved.empty()) return;
  // The patcher stores checkpoints on disk: the last one goes through the
  // binary record form first.
  {
    auto stored = core::record::EncodeBinary(*saved.back().cp);
    auto loaded = std::make_shared<wire::MessageReaderCheckpoint>();
    core::record::DecodeBinary(stored, loaded.get());
    EXPECT_EQ(loaded->Offset, saved.back().cp->Offset);
    saved.back().cp = loaded;
  }
  for (const auto& s : {saved.front(), saved.back()}) {
    Reader again(bytes);
    // DecompressWire has already resumed this context at 0; resuming again with a checkpoint moves
    // it forward.
    again.rc->Resume(s.cp);
    for (int i = s.next; i < kOps; i++) {
      again.rc->ReadMessage(op);
      ASSERT_EQ(op.FileIndex, i);
      ASSERT_EQ(op.Data, OpAt(i).Data);
    }
  }
}

TEST_P(CompressionTest, CorruptCompressedPartFails) {
  std::string bytes = WritePatch(GetParam());
  // Byte 4 is the header frame's length, taken as a single byte: a value of 6 gives 4 + 1 + 6 =
  // 11.
  size_t header_len = 4 + 1 + static_cast<unsigned char>(bytes[4]);
  // Cut in the middle, and flip bytes near the start of the compressed part.
  std::string cut = bytes.substr(0, header_len + (bytes.size() - header_len) / 2);
  std::string flipped = bytes;
  // XOR with a nonzero value changes each byte it touches, here up to 37 of them.
  for (size_t k = header_len + 3; k < header_len + 40 && k < flipped.size(); k++) flipped[k] ^= 0x5a;
  for (const std::string& bad : {cut, flipped}) {
    std::string err = ErrorOf([&] {
      // Built inside the lambda so that a failure while opening counts as well as one while
      // reading.
      Reader r(bad);
      wire::SyncOp op;
      for (int i = 0; i < kOps; i++) {
        r.rc->ReadMessage(op);
        // Damaged input may still decode, above all with NONE, so wrong contents have to count as
        // a failure too.
        if (op.Data != OpAt(i).Data) throw core::New("wrong data");
      }
    });
    EXPECT_NE(err, "no error");
  }
}

// The quality is part of the test name because BROTLI and ZSTD each appear twice and names must be
// unique.
INSTANTIATE_TEST_SUITE_P(
    Coders, CompressionTest,
    ::testing::Values(S(CompressionAlgorithm::NONE, 0),
                      S(CompressionAlgorithm::BROTLI, 1),
                      S(CompressionAlgorithm::BROTLI, 6),
                      S(CompressionAlgorithm::ZSTD, 1),
                      S(CompressionAlgorithm::ZSTD, 12)),
    [](const auto& info) { return wire::ToString(info.param.Algorithm) + "_q" + std::to_string(info.param.Quality); });

TEST(CompressWireTest, NoneGivesTheSameContext) {
  core::io::BufferWriter out;
  auto ctx = wire::NewWriteContext(out);
  CompressionSettings none;
  EXPECT_EQ(CompressWire(ctx, &none), ctx);
}

TEST(CompressWireTest, Errors) {
  testing::RegisterCoders();
  core::io::BufferWriter out;
  auto ctx = wire::NewWriteContext(out);
  CompressionSettings gzip = S(CompressionAlgorithm::GZIP, 1);
  EXPECT_EQ(ErrorOf([&] { CompressWire(ctx, nullptr); }), "no compression specified");
  EXPECT_EQ(ErrorOf([&] { CompressWire(ctx, &gzip); }), "no compressor registered for GZIP");

  // The explicit length keeps the leading zero byte, at which a plain C string would end.
  MemSource mem(std::string("\x00\x5f\xef\x0f", 4));
  wire::ReadContext rc(*mem.source);
  rc.Resume(nullptr);
  EXPECT_EQ(ErrorOf([&] { DecompressWire(rc, nullptr); }), "no compression specified");
  EXPECT_EQ(ErrorOf([&] { DecompressWire(rc, &gzip); }), "no decompressor registered for GZIP");
  // A value with no name is printed as its number.
  CompressionSettings seven = S(static_cast<CompressionAlgorithm>(7), 1);
  EXPECT_EQ(ErrorOf([&] { DecompressWire(rc, &seven); }), "no decompressor registered for 7");

  // A source that cannot seek is refused before anything is read.
  auto plain = quarn::zstdsource::New(*mem.source);
  wire::ReadContext over_plain(*plain);
  CompressionSettings none;
  EXPECT_EQ(ErrorOf([&] { DecompressWire(over_plain, &none); }),
            "can only DecompressWire when source is a keplin.SeekSource");
}

TEST(ZstdSourceTest, ResumeRestartsAndRefusesCheckpoints) {
  core::io::BufferWriter out;
  {
    auto w = compressors::zstd::NewWriter(out, 3);
    w->Write(core::io::AsBytes(std::string_view("hello, hello, hello")));
    w->Close();
  }
  MemSource mem{std::string(out.String())};
  auto zs = zstdsource::New(*mem.source);
  EXPECT_EQ(zs->Features().Name, "zsrd");
  EXPECT_EQ(zs->Features().ResumeSupport, keplin::ResumeSupportNone);
  char buf[5];
  EXPECT_NE(ErrorOf([&] { zs->Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(buf), 5)); })
                .find("tried to read from source before Resume() was called"),
            std::string::npos);
  // The second round shows that Resume(nullptr) rewinds: without it the read would continue after
  // the first five bytes.
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(zs->Resume(nullptr), 0);
    ASSERT_EQ(zs->Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(buf), 5)), 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
  }
  zs->WantSave();  // ignored
  EXPECT_EQ(ErrorOf([&] { zs->Resume(std::make_shared<keplin::SourceCheckpoint>()); }),
            "zstdsource: checkpoints not supported");

  // Cut inside the frame: an error, not a silent end.
  MemSource cut{std::string(out.String()).substr(0, out.Size() - 3)};
  auto zc = zstdsource::New(*cut.source);
  zc->Resume(nullptr);
  std::string err = ErrorOf([&] {
    std::byte b[64];
    // A read of 0 means the end, so a cut that went unnoticed would leave the loop without an
    // exception.
    while (zc->Read(b) != 0) {
    }
  });
  EXPECT_NE(err, "no error");
}

}  // namespace
}  // namespace quarn::pwr
