#include "keplin/gzip_source.h"

#include "core/record/describe.h"
#include "keplin/decoder_source_impl.h"

namespace keplin::gzipsource {

VESTORIA_RECORD(GzipSourceCheckpoint) {
  FIELD(Offset);
  FIELD(SourceCheckpoint);
  FIELD(GzipCheckpoint);
}

namespace {

struct Traits {
  static constexpr const char* kName = "gzip";
  static constexpr const char* kPrefix = "gzipsource";
  using Decoder = zolder::gzip::SaverReader;
  using DecoderCheckpoint = zolder::gzip::Checkpoint;
  using Nested = GzipSourceCheckpoint;

  static std::unique_ptr<Decoder> Start(Source& in) { return zolder::gzip::NewSaverReader(in); }
  static std::unique_ptr<Decoder> Resume(DecoderCheckpoint& c, Source& in) { return c.Resume(in); }
  static std::shared_ptr<keplin::SourceCheckpoint> Inner(const Nested& n) { return n.SourceCheckpoint; }
  static std::shared_ptr<DecoderCheckpoint> Checkpoint(const Nested& n) { return n.GzipCheckpoint; }
  static int64_t ROffset(const DecoderCheckpoint& c) { return c.Roffset; }
  static int64_t Offset(const Nested& n, const DecoderCheckpoint&) { return n.Offset; }
  static std::shared_ptr<Nested> Make(std::shared_ptr<keplin::SourceCheckpoint> inner,
                                      std::shared_ptr<DecoderCheckpoint> c, Decoder& sr, int64_t offset) {
    auto n = std::make_shared<Nested>();
    n->Offset = offset;
    n->SourceCheckpoint = std::move(inner);
    // Past the first member Roffset is not an offset of the input: keep no
    // gzip checkpoint, so that a resume starts over instead of misaligning.
    if (sr.InputOffset() == c->Roffset) n->GzipCheckpoint = std::move(c);
    return n;
  }
  static void DebugSaving(const DecoderCheckpoint& c, int64_t inner) {
    Debugf("gzipsource: saving, gzip rOffset = {}, sourceCheckpoint.Offset = {}", c.Roffset, inner);
  }
  static void DebugCannotUse(const DecoderCheckpoint& c) {
    Debugf("gzipsource: could not use gzip checkpoint at R={}", c.Roffset);
  }
};

}  // namespace

std::unique_ptr<Source> New(Source& inner) { return std::make_unique<detail::DecoderSource<Traits>>(inner); }

void RegisterTypes() {
  zolder::gzip::RegisterTypes();
  if (core::record::FindVariant("GzipSourceCheckpoint") == nullptr) {
    core::record::RegisterVariant<GzipSourceCheckpoint>("GzipSourceCheckpoint");
  }
}

}  // namespace keplin::gzipsource
