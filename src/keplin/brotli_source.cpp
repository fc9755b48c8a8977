/*
 * Fits the brotli decoder to the shared DecoderSource template. Traits tells the template how to
 * start the decoder, where a decoder checkpoint keeps its offsets, and which members of
 * BrotliSourceCheckpoint hold the inner source's and the decoder's state.
 */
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
  static constexpr const char* kROffsetName = "InputOffset";
  using Decoder = vartl::brotli::SaverReader;
  using DecoderCheckpoint = vartl::brotli::Checkpoint;
  using Nested = BrotliSourceCheckpoint;
  static constexpr auto kInner = &Nested::SourceCheckpoint;
  static constexpr auto kDecoderCheckpoint = &Nested::BrotliCheckpoint;
  // This record has no offset member of its own, so the pointer is null; the output position is
  // available from the decoder checkpoint through WOffset.
  static constexpr int64_t Nested::*kOffset = nullptr;

  static std::unique_ptr<Decoder> Start(Source& in) { return vartl::brotli::NewSaverReader(in); }
  static int64_t ROffset(const DecoderCheckpoint& c) { return c.InputOffset; }
  static int64_t WOffset(const DecoderCheckpoint& c) { return c.OutputOffset; }
  static bool KeepCheckpoint(const Decoder&, const DecoderCheckpoint&) { return true; }
};

}  // namespace

std::unique_ptr<Source> New(Source& inner) { return std::make_unique<detail::DecoderSource<Traits>>(inner); }

void RegisterTypes() {
  vartl::brotli::RegisterTypes();
  // Looking the name up first lets RegisterTypes be called again without registering the variant
  // twice.
  if (core::record::FindVariant("BrotliSourceCheckpoint") == nullptr) {
    core::record::RegisterVariant<BrotliSourceCheckpoint>("BrotliSourceCheckpoint");
  }
}

}  // namespace keplin::brotlisource
