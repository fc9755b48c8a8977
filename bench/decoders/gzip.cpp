// Our gzip reader (inflate plus the member's CRC-32 and size check) against
// zlib's gzip decoding (inflate with its own check) on the shared corpus,
// compressed once by zlib at level 6. The "ratio" counter of ours is its
// throughput over zlib's; "save_share" is the extra time of a save at
// every safe point, as a share of a plain decode.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <span>
#include <vector>

#include "corpus.h"
#include "zolder/gzip/gzip.h"

namespace bench::decoders {
namespace {

const std::vector<unsigned char>& Compressed() {
  static const std::vector<unsigned char> z = [] {
    auto data = Corpus();
    z_stream s{};
    if (deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::vector<unsigned char> out(deflateBound(&s, data.size()) + 64);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
  }();
  return z;
}

// zlib's gzip decoding of the whole of `z`.
size_t DecodeZlib(const std::vector<unsigned char>& z, std::span<std::byte> buf) {
  z_stream s{};
  inflateInit2(&s, 15 + 16);
  s.next_in = const_cast<Bytef*>(z.data());
  s.avail_in = static_cast<uInt>(z.size());
  size_t total = 0;
  for (;;) {
    s.next_out = reinterpret_cast<Bytef*>(buf.data());
    s.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&s, Z_NO_FLUSH);
    total += buf.size() - s.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) std::abort();
  }
  inflateEnd(&s);
  if (total != Corpus().size()) std::abort();
  return total;
}

[[maybe_unused]] const bool registered =
    RegisterResumableDecoder("Gzip", "Zlib", Compressed, DecodeZlib,
                             [](core::io::SpanInput& in) { return zolder::gzip::NewSaverReader(in); });

}  // namespace
}  // namespace bench::decoders
