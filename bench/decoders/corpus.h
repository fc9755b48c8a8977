// The input every decoder benchmark compresses and decodes: a deterministic
// mix of text, binaries and already compressed data, built once per process
// and kept in memory.
#pragma once

#include <cstddef>
#include <span>

namespace bench::decoders {

// The whole corpus, built on first use (about 100 MiB; set
// VESTORIA_CORPUS_MIB to a smaller whole number of MiB for quick runs).
// The bytes are the same in every run of the same size. The view stays
// valid until the process ends. Thread-safe.
// corpus.cpp also holds the main of decoders_bench: other files of this
// folder only register benchmarks.
std::span<const std::byte> Corpus();

// The three kinds of data the corpus is made of, each about a third of it,
// for benchmarks that report them apart. Same lifetime as Corpus().
enum class CorpusPart { kText, kBinary, kCompressed };
std::span<const std::byte> CorpusSlice(CorpusPart part);

}  // namespace bench::decoders
