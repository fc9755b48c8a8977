/*
 * Fits the gzip reader into the shared decoder source by giving that template a set of
 * compile-time hooks. The hooks name the decoder, the fields of the nested checkpoint and the
 * offsets to align, so no resume logic stands here.
 */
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

// KeepCheckpoint compares two counts that agree only inside the first member: with a first member
// of 100 bytes, 40 bytes into the second, InputOffset is 140 but Roffset 40, and the checkpoint is
// dropped.
struct Traits {
  static constexpr const char* kName = "gzip";
  static constexpr const char* kROffsetName = "rOffset";
  using Decoder = zolder::gzip::SaverReader;
  using DecoderCheckpoint = zolder::gzip::Checkpoint;
  using Nested = GzipSourceCheckpoint;
  static constexpr auto kInner = &Nested::SourceCheckpoint;
  static constexpr auto kDecoderCheckpoint = &Nested::GzipCheckpoint;
  static constexpr int64_t Nested::*kOffset = &Nested::Offset;

  static std::unique_ptr<Decoder> Start(Source& in) { return zolder::gzip::NewSaverReader(in); }
  static int64_t ROffset(const DecoderCheckpoint& c) { return c.Roffset; }
  // Dereferences FlateCheckpoint, so the checkpoint passed in must hold one.
  static int64_t WOffset(const DecoderCheckpoint& c) { return c.FlateCheckpoint->Woffset; }
  // Past the first member Roffset is not an offset of the input: keep no
  // gzip checkpoint, so that a resume starts over instead of misaligning.
  static bool KeepCheckpoint(const Decoder& sr, const DecoderCheckpoint& c) { return sr.InputOffset() == c.Roffset; }
};

}  // namespace

std::unique_ptr<Source> New(Source& inner) { return std::make_unique<detail::DecoderSource<Traits>>(inner); }

void RegisterTypes() {
  zolder::gzip::RegisterTypes();
  // The lookup keeps a repeated call from registering the name twice.
  if (core::record::FindVariant("GzipSourceCheckpoint") == nullptr) {
    core::record::RegisterVariant<GzipSourceCheckpoint>("GzipSourceCheckpoint");
  }
}

}  // namespace keplin::gzipsource
