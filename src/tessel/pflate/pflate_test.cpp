#include "tessel/pflate/pflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "core/io/buffer.h"

namespace tessel::pflate {
namespace {

using Bytes = std::vector<std::byte>;

Bytes Mixed(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; i++) {
    // Stretches of text, zeros and noise.
    switch ((i / 50000) % 3) {
      case 0: b[i] = std::byte("the quick archive of entries "[rng() % 29]); break;
      case 1: b[i] = std::byte{0}; break;
      default: b[i] = std::byte(rng()); break;
    }
  }
  return b;
}

// zlib as the oracle: inflates a raw stream; `complete` says whether it
// must end with a final block.
Bytes Inflate(const Bytes& in, bool complete = true) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  Bytes out;
  std::vector<Bytef> buf(1 << 16);
  z.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(in.data()));
  z.avail_in = uInt(in.size());
  int rc;
  do {
    z.next_out = buf.data();
    z.avail_out = uInt(buf.size());
    rc = inflate(&z, Z_SYNC_FLUSH);
    out.insert(out.end(), reinterpret_cast<std::byte*>(buf.data()),
               reinterpret_cast<std::byte*>(buf.data()) + (buf.size() - z.avail_out));
  } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
  EXPECT_EQ(rc, complete ? Z_STREAM_END : Z_OK);
  EXPECT_EQ(z.avail_in, 0u);
  inflateEnd(&z);
  return out;
}

Bytes Compress(const Bytes& data, int level, size_t chunk) {
  core::io::BufferWriter out;
  auto w = Writer::NewWriter(out, level);
  for (size_t i = 0; i < data.size(); i += chunk) {
    w->Write(core::io::ConstByteSpan(data).subspan(i, std::min(chunk, data.size() - i)));
  }
  w->Close();
  w->Close();  // harmless
  return out.Take();
}

TEST(PflateTest, RoundTripsThroughZlib) {
  struct Case {
    const char* name;
    size_t size;
    int level;
    size_t chunk;
  };
  const std::vector<Case> cases = {
      {"empty", 0, 5, 1},
      {"one byte", 1, 5, 1},
      {"exactly one block", 262144, 5, 262144},
      {"blocks and a tail", 262144 * 3 + 5, 5, 10000},
      {"huffman only", 600000, -2, 65536},
      {"stored", 600000, 0, 65536},
      {"default", 600000, -1, 65536},
      {"best speed", 3 << 20, 1, 1 << 20},
      {"best", 1 << 20, 9, 7777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = Mixed(c.size, uint32_t(c.size));
    Bytes z = Compress(data, c.level, c.chunk);
    EXPECT_EQ(Inflate(z), data);
  }
}

TEST(PflateTest, DictionaryCarriesOverBlocks) {
  // A repeated 100 KiB pattern: with the previous block's tail as
  // dictionary the stream is much smaller than independent blocks.
  Bytes unit = Mixed(10000, 3);
  Bytes data;
  while (data.size() < 2 << 20) data.insert(data.end(), unit.begin(), unit.end());
  Bytes z = Compress(data, 5, 1 << 20);
  EXPECT_EQ(Inflate(z), data);
  EXPECT_LT(z.size(), 8u * 20000);
}

TEST(PflateTest, FlushGivesADecodablePrefix) {
  core::io::BufferWriter out;
  auto w = Writer::NewWriter(out, 5);
  Bytes data = Mixed(400000, 4);
  w->Write(core::io::ConstByteSpan(data).first(300000));
  w->Flush();
  EXPECT_EQ(Inflate(Bytes(out.Bytes().begin(), out.Bytes().end()), false), Bytes(data.begin(), data.begin() + 300000));
  w->Flush();  // nothing gathered: an empty sync block
  w->Write(core::io::ConstByteSpan(data).subspan(300000));
  w->Close();
  w->Flush();  // after Close: nothing
  EXPECT_EQ(Inflate(Bytes(out.Bytes().begin(), out.Bytes().end())), data);
}

class FailingWriter final : public core::io::Writer {
 public:
  void Write(core::io::ConstByteSpan data) override {
    if (++calls == 3) throw core::New("disk full");
    bytes += data.size();
  }
  int calls = 0;
  size_t bytes = 0;
};

TEST(PflateTest, OutputErrorIsReportedOnceAndStopsWriting) {
  FailingWriter out;
  auto w = Writer::NewWriter(out, 1);
  Bytes data = Mixed(262144 * 10, 5);
  std::string err;
  try {
    w->Write(data);
    w->Close();
  } catch (const core::Error& e) {
    err = e.Message();
  }
  EXPECT_EQ(err, "disk full");
  EXPECT_EQ(out.calls, 3);
  EXPECT_THROW(w->Close(), core::Error);
  // Reset starts afresh on another output.
  core::io::BufferWriter good;
  w->Reset(good);
  w->Write(core::io::ConstByteSpan(data).first(1000));
  w->Close();
  EXPECT_EQ(Inflate(Bytes(good.Bytes().begin(), good.Bytes().end())), Bytes(data.begin(), data.begin() + 1000));
}

TEST(PflateTest, ArgumentErrors) {
  core::io::BufferWriter out;
  for (int level : {10, -3}) {
    try {
      Writer::NewWriter(out, level);
      ADD_FAILURE();
    } catch (const core::Error& e) {
      EXPECT_EQ(e.Message(), fmt::format("gzip: invalid compression level: {}", level));
    }
  }
  auto w = Writer::NewWriter(out, 9);
  EXPECT_THROW(w->SetConcurrency(16384, 4), core::Error);
  EXPECT_THROW(w->SetConcurrency(16385, 0), core::Error);
  w->SetConcurrency(16385, 1);
  Bytes data = Mixed(100000, 6);
  w->Write(data);
  w->Close();
  EXPECT_EQ(Inflate(Bytes(out.Bytes().begin(), out.Bytes().end())), data);
}

}  // namespace
}  // namespace tessel::pflate
