/*
 * Connects the public API to the decoder in decoder_impl.h. Both factory functions build the same
 * Decoder, seen through different interfaces. A checkpoint passes through CheckpointFault before
 * ResumeFrom may take its state, because the decoder uses the restored positions and distances as
 * indexes into its window. RegisterTypes loads the shared tables and makes Checkpoint known to the
 * variant registry.
 */
#include "vartl/brotli/brotli.h"

#include <string>

#include "core/record/describe.h"
#include "vartl/brotli/decoder_impl.h"

namespace vartl::brotli {

VESTORIA_RECORD(Checkpoint) {
  FIELD(InputOffset);
  FIELD(OutputOffset);
  FIELD(BitReaderBufBits);
  FIELD(BitReaderNumBits);
  FIELD(Dists);
  FIELD(DictSize);
  FIELD(DictHist);
  FIELD(DictWrPos);
  FIELD(DictRdPos);
  FIELD(DictFull);
}

const core::Error& ErrCorrupted() {
  static const core::Error e = core::Sentinel("brotli: corrupted input");
  return e;
}

const core::Error& ErrInvalid() {
  static const core::Error e = core::Sentinel("brotli: invalid argument");
  return e;
}

void RegisterTypes() {
  // The tables come first, so a failed dictionary check throws before anything is registered.
  detail::GetTables();
  if (core::record::FindVariant("brotli.Checkpoint") == nullptr) {
    core::record::RegisterVariant<Checkpoint>("brotli.Checkpoint");
  }
}

std::unique_ptr<Reader> NewReader(core::io::Reader& input) { return std::make_unique<detail::Decoder>(input); }

std::unique_ptr<SaverReader> NewSaverReader(core::io::Reader& input) {
  return std::make_unique<detail::Decoder>(input);
}

const char* detail::CheckpointFault(const Checkpoint& c) {
  if (c.InputOffset < 0) return "negative InputOffset";
  if (c.OutputOffset < 0) return "negative OutputOffset";
  if (c.BitReaderNumBits > 64) return "BitReaderNumBits above 64";
  if (c.BitReaderNumBits < 64 && (c.BitReaderBufBits >> c.BitReaderNumBits) != 0) {
    return "BitReaderBufBits has bits above BitReaderNumBits";
  }
  // Buffered bits belong to bytes already counted in InputOffset: with 1 byte taken, at most 8
  // bits can be waiting.
  if (uint64_t(c.InputOffset) * 8 < c.BitReaderNumBits) return "more buffered bits than bytes taken";
  bool size_ok = false;
  // Accepts the sizes from 1008 to 16777200. A plain 4096 fails, since 2^12 - 16 is 4080.
  for (int wbits = 10; wbits <= 24; wbits++) size_ok |= c.DictSize == (int64_t(1) << wbits) - 16;
  if (!size_ok) return "DictSize is no window size";
  if (c.Dists.size() > 4) return "more than 4 Dists";
  for (int64_t d : c.Dists) {
    if (d < 1 || d > c.DictSize) return "distance out of range";
  }
  int64_t len = int64_t(c.DictHist.size());
  if (len == 0 || len > c.DictSize) return "DictHist length out of range";
  if (c.DictFull && len != c.DictSize) return "DictFull with a short DictHist";
  // DictWrPos may equal the length: a raw meta-block can end exactly where the buffer does, before
  // the flush that wraps or grows it.
  if (c.DictRdPos < 0 || c.DictRdPos > c.DictWrPos || c.DictWrPos > len) return "window positions out of range";
  return nullptr;
}

std::unique_ptr<SaverReader> Checkpoint::Resume(core::io::Reader& input) const& {
  Checkpoint copy = *this;
  return std::move(copy).Resume(input);
}

std::unique_ptr<SaverReader> Checkpoint::Resume(core::io::Reader& input) && {
  if (const char* fault = detail::CheckpointFault(*this)) {
    throw core::New(std::string("brotli: invalid checkpoint: ") + fault);
  }
  auto d = std::make_unique<detail::Decoder>(input);
  d->ResumeFrom(std::move(*this));
  return d;
}

}  // namespace vartl::brotli
