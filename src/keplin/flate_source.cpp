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
  static constexpr const char* kPrefix = "flatesource";
  using Decoder = zolder::flate::SaverReader;
  using DecoderCheckpoint = zolder::flate::Checkpoint;
  using Nested = FlateSourceCheckpoint;

  static std::unique_ptr<Decoder> Start(Source& in) { return zolder::flate::NewSaverReader(in); }
  static std::unique_ptr<Decoder> Resume(DecoderCheckpoint& c, Source& in) { return c.Resume(in); }
  static std::shared_ptr<keplin::SourceCheckpoint> Inner(const Nested& n) { return n.SourceCheckpoint; }
  static std::shared_ptr<DecoderCheckpoint> Checkpoint(const Nested& n) { return n.FlateCheckpoint; }
  static int64_t ROffset(const DecoderCheckpoint& c) { return c.Roffset; }
  static int64_t Offset(const Nested&, const DecoderCheckpoint& c) { return c.Woffset; }
  static std::shared_ptr<Nested> Make(std::shared_ptr<keplin::SourceCheckpoint> inner,
                                      std::shared_ptr<DecoderCheckpoint> c, Decoder&, int64_t) {
    auto n = std::make_shared<Nested>();
    n->SourceCheckpoint = std::move(inner);
    n->FlateCheckpoint = std::move(c);
    return n;
  }
  static void DebugSaving(const DecoderCheckpoint& c, int64_t inner) {
    Debugf("flatesource: saving, flate rOffset = {}, sourceCheckpoint.Offset = {}", c.Roffset, inner);
  }
  static void DebugCannotUse(const DecoderCheckpoint& c) {
    Debugf("flatesource: could not use flate checkpoint at R={} / W={}", c.Roffset, c.Woffset);
  }
};

}  // namespace

std::unique_ptr<Source> New(Source& inner) { return std::make_unique<detail::DecoderSource<Traits>>(inner); }

void RegisterTypes() {
  zolder::flate::RegisterTypes();
  if (core::record::FindVariant("FlateSourceCheckpoint") == nullptr) {
    core::record::RegisterVariant<FlateSourceCheckpoint>("FlateSourceCheckpoint");
  }
}

}  // namespace keplin::flatesource
