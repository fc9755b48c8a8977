// Our bzip2 decoder against libbz2 on the shared corpus (compressed once
// with libbz2 at level 9). The "ratio" counter of ours is its throughput
// over libbz2's; "save_share" is the extra time of a save at every safe
// point, as a share of a plain decode.
#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "corpus.h"
#include "zolder/bzip2/bzip2.h"

namespace bench::decoders {
namespace {

const std::vector<char>& Compressed() {
  static const std::vector<char> z = [] {
    auto data = Corpus();
    std::vector<char> out(data.size() + data.size() / 100 + 600);
    unsigned len = unsigned(out.size());
    int rc = BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                      unsigned(data.size()), 9, 0, 0);
    if (rc != BZ_OK) std::abort();
    out.resize(len);
    return out;
  }();
  return z;
}

// libbz2's streaming decoding of the whole of `z`.
size_t DecodeLibbz2(const std::vector<char>& z, std::span<std::byte> buf) {
  bz_stream s{};
  BZ2_bzDecompressInit(&s, 0, 0);
  s.next_in = const_cast<char*>(z.data());
  s.avail_in = unsigned(z.size());
  size_t total = 0;
  for (;;) {
    s.next_out = reinterpret_cast<char*>(buf.data());
    s.avail_out = unsigned(buf.size());
    int rc = BZ2_bzDecompress(&s);
    total += buf.size() - s.avail_out;
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_OK) std::abort();
  }
  BZ2_bzDecompressEnd(&s);
  return total;
}

[[maybe_unused]] const bool registered =
    RegisterResumableDecoder("Bzip2", "Libbz2", Compressed, DecodeLibbz2,
                             [](core::io::SpanInput& in) { return zolder::bzip2::NewSaverReader(in); });

}  // namespace
}  // namespace bench::decoders
