// The corpus is made in chunks of 64 KiB that alternate between the three
// kinds, the way an install folder mixes assets, code and packed data; the
// same kinds also stand apart, one after the other, for CorpusSlice.
#include "corpus.h"

#include <benchmark/benchmark.h>

#include <array>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

namespace bench::decoders {
namespace {

constexpr size_t kDefaultMiB = 100;
constexpr size_t kChunk = 64 * 1024;

// xorshift64*: fast, deterministic, good enough for test data.
struct Rng {
  uint64_t s;
  uint64_t Next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>((Next() >> 32) % n); }
};

constexpr std::array<std::string_view, 64> kWords = {
    "the",     "of",      "and",    "to",       "in",      "a",        "is",      "that",
    "for",     "it",      "as",     "was",      "with",    "be",       "by",      "on",
    "not",     "he",      "this",   "are",      "or",      "his",      "from",    "at",
    "which",   "but",     "have",   "an",       "had",     "they",     "you",     "were",
    "game",    "install", "folder", "archive",  "player",  "texture",  "level",   "sound",
    "window",  "update",  "patch",  "download", "release", "version",  "build",   "channel",
    "shader",  "engine",  "config", "save",     "network", "launcher", "library", "resource",
    "quickly", "slowly",  "bright", "dark",     "north",   "ancient",  "broken",  "silver"};

void AppendText(Rng& rng, std::vector<std::byte>& out, size_t n) {
  size_t end = out.size() + n;
  size_t line = 0;
  while (out.size() < end) {
    // Zipf-like choice: small indices are much more common.
    uint32_t r = rng.Below(64 * 64);
    uint32_t idx = (r / 64) * (r % 64) / 64;
    std::string_view w = kWords[idx % kWords.size()];
    for (char c : w) out.push_back(static_cast<std::byte>(c));
    line += w.size() + 1;
    char sep = ' ';
    if (line > 72) {
      sep = '\n';
      line = 0;
    } else if (rng.Below(12) == 0) {
      out.push_back(static_cast<std::byte>(rng.Below(3) == 0 ? '.' : ','));
    }
    out.push_back(static_cast<std::byte>(sep));
  }
  out.resize(end);
}

// Looks like machine code and tables: small integers, repeated opcodes,
// aligned pointers that grow slowly, runs of zero padding.
void AppendBinary(Rng& rng, std::vector<std::byte>& out, size_t n) {
  size_t end = out.size() + n;
  uint32_t ptr = 0x400000;
  static constexpr std::array<uint8_t, 16> kOps = {0x48, 0x89, 0x8b, 0xe8, 0xc3, 0x55, 0x5d, 0x0f,
                                                   0x85, 0x84, 0x74, 0x75, 0xff, 0x31, 0xc0, 0x83};
  while (out.size() < end) {
    switch (rng.Below(8)) {
      case 0:
      case 1:
      case 2:
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>(kOps[rng.Below(16)]));
        break;
      case 3:
      case 4:
        ptr += 8 * rng.Below(64);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>(ptr >> (8 * i)));
        break;
      case 5:
        out.insert(out.end(), 4 + rng.Below(60), std::byte{0});
        break;
      case 6:
        out.push_back(static_cast<std::byte>(rng.Below(256)));
        out.push_back(static_cast<std::byte>(rng.Below(16)));
        break;
      default: {
        // A back-reference a compressor will find: repeat a recent stretch.
        size_t len = 8 + rng.Below(120);
        if (out.size() > 4096 + len) {
          size_t from = out.size() - 1 - rng.Below(4096);
          from -= len;
          for (size_t i = 0; i < len; ++i) out.push_back(out[from + i]);
        }
      }
    }
  }
  out.resize(end);
}

// Already compressed data has no structure left: uniform random bytes.
void AppendCompressed(Rng& rng, std::vector<std::byte>& out, size_t n) {
  size_t end = out.size() + n;
  while (out.size() < end) {
    uint64_t v = rng.Next();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
  }
  out.resize(end);
}

void Append(CorpusPart part, Rng& rng, std::vector<std::byte>& out, size_t n) {
  switch (part) {
    case CorpusPart::kText: return AppendText(rng, out, n);
    case CorpusPart::kBinary: return AppendBinary(rng, out, n);
    case CorpusPart::kCompressed: return AppendCompressed(rng, out, n);
  }
}

size_t CorpusBytes() {
  size_t mib = kDefaultMiB;
  if (const char* env = std::getenv("VESTORIA_CORPUS_MIB")) {
    char* end = nullptr;
    unsigned long v = std::strtoul(env, &end, 10);
    if (end != env && *end == '\0' && v > 0) mib = v;
  }
  return mib * 1024 * 1024;
}

// Built once and kept for the process (never destroyed, so no static
// destructor runs while a benchmark thread still reads).
const std::vector<std::byte>& Mixed() {
  static std::once_flag once;
  static std::vector<std::byte>* built = nullptr;
  std::call_once(once, [] {
    auto* b = new std::vector<std::byte>;
    size_t total = CorpusBytes();
    b->reserve(total);
    Rng rng{0x9E3779B97F4A7C15ULL};
    // Text, binary and compressed in a 2:2:1 rhythm, so the corpus
    // compresses about as well as a typical game folder.
    static constexpr std::array<CorpusPart, 5> kRhythm = {
        CorpusPart::kText, CorpusPart::kBinary, CorpusPart::kText, CorpusPart::kBinary,
        CorpusPart::kCompressed};
    for (size_t i = 0; b->size() < total; ++i) {
      size_t n = std::min(kChunk * (1 + rng.Below(4)), total - b->size());
      Append(kRhythm[i % kRhythm.size()], rng, *b, n);
    }
    built = b;
  });
  return *built;
}

const std::vector<std::byte>& Part(CorpusPart part) {
  static std::array<std::once_flag, 3> once;
  static std::array<std::vector<std::byte>*, 3> built{};
  size_t p = static_cast<size_t>(part);
  std::call_once(once[p], [&] {
    auto* b = new std::vector<std::byte>;
    size_t n = CorpusBytes() / 3;
    b->reserve(n);
    Rng rng{0x243F6A8885A308D3ULL + p};
    Append(part, rng, *b, n);
    built[p] = b;
  });
  return *built[p];
}

}  // namespace

std::span<const std::byte> Corpus() { return Mixed(); }

std::span<const std::byte> CorpusSlice(CorpusPart part) {
  return Part(part);
}

double ReportDecode(benchmark::State& state, double seconds) {
  double bytes = double(Corpus().size()) * double(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
  double mbps = bytes / seconds / 1e6;
  state.counters["MB/s"] = mbps;
  return mbps;
}

}  // namespace bench::decoders

// The one main of decoders_bench (every file of this folder is linked into
// the one program; none of the others defines main).
BENCHMARK_MAIN();
