#include "quarn/pwr/encoder_writer.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>
#include <random>

#include "quarn/pwr/test_util_test.h"

namespace quarn::pwr {
namespace {

using testing::ErrorOf;

struct Coder {
  std::string name;
  int32_t quality;
  std::function<std::unique_ptr<core::io::WriteCloser>(core::io::Writer&, int32_t)> writer;
  std::function<size_t(std::string_view, int32_t)> one_shot;  // compressed size
};

size_t BrotliOneShot(std::string_view in, int32_t q) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(q, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  return n;
}

size_t ZstdOneShot(std::string_view in, int32_t level) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), level);
  EXPECT_FALSE(ZSTD_isError(n));
  return n;
}

std::unique_ptr<core::io::WriteCloser> Brotli(core::io::Writer& w, int32_t q) {
  return compressors::cbrotli::NewWriter(w, q);
}
std::unique_ptr<core::io::WriteCloser> Zstd(core::io::Writer& w, int32_t q) {
  return compressors::zstd::NewWriter(w, q);
}

std::string NameOf(const ::testing::TestParamInfo<Coder>& info) {
  return info.param.name + "_q" + std::to_string(info.param.quality);
}

// What a patch and a signature carry, message by message: file paths,
// block hashes (incompressible), block ranges and short DATA ops of text
// that repeats with changes, as source code does.
void WriteSmallMessages(wire::WriteContext& wc) {
  static const char* const kWords[] = {"def ", "return ", "self", ".", "(", "):\n", "    ",
                                       "if ", "None", "import ", "value", " = ", "name",
                                       ", ", "for ", " in ", "\n", "raise ", "Error", "[i]"};
  std::mt19937 rng(7);
  std::string text;
  wire::SyncOp data;
  data.Type = wire::SyncOpType::DATA;
  wire::SyncOp range;
  range.Type = wire::SyncOpType::BLOCK_RANGE;
  wire::BlockHash hash;
  hash.StrongHash.resize(16);
  for (int i = 0; i < 12000; i++) {
    switch (i % 3) {
      case 0:
        hash.WeakHash = rng();
        for (auto& b : hash.StrongHash) b = std::byte(rng() & 0xff);
        wc.WriteMessage(hash);
        break;
      case 1:
        range.FileIndex = i % 97;
        range.BlockIndex = i / 3;
        range.BlockSpan = 1 + i % 5;
        wc.WriteMessage(range);
        break;
      default:
        text.clear();
        for (int k = 0, n = 4 + int(rng() % 40); k < n; k++) text += kWords[rng() % std::size(kWords)];
        data.Data.assign(reinterpret_cast<const std::byte*>(text.data()),
                         reinterpret_cast<const std::byte*>(text.data() + text.size()));
        wc.WriteMessage(data);
    }
  }
}

class EncoderSizeTest : public ::testing::TestWithParam<Coder> {};

// Frame-sized writes compress as well as the same bytes given to the
// library at once.
TEST_P(EncoderSizeTest, SmallMessagesCompressLikeOneShot) {
  core::io::BufferWriter plain;
  {
    wire::WriteContext pc(plain);
    WriteSmallMessages(pc);
  }
  core::io::BufferWriter out;
  {
    wire::WriteContext wc(GetParam().writer(out, GetParam().quality), nullptr);
    WriteSmallMessages(wc);
    wc.Close();
  }
  const size_t one_shot = GetParam().one_shot(plain.String(), GetParam().quality);
  EXPECT_LE(double(out.Size()), 1.05 * double(one_shot))
      << GetParam().name << " q" << GetParam().quality << ": " << out.Size() << " vs " << one_shot
      << " (uncompressed " << plain.Size() << ")";
}

INSTANTIATE_TEST_SUITE_P(Coders, EncoderSizeTest,
                         ::testing::Values(Coder{"brotli", 1, Brotli, BrotliOneShot},
                                           Coder{"brotli", 9, Brotli, BrotliOneShot},
                                           Coder{"zstd", 3, Zstd, ZstdOneShot},
                                           Coder{"zstd", 19, Zstd, ZstdOneShot}),
                         NameOf);

// Faults, at the fast qualities: both coders write out as they go there.
class EncoderWriterTest : public ::testing::TestWithParam<Coder> {};

// A destination that fails every write, and remembers being closed.
class FailingDestination final : public core::io::WriteCloser {
 public:
  explicit FailingDestination(size_t accept) : accept_(accept) {}
  void Write(core::io::ConstByteSpan data) override {
    if (data.size() > accept_) throw core::New("disk full");
    accept_ -= data.size();
  }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  size_t accept_;
};

std::vector<std::byte> Noise(size_t n) {
  std::mt19937 rng(3);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = std::byte(rng() & 0xff);
  return v;
}

// The failure of the last, pending piece is reported by Close, by every
// later Close and Write, and never turns into success.
TEST_P(EncoderWriterTest, FailureWhilePendingComesFromClose) {
  FailingDestination dst(0);
  auto w = GetParam().writer(dst, GetParam().quality);
  w->Write(Noise(1000));  // gathered: the destination sees nothing yet
  EXPECT_EQ(ErrorOf([&] { w->Close(); }), "disk full");
  EXPECT_EQ(ErrorOf([&] { w->Close(); }), "disk full");
  EXPECT_EQ(ErrorOf([&] { w->Write(Noise(10)); }), "disk full");
  // brotli closes its destination, also after a failure; zstd leaves it open.
  EXPECT_EQ(dst.closed, GetParam().name == "brotli");
}

// A failure on a full buffer stops the writes and stays the answer of Close.
TEST_P(EncoderWriterTest, FailureOfAnEarlierPieceStays) {
  FailingDestination dst(100);
  auto w = GetParam().writer(dst, GetParam().quality);
  std::vector<std::byte> noise = Noise(4096);
  std::string err;
  for (int i = 0; i < 1000 && err.empty(); i++) {
    try {
      w->Write(noise);
    } catch (const core::Error& e) {
      err = e.what();
    }
  }
  EXPECT_EQ(err, "disk full");
  EXPECT_EQ(ErrorOf([&] { w->Close(); }), "disk full");
}

TEST_P(EncoderWriterTest, WriteAfterCloseFails) {
  core::io::BufferWriter out;
  auto w = GetParam().writer(out, GetParam().quality);
  w->Close();
  EXPECT_EQ(ErrorOf([&] { w->Close(); }), "no error");
  EXPECT_EQ(ErrorOf([&] { w->Write(Noise(1)); }), GetParam().name + ": write after close");
}

// A writer dropped before Close (its producer failed half-way) releases
// the encoder and leaves a stream that no decoder takes as complete.
TEST_P(EncoderWriterTest, AbandonedStreamStaysUnfinished) {
  testing::RegisterCoders();
  core::io::BufferWriter out;
  {
    auto raw = wire::NewWriteContext(out);
    raw->WriteMagic(wire::kPatchMagic);
    wire::PatchHeader header;
    header.Compression = CompressionSettings{};
    header.Compression->Algorithm =
        GetParam().name == "brotli" ? CompressionAlgorithm::BROTLI : CompressionAlgorithm::ZSTD;
    header.Compression->Quality = GetParam().quality;
    raw->WriteMessage(header);
    auto wc = CompressWire(raw, &*header.Compression);
    // More than one buffer: part of the stream reaches the destination.
    while (out.Size() < 1000) WriteSmallMessages(*wc);
  }
  testing::MemSource mem{std::string(out.String())};
  wire::ReadContext raw(*mem.source);
  raw.Resume(nullptr);
  raw.ExpectMagic(wire::kPatchMagic);
  wire::PatchHeader header;
  raw.ReadMessage(header);
  std::string err = ErrorOf([&] {
    auto rc = DecompressWire(raw, &*header.Compression);
    wire::BlockHash msg;
    for (;;) rc->ReadMessage(msg);
  });
  EXPECT_NE(err, "EOF");
  EXPECT_NE(err, "no error");
}

INSTANTIATE_TEST_SUITE_P(Coders, EncoderWriterTest,
                         ::testing::Values(Coder{"brotli", 1, Brotli, BrotliOneShot},
                                           Coder{"zstd", 1, Zstd, ZstdOneShot}),
                         NameOf);

}  // namespace
}  // namespace quarn::pwr
