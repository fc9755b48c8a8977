/*
 * Keeps one process-wide table of compressors and one of decompressors, and uses them to switch a
 * wire context from raw to coded bytes partway through a stream. CompressWire looks up a coder and
 * stacks a new context on the old one's writer. DecompressWire builds a chain of sources, each
 * reading from the one before, and hands the chain to the new context. Any algorithm but NONE has
 * to be registered before either call.
 */
#include "quarn/pwr/compression.h"

#include <cassert>
#include <map>

#include "core/error.h"
#include "core/log.h"
#include "keplin/read_ahead_source.h"

namespace quarn::pwr {
namespace {

// Built on first use, so registration works even from another file's static initialiser, and never
// deleted, so lookups stay valid during static destruction.
std::map<CompressionAlgorithm, std::shared_ptr<const Compressor>>& Compressors() {
  static auto* m = new std::map<CompressionAlgorithm, std::shared_ptr<const Compressor>>();
  return *m;
}

std::map<CompressionAlgorithm, std::shared_ptr<const Decompressor>>& Decompressors() {
  static auto* m = new std::map<CompressionAlgorithm, std::shared_ptr<const Decompressor>>();
  return *m;
}

}  // namespace

void RegisterCompressor(CompressionAlgorithm a, std::shared_ptr<const Compressor> c) {
  assert(c != nullptr);
  auto& m = Compressors();
  if (m.count(a) != 0) {
    core::log::Println(
        fmt::format("RegisterCompressor: overwriting current compressor for {}", wire::ToString(a)));
  }
  m[a] = std::move(c);
}

void RegisterDecompressor(CompressionAlgorithm a, std::shared_ptr<const Decompressor> d) {
  assert(d != nullptr);
  auto& m = Decompressors();
  if (m.count(a) != 0) {
    core::log::Println(fmt::format("RegisterCompressor: overwriting current decompressor for {}",
                                   wire::ToString(a)));
  }
  m[a] = std::move(d);
}

const Compressor* FindCompressor(CompressionAlgorithm a) {
  // The pointer is borrowed from the registry, whose reference to the coder lasts until the entry
  // is replaced.
  auto it = Compressors().find(a);
  return it == Compressors().end() ? nullptr : it->second.get();
}

const Decompressor* FindDecompressor(CompressionAlgorithm a) {
  auto it = Decompressors().find(a);
  return it == Decompressors().end() ? nullptr : it->second.get();
}

std::shared_ptr<wire::WriteContext> CompressWire(std::shared_ptr<wire::WriteContext> ctx,
                                                 const CompressionSettings* settings) {
  if (settings == nullptr) throw core::New("no compression specified");
  if (settings->Algorithm == CompressionAlgorithm::NONE) return ctx;
  const Compressor* c = FindCompressor(settings->Algorithm);
  if (c == nullptr) {
    throw core::Errorf("no compressor registered for {}", wire::ToString(settings->Algorithm));
  }
  std::unique_ptr<core::io::WriteCloser> w;
  try {
    w = c->Apply(ctx->Writer(), settings->Quality);
  } catch (const core::Error& e) {
    throw core::WithStack(e);
  }
  return std::make_shared<wire::WriteContext>(std::move(w), std::move(ctx));
}

std::unique_ptr<wire::ReadContext> DecompressWire(wire::ReadContext& ctx,
                                                  const CompressionSettings* settings,
                                                  DecompressOptions options) {
  if (settings == nullptr) throw core::New("no compression specified");
  auto* ss = dynamic_cast<keplin::SeekSource*>(&ctx.GetSource());
  if (ss == nullptr) throw core::New("can only DecompressWire when source is a keplin.SeekSource");
  std::vector<std::unique_ptr<keplin::Source>> chain;
  try {
    int64_t start = ss->Tell();
    // With Tell at 40 in a source of 1000 bytes this is Section(40, 960): position 0 of the chain
    // is the first byte ctx has not consumed.
    chain.push_back(ss->Section(start, ss->Size() - start));
  } catch (const core::Error& e) {
    throw core::WithStack(e);
  }
  if (settings->Algorithm != CompressionAlgorithm::NONE) {
    const Decompressor* d = FindDecompressor(settings->Algorithm);
    if (d == nullptr) {
      throw core::Errorf("no decompressor registered for {}", wire::ToString(settings->Algorithm));
    }
    try {
      // Borrows the heap object, not the vector's slot, so later growth of the chain leaves the
      // reference good.
      chain.push_back(d->Apply(*chain.back()));
    } catch (const core::Error& e) {
      // Destroy the decompressor before the section it borrows.
      while (!chain.empty()) chain.pop_back();
      throw core::WithStack(e);
    }
  }
  // Goes on top of the chain so that decompression itself runs ahead; with NONE it wraps the bare
  // section.
  if (options.ReadAhead) chain.push_back(keplin::NewReadAheadSource(*chain.back()));
  int64_t pos = 0;
  try {
    pos = chain.back()->Resume(nullptr);
  } catch (const core::Error& e) {
    while (!chain.empty()) chain.pop_back();
    throw core::WithStack(e);
  }
  // Any other position would start the new context in the middle of the frames. The chain is
  // emptied from the back because a vector does not promise that order when it destroys its
  // elements.
  if (pos != 0) {
    while (!chain.empty()) chain.pop_back();
    throw core::Errorf("expected source to resume at 0, got {}", pos);
  }
  return std::make_unique<wire::ReadContext>(std::move(chain));
}

}  // namespace quarn::pwr
