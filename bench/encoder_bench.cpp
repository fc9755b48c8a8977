// Our compressing writers fed frame by frame, as the patch writers feed
// them, at several gather-buffer sizes, beside the library compressing the
// same bytes in one call. Counters: compressed size and its ratio to the
// library's; time per run.
//
// Input: the frames of a patch-family file written with `--compression
// none` (the bytes after its header), e.g. from bench/compression_bench.sh:
//
//   ENCODER_BENCH_INPUT=patch.pwr build/bench/encoder_bench
//
// Without it, a generated stream of small text-like frames is used.
#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/io/buffer.h"
#include "quarn/compressors/cbrotli/cbrotli.h"
#include "quarn/compressors/zstd/zstd.h"

namespace {

struct Input {
  std::string bytes;                   // the frames, back to back
  std::vector<std::string_view> frames;  // each frame: prefix and message
};

std::string ReadFile(const char* path) {
  std::string out;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return out;
  char buf[1 << 16];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::string Generated() {
  static const char* const kWords[] = {"def ", "return ", "self", ".", "(", "):\n", "    ", "if ",
                                       "None", "import ", "value", " = ", "name", ", ", "\n"};
  std::mt19937 rng(1);
  std::string out;
  std::string msg;
  while (out.size() < (size_t{8} << 20)) {
    msg.clear();
    for (int k = 0, n = 2 + int(rng() % 30); k < n; k++) msg += kWords[rng() % std::size(kWords)];
    out.push_back(char(msg.size()));  // under 128: a one-byte prefix
    out += msg;
  }
  return out;
}

const Input& GetInput() {
  static const Input* in = [] {
    auto* r = new Input;
    const char* path = std::getenv("ENCODER_BENCH_INPUT");
    if (path != nullptr) {
      std::string file = ReadFile(path);
      // Skip the magic and the header frame (shorter than 128 bytes).
      if (file.size() > 5) r->bytes = file.substr(5 + static_cast<unsigned char>(file[4]));
    } else {
      r->bytes = Generated();
    }
    std::string_view rest = r->bytes;
    while (!rest.empty()) {
      uint64_t len = 0;
      size_t n = 0;
      for (int shift = 0; n < rest.size(); shift += 7) {
        auto b = static_cast<unsigned char>(rest[n++]);
        len |= uint64_t(b & 0x7f) << shift;
        if ((b & 0x80) == 0) break;
      }
      if (n + len > rest.size()) break;
      r->frames.push_back(rest.substr(0, n + len));
      rest.remove_prefix(n + len);
    }
    return r;
  }();
  return *in;
}

size_t LibraryBrotli(const std::string& in, int q) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  size_t n = out.size();
  BrotliEncoderCompress(q, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  return n;
}

size_t LibraryZstd(const std::string& in, int level) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  return ZSTD_compress(out.data(), out.size(), in.data(), in.size(), level);
}

// args: 0 brotli / 1 zstd, quality, gather size (1: none).
void BM_Ours(benchmark::State& state) {
  const Input& in = GetInput();
  const bool brotli = state.range(0) == 0;
  const auto q = static_cast<int32_t>(state.range(1));
  const auto gather = static_cast<size_t>(state.range(2));
  size_t size = 0;
  for (auto _ : state) {
    core::io::BufferWriter out;
    auto w = brotli ? quarn::compressors::cbrotli::NewWriter(out, q, gather)
                    : quarn::compressors::zstd::NewWriter(out, q, gather);
    for (std::string_view f : in.frames) w->Write(core::io::AsBytes(f));
    w->Close();
    size = out.Size();
  }
  static std::map<std::pair<bool, int32_t>, size_t> library;
  auto key = std::make_pair(brotli, q);
  if (library.count(key) == 0) library[key] = brotli ? LibraryBrotli(in.bytes, q) : LibraryZstd(in.bytes, q);
  state.counters["bytes"] = double(size);
  state.counters["x_library"] = double(size) / double(library[key]);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.bytes.size()));
}

void BM_Library(benchmark::State& state) {
  const Input& in = GetInput();
  const bool brotli = state.range(0) == 0;
  const auto q = static_cast<int>(state.range(1));
  size_t size = 0;
  for (auto _ : state) size = brotli ? LibraryBrotli(in.bytes, q) : LibraryZstd(in.bytes, q);
  state.counters["bytes"] = double(size);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.bytes.size()));
}

void Qualities(benchmark::internal::Benchmark* b, bool gathers) {
  const std::vector<std::pair<int, int>> coders = {{0, 1}, {0, 5}, {0, 9}, {1, 1}, {1, 3}, {1, 19}};
  for (auto [alg, q] : coders) {
    if (!gathers) {
      b->Args({alg, q});
      continue;
    }
    for (int64_t g : {int64_t{1}, int64_t{64} << 10, int64_t{128} << 10, int64_t{256} << 10, int64_t{1} << 20}) {
      b->Args({alg, q, g});
    }
  }
}

BENCHMARK(BM_Ours)->Apply([](auto* b) { Qualities(b, true); })->ArgNames({"zstd", "q", "gather"})
    ->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Library)->Apply([](auto* b) { Qualities(b, false); })->ArgNames({"zstd", "q"})
    ->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
