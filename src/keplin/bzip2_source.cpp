/*
 * Fits the bzip2 decoder to the shared DecoderSource template. Traits supplies the way to start
 * the decoder, the offsets inside its checkpoints, and the members of Bzip2SourceCheckpoint that
 * hold the inner source's state, the decoder's state and the offset.
 */
#include "keplin/bzip2_source.h"

#include "core/record/describe.h"
#include "keplin/decoder_source_impl.h"

namespace keplin::bzip2source {

VESTORIA_RECORD(Bzip2SourceCheckpoint) {
  FIELD(Offset);
  FIELD(SourceCheckpoint);
  FIELD(Bzip2Checkpoint);
}

namespace {

struct Traits {
  static constexpr const char* kName = "bzip2";
  static constexpr const char* kROffsetName = "rOffset";
  using Decoder = zolder::bzip2::SaverReader;
  using DecoderCheckpoint = zolder::bzip2::Checkpoint;
  using Nested = Bzip2SourceCheckpoint;
  static constexpr auto kInner = &Nested::SourceCheckpoint;
  static constexpr auto kDecoderCheckpoint = &Nested::Bzip2Checkpoint;
  // Points at a real member, since this record stores the source's output offset beside the
  // decoder's own Woffset.
  static constexpr int64_t Nested::*kOffset = &Nested::Offset;

  static std::unique_ptr<Decoder> Start(Source& in) { return zolder::bzip2::NewSaverReader(in); }
  static int64_t ROffset(const DecoderCheckpoint& c) { return c.Roffset; }
  static int64_t WOffset(const DecoderCheckpoint& c) { return c.Woffset; }
  static bool KeepCheckpoint(const Decoder&, const DecoderCheckpoint&) { return true; }
};

}  // namespace

std::unique_ptr<Source> New(Source& inner) { return std::make_unique<detail::DecoderSource<Traits>>(inner); }

void RegisterTypes() {
  zolder::bzip2::RegisterTypes();
  // Looking the name up first lets RegisterTypes be called again without registering the variant
  // twice.
  if (core::record::FindVariant("Bzip2SourceCheckpoint") == nullptr) {
    core::record::RegisterVariant<Bzip2SourceCheckpoint>("Bzip2SourceCheckpoint");
  }
}

}  // namespace keplin::bzip2source
