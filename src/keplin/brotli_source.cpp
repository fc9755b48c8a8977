#include "keplin/brotli_source.h"

#include "core/record/describe.h"
#include "keplin/decoder_source_impl.h"

namespace keplin::brotlisource {

VESTORIA_RECORD(BrotliSourceCheckpoint) {
  FIELD(SourceCheckpoint);
  FIELD(BrotliCheckpoint);
}

namespace {

struct Traits {
  static constexpr const char* kName = "brotli";
  static constexpr const char* kPrefix = "brotlisource";
  using Decoder = vartl::brotli::SaverReader;
  using DecoderCheckpoint = vartl::brotli::Checkpoint;
  using Nested = BrotliSourceCheckpoint;

  static std::unique_ptr<Decoder> Start(Source& in) { return vartl::brotli::NewSaverReader(in); }
  // The window is released from the checkpoint: one resume per checkpoint.
  static std::unique_ptr<Decoder> Resume(DecoderCheckpoint& c, Source& in) { return std::move(c).Resume(in); }
  static std::shared_ptr<keplin::SourceCheckpoint> Inner(const Nested& n) { return n.SourceCheckpoint; }
  static std::shared_ptr<DecoderCheckpoint> Checkpoint(const Nested& n) { return n.BrotliCheckpoint; }
  static int64_t ROffset(const DecoderCheckpoint& c) { return c.InputOffset; }
  static int64_t Offset(const Nested&, const DecoderCheckpoint& c) { return c.OutputOffset; }
  static std::shared_ptr<Nested> Make(std::shared_ptr<keplin::SourceCheckpoint> inner,
                                      std::shared_ptr<DecoderCheckpoint> c, Decoder&, int64_t) {
    auto n = std::make_shared<Nested>();
    n->SourceCheckpoint = std::move(inner);
    n->BrotliCheckpoint = std::move(c);
    return n;
  }
  static void DebugSaving(const DecoderCheckpoint& c, int64_t inner) {
    Debugf("brotlisource: saving, brotli InputOffset = {}, sourceCheckpoint.Offset = {}", c.InputOffset, inner);
  }
  static void DebugCannotUse(const DecoderCheckpoint& c) {
    Debugf("brotlisource: could not use brotli checkpoint at R={} / W={}", c.InputOffset, c.OutputOffset);
  }
};

}  // namespace

std::unique_ptr<Source> New(Source& inner) { return std::make_unique<detail::DecoderSource<Traits>>(inner); }

void RegisterTypes() {
  vartl::brotli::RegisterTypes();
  if (core::record::FindVariant("BrotliSourceCheckpoint") == nullptr) {
    core::record::RegisterVariant<BrotliSourceCheckpoint>("BrotliSourceCheckpoint");
  }
}

}  // namespace keplin::brotlisource
