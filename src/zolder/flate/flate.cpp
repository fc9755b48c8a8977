/*
 * Puts two public readers on top of one Decompressor and guards the way in from stored
 * checkpoints. The resumable reader forwards each call, so its caller sees every status, including
 * the stop for a save; the plain reader hides those statuses and reports only bytes or the end. A
 * checkpoint is validated before ResumeFrom may take it over.
 */
#include "zolder/flate/flate.h"

#include "core/record/describe.h"
#include "zolder/flate/inflate_impl.h"

namespace zolder::flate {

VESTORIA_RECORD(Checkpoint) {
  FIELD(Woffset);
  FIELD(Roffset);
  FIELD(B);
  FIELD(Nb);
  FIELD(DictDecoderHist);
  FIELD(DictDecoderWrPos);
  FIELD(DictDecoderRdPos);
  FIELD(DictDecoderFull);
}

void RegisterTypes() {
  if (core::record::FindVariant("flate.Checkpoint") == nullptr) {
    core::record::RegisterVariant<Checkpoint>("flate.Checkpoint");
  }
}

namespace {

[[noreturn]] void Invalid(const std::string& why) { throw core::New("flate: invalid checkpoint: " + why); }

class SaverReaderImpl final : public SaverReader {
 public:
  // The decompressor has no input yet; the factories below call Reset or ResumeFrom through D()
  // before handing the reader out.
  SaverReaderImpl() = default;
  Decompressor& D() { return d_; }

  void Close() override { d_.Close(); }
  core::io::ReadResult Read(core::io::ByteSpan buf) override { return d_.Read(buf); }
  std::shared_ptr<Checkpoint> Save() override { return d_.Save(); }
  void WantSave() override { d_.WantSave(); }
  int64_t InputOffset() const override { return d_.InputOffset(); }

 private:
  Decompressor d_;
};

class ReaderImpl final : public ReadCloser {
 public:
  explicit ReaderImpl(core::io::Reader& in) { d_.Reset(in, {}); }

  size_t Read(core::io::ByteSpan buf) override {
    // Without this an empty buffer could keep the loop below turning, since no Read could deliver
    // a byte into it.
    if (buf.empty()) return 0;
    // Callers take 0 as the end of the stream, so a Read that yields no bytes and is not at the
    // end is repeated.
    while (true) {
      core::io::ReadResult r = d_.Read(buf);
      if (r.n > 0 || r.status == core::io::ReadStatus::kEnd) return r.n;
    }
  }
  void Close() override { d_.Close(); }
  void Reset(core::io::Reader& in, core::io::ConstByteSpan dict) override { d_.Reset(in, dict); }

 private:
  Decompressor d_;
};

}  // namespace

void ValidateCheckpoint(const Checkpoint& c) {
  if (c.DictDecoderHist.size() != static_cast<size_t>(kWindowSize)) {
    Invalid(fmt::format("window is {} bytes, not {}", c.DictDecoderHist.size(), kWindowSize));
  }
  // A write position of 32768 is allowed: it is one past the last byte, a full window. The read
  // position is then held to it, so 101 is refused when the write position is 100.
  if (c.DictDecoderWrPos < 0 || c.DictDecoderWrPos > kWindowSize) {
    Invalid(fmt::format("write position {} outside the window", c.DictDecoderWrPos));
  }
  if (c.DictDecoderRdPos < 0 || c.DictDecoderRdPos > c.DictDecoderWrPos) {
    Invalid(fmt::format("read position {} outside 0..{}", c.DictDecoderRdPos, c.DictDecoderWrPos));
  }
  if (c.Nb > 32) Invalid(fmt::format("{} bits buffered, at most 32", c.Nb));
  if (c.Woffset < 0 || c.Roffset < 0) Invalid(fmt::format("negative offset ({}, {})", c.Woffset, c.Roffset));
}

std::unique_ptr<SaverReader> Checkpoint::Resume(core::io::Reader& in) {
  ValidateCheckpoint(*this);
  auto r = std::make_unique<SaverReaderImpl>();
  r->D().ResumeFrom(in, *this);
  return r;
}

std::unique_ptr<SaverReader> NewSaverReader(core::io::Reader& in) {
  auto r = std::make_unique<SaverReaderImpl>();
  r->D().Reset(in, {});
  return r;
}

std::unique_ptr<ReadCloser> NewReader(core::io::Reader& in) { return std::make_unique<ReaderImpl>(in); }

}  // namespace zolder::flate
