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
  static constexpr const char* kPrefix = "bzip2source";
  using Decoder = zolder::bzip2::SaverReader;
  using DecoderCheckpoint = zolder::bzip2::Checkpoint;
  using Nested = Bzip2SourceCheckpoint;

  static std::unique_ptr<Decoder> Start(Source& in) { return zolder::bzip2::NewSaverReader(in); }
  static std::unique_ptr<Decoder> Resume(DecoderCheckpoint& c, Source& in) { return c.Resume(in); }
  static std::shared_ptr<keplin::SourceCheckpoint> Inner(const Nested& n) { return n.SourceCheckpoint; }
  static std::shared_ptr<DecoderCheckpoint> Checkpoint(const Nested& n) { return n.Bzip2Checkpoint; }
  static int64_t ROffset(const DecoderCheckpoint& c) { return c.Roffset; }
  static int64_t Offset(const Nested& n, const DecoderCheckpoint&) { return n.Offset; }
  static std::shared_ptr<Nested> Make(std::shared_ptr<keplin::SourceCheckpoint> inner,
                                      std::shared_ptr<DecoderCheckpoint> c, Decoder&, int64_t offset) {
    auto n = std::make_shared<Nested>();
    n->Offset = offset;
    n->SourceCheckpoint = std::move(inner);
    n->Bzip2Checkpoint = std::move(c);
    return n;
  }
  static void DebugSaving(const DecoderCheckpoint& c, int64_t inner) {
    Debugf("bzip2source: saving, bzip2 rOffset = {}, sourceCheckpoint.Offset = {}", c.Roffset, inner);
  }
  static void DebugCannotUse(const DecoderCheckpoint& c) {
    Debugf("bzip2source: could not use bzip2 checkpoint at R={}", c.Roffset);
  }
};

}  // namespace

std::unique_ptr<Source> New(Source& inner) { return std::make_unique<detail::DecoderSource<Traits>>(inner); }

void RegisterTypes() {
  zolder::bzip2::RegisterTypes();
  if (core::record::FindVariant("Bzip2SourceCheckpoint") == nullptr) {
    core::record::RegisterVariant<Bzip2SourceCheckpoint>("Bzip2SourceCheckpoint");
  }
}

}  // namespace keplin::bzip2source
