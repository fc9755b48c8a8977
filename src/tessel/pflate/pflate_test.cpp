/*
 * Checks the pflate writer against zlib itself: streams are inflated by zlib and compared with
 * their input, and one test also compares them byte for byte with a single-threaded rebuild of the
 * block scheme. Input comes from a seeded generator, so a failure repeats with the same bytes.
 * Sequential needs the exact block boundaries, which its test works out alongside the writes. The
 * other tests cover flushed prefixes, an output failure followed by Reset, and argument limits.
 */
#include "tessel/pflate/pflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>

#include "core/io/buffer.h"

namespace tessel::pflate {
namespace {

using Bytes = std::vector<std::byte>;

// The kind changes every 50,000 bytes, so a default block of 262,144 bytes holds text, zeros and
// noise, while an input of 50,000 bytes or less is text throughout.
Bytes Mixed(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; i++) {
    // Stretches of text, zeros and noise.
    switch ((i / 50000) % 3) {
      // 29 is the literal's length without its terminating NUL, so the index stays on its
      // characters.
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
  // Window bits of -15 select raw deflate (no zlib header or checksum) with a 32 KiB window.
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  Bytes out;
  std::vector<Bytef> buf(1 << 16);
  z.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(in.data()));
  z.avail_in = uInt(in.size());
  int rc;
  // A full output buffer may hide more output, so the loop goes on while avail_out is 0 even after
  // the input is used up.
  do {
    z.next_out = buf.data();
    z.avail_out = uInt(buf.size());
    rc = inflate(&z, Z_SYNC_FLUSH);
    out.insert(out.end(), reinterpret_cast<std::byte*>(buf.data()),
               reinterpret_cast<std::byte*>(buf.data()) + (buf.size() - z.avail_out));
  } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
  // Z_STREAM_END comes once a final block is decoded; a flushed prefix has none and ends with
  // Z_OK.
  EXPECT_EQ(rc, complete ? Z_STREAM_END : Z_OK);
  EXPECT_EQ(z.avail_in, 0u);
  inflateEnd(&z);
  return out;
}

Bytes Compress(const Bytes& data, int level, size_t chunk) {
  core::io::BufferWriter out;
  auto w = Writer::NewWriter(out, level);
  // Empty data makes no Write at all, so its stream comes from Close alone.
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
  // Chunks of 10,000 bytes straddle block boundaries, while a 1 MiB chunk hands four blocks over
  // in a single Write.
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
  // The 10,000-byte unit is shorter than the 16,384-byte dictionary, so a new block finds a whole
  // copy to refer to. 210 copies make 2,100,000 bytes: eight full blocks and a tail of 2,848.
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
  // One full block plus 37,856 gathered bytes, which Flush has to send out as a short block.
  w->Write(core::io::ConstByteSpan(data).first(300000));
  w->Flush();
  EXPECT_EQ(Inflate(Bytes(out.Bytes().begin(), out.Bytes().end()), false), Bytes(data.begin(), data.begin() + 300000));
  w->Flush();  // nothing gathered: an empty sync block
  w->Write(core::io::ConstByteSpan(data).subspan(300000));
  w->Close();
  w->Flush();  // after Close: nothing
  EXPECT_EQ(Inflate(Bytes(out.Bytes().begin(), out.Bytes().end())), data);
}

// The block scheme done on one thread with plain zlib: every block is
// compressed on its own, seeded with the previous block's last 16 KiB when
// that block was longer than 16 KiB, and ends with a sync flush; the last
// one also ends the stream. `cuts` are the block boundaries.
Bytes Sequential(const Bytes& data, const std::vector<size_t>& cuts, int level) {
  Bytes out;
  std::vector<Bytef> buf(1 << 16);
  size_t start = 0, prev_len = 0;
  for (size_t i = 0; i < cuts.size(); i++) {
    z_stream z{};
    // Level -2 is no zlib level; it stands for the default level with the Huffman-only strategy.
    EXPECT_EQ(deflateInit2(&z, level == -2 ? -1 : level, Z_DEFLATED, -15, 8,
                           level == -2 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY),
              Z_OK);
    const auto* p = reinterpret_cast<const Bytef*>(data.data());
    // The comparison is strict: a previous block of exactly 16,384 bytes leaves no dictionary.
    // Since the block is longer, the pointer stays inside it and cannot reach before the data.
    if (prev_len > size_t(kDictSize)) deflateSetDictionary(&z, p + start - kDictSize, kDictSize);
    z.next_in = const_cast<Bytef*>(p + start);
    z.avail_in = uInt(cuts[i] - start);
    // The last block gets the sync flush and then Z_FINISH; earlier ones stop after the sync
    // flush. zlib wants the same flush value again as long as it fills the output buffer.
    for (int flush : {Z_SYNC_FLUSH, Z_FINISH}) {
      if (flush == Z_FINISH && i + 1 < cuts.size()) break;
      int rc;
      do {
        z.next_out = buf.data();
        z.avail_out = uInt(buf.size());
        rc = deflate(&z, flush);
        out.insert(out.end(), reinterpret_cast<std::byte*>(buf.data()),
                   reinterpret_cast<std::byte*>(buf.data()) + (buf.size() - z.avail_out));
      } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    prev_len = cuts[i] - start;
    start = cuts[i];
  }
  return out;
}

TEST(PflateTest, SameBytesAsTheBlocksCompressedInOrder) {
  // Writes of `chunk` bytes, a Flush after the writes listed in `flush_after`.
  struct Case {
    const char* name;
    size_t size;
    int level;
    int block_size;
    int blocks;
    size_t chunk;
    std::vector<size_t> flush_after;
  };
  // In the flush case, writes 0 to 3 each become a 16,384-byte block that leaves no dictionary.
  // Writes 4 to 7 fill a 65,536-byte block exactly, so the Flush after write 7 makes an empty one.
  const std::vector<Case> cases = {
      {"many blocks, deep queue", 40 * 65536 + 123, 5, 65536, 16, 100000, {}},
      {"queue of one", 10 * 20000, 5, 20000, 1, 7000, {}},
      {"flushes: short block, empty block, dictionary-sized block", 700000, 1, 65536, 4, 16384,
       {0, 1, 2, 3, 7, 8, 20}},
      {"huffman only", 500000, -2, 100000, 3, 33333, {5}},
      {"stored", 300000, 0, 50000, 2, 90000, {1}},
      {"best", 600000, 9, 262144, 16, 262144, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = Mixed(c.size, 11);
    core::io::BufferWriter out;
    auto w = Writer::NewWriter(out, c.level);
    w->SetConcurrency(c.block_size, c.blocks);
    std::vector<size_t> cuts;
    size_t gathered = 0, pos = 0;
    for (size_t n = 0; pos < data.size(); n++) {
      size_t take = std::min(c.chunk, data.size() - pos);
      w->Write(core::io::ConstByteSpan(data).subspan(pos, take));
      for (size_t left = take; left > 0;) {
        size_t step = std::min(left, size_t(c.block_size) - gathered);
        gathered += step;
        left -= step;
        if (gathered == size_t(c.block_size)) {
          // What is left of this write lies after the cut. With blocks of 20,000 and chunks of
          // 7,000, the third write starts at 14,000, uses 6,000 and leaves 1,000: the cut is
          // 14,000 + 7,000 - 1,000 = 20,000.
          cuts.push_back(pos + take - left);
          gathered = 0;
        }
      }
      pos += take;
      if (std::find(c.flush_after.begin(), c.flush_after.end(), n) != c.flush_after.end()) {
        w->Flush();
        cuts.push_back(pos);
        gathered = 0;
      }
    }
    w->Close();
    // Close adds a last block even when the data ends on a cut: 200,000 bytes in blocks of 20,000
    // give ten full blocks and an empty one.
    cuts.push_back(data.size());
    Bytes want = Sequential(data, cuts, c.level);
    EXPECT_EQ(Bytes(out.Bytes().begin(), out.Bytes().end()), want);
    EXPECT_EQ(Inflate(want), data);
  }
}

// Fails on the third call alone. A fourth would succeed and be counted, so a final count of 3
// shows that writing stopped.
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
  // Output runs on the writer's own threads, so the failure may surface in Write or in Close.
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
  // The smallest block accepted, one byte longer than the dictionary: 100,000 bytes make six full
  // blocks and 1,690 bytes over.
  w->SetConcurrency(16385, 1);
  Bytes data = Mixed(100000, 6);
  w->Write(data);
  w->Close();
  EXPECT_EQ(Inflate(Bytes(out.Bytes().begin(), out.Bytes().end())), data);
}

}  // namespace
}  // namespace tessel::pflate
