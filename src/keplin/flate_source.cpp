/*
 * Adapts the raw deflate decoder to the shared decoder source template, which does the reading,
 * saving and resuming. Traits tells the template which decoder to start and where its state sits
 * in the stored checkpoint.
 */
#include "keplin/flate_source.h"

#include "core/record/describe.h"
#include "keplin/decoder_source_impl.h"

namespace keplin::flatesource {

VESTORIA_RECORD(FlateSourceCheckpoint) {
  FIELD(SourceCheckpoint);
  FIELD(FlateCheckpoint);
}

namespace {

struct Traits {
  static constexpr const char* kName = "flate";
  static constexpr const char* kROffsetName = "rOffset";
  using Decoder = zolder::flate::SaverReader;
  using DecoderCheckpoint = zolder::flate::Checkpoint;
  using Nested = FlateSourceCheckpoint;
  static constexpr auto kInner = &Nested::SourceCheckpoint;
  static constexpr auto kDecoderCheckpoint = &Nested::FlateCheckpoint;
  // A null member pointer, as FlateSourceCheckpoint holds only the two nested checkpoints and has
  // no offset field to name.
  static constexpr int64_t Nested::*kOffset = nullptr;

  static std::unique_ptr<Decoder> Start(Source& in) { return zolder::flate::NewSaverReader(in); }
  static int64_t ROffset(const DecoderCheckpoint& c) { return c.Roffset; }
  static int64_t WOffset(const DecoderCheckpoint& c) { return c.Woffset; }
  // Accepts every decoder checkpoint, without looking at it.
  static bool KeepCheckpoint(const Decoder&, const DecoderCheckpoint&) { return true; }
};

}  // namespace

std::unique_ptr<Source> New(Source& inner) { return std::make_unique<detail::DecoderSource<Traits>>(inner); }

void RegisterTypes() {
  zolder::flate::RegisterTypes();
  // The lookup lets this run repeatedly without registering the name twice.
  if (core::record::FindVariant("FlateSourceCheckpoint") == nullptr) {
    core::record::RegisterVariant<FlateSourceCheckpoint>("FlateSourceCheckpoint");
  }
}

}  // namespace keplin::flatesource
