// One implementation for the sources that decode a stream with a resumable
// decoder (deflate, gzip, bzip2, brotli; core/io/saver_reader.h): a save
// goes in two stages, first the inner source's checkpoint, then the
// decoder's at its next safe point; the two are nested in the source's
// checkpoint. Private to keplin.
//
// Traits give what differs: kName; Decoder and Nested (the record in
// SourceCheckpoint::Data) with its members kInner (the inner source's
// checkpoint), kDecoderCheckpoint and kOffset (the decoded offset, or null
// when the decoder's checkpoint has it); Start(in); ROffset(dcp),
// WOffset(dcp) and kROffsetName, for the debug lines.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <vector>

#include "keplin/keplin.h"

namespace keplin::detail {

template <class Traits>
class DecoderSource final : public Source {
 public:
  explicit DecoderSource(Source& inner) : inner_(inner), buf_(kBufSize) {}

  SourceFeatures Features() const override { return {Traits::kName, ResumeSupportBlock}; }
  double Progress() const override { return inner_.Progress(); }
  void WantSave() override { inner_.WantSave(); }

  void SetSourceSaveConsumer(std::shared_ptr<SourceSaveConsumer> ssc) override {
    ssc_ = std::move(ssc);
    inner_.SetSourceSaveConsumer(
        std::make_shared<CallbackSourceSaveConsumer>([this](std::shared_ptr<SourceCheckpoint> c) {
          held_ = std::move(c);
          if (sr_) sr_->WantSave();
        }));
  }

  int64_t Resume(std::shared_ptr<SourceCheckpoint> c) override {
    Debugf("{}: asked to resume", Traits::kName);
    sr_.reset();
    pos_ = len_ = 0;
    ended_ = false;
    auto* nested = c ? c->Data.template As<typename Traits::Nested>() : nullptr;
    if (nested != nullptr) {
      int64_t got = inner_.Resume(nested->*Traits::kInner);
      if (auto dcp = nested->*Traits::kDecoderCheckpoint) {
        int64_t r = Traits::ROffset(*dcp);
        if (got < r) {
          Debugf("{}: discarding {} bytes to align source with decompressor", Prefix(), r - got);
          DiscardByRead(inner_, r - got);
          got = r;
        }
        if (got == r) {
          const int64_t w = Traits::WOffset(*dcp);
          try {
            // The window is released from the checkpoint: one resume each.
            sr_ = std::move(*dcp).Resume(inner_);
            offset_ = Traits::kOffset != nullptr ? nested->*Traits::kOffset : w;
            return offset_;
          } catch (const core::Error&) {
            Debugf("{}: could not use {} checkpoint at R={}{}", Prefix(), Traits::kName, r,
                   Traits::kOffset != nullptr ? std::string() : fmt::format(" / W={}", w));
          }
        } else {
          Debugf("{}: expected source to resume at {} but got {}", Prefix(), r, got);
        }
      }
    }
    int64_t got = inner_.Resume(nullptr);
    if (got != 0) throw core::Errorf("{}: expected source to resume at start but got {}", Prefix(), got);
    sr_ = Traits::Start(inner_);
    offset_ = 0;
    return 0;
  }

  core::io::ConstByteSpan Borrow() override {
    if (!sr_) throw ErrUninitializedSource();
    while (pos_ == len_ && !ended_) {
      core::io::ReadResult r = sr_->Read(buf_);
      pos_ = 0;
      len_ = r.n;
      if (r.status == core::io::ReadStatus::kEnd) ended_ = true;
      if (r.status == core::io::ReadStatus::kReadyToSave) SaveNow();
    }
    return core::io::ConstByteSpan(buf_.data() + pos_, len_ - pos_);
  }

  void Consume(size_t n) override {
    assert(n <= len_ - pos_);
    pos_ += n;
    offset_ += static_cast<int64_t>(n);
  }

  // The decoder's recorded failure, if any (nothing without a decoder).
  void Close() {
    if (sr_) sr_->Close();
  }

 private:
  static std::string Prefix() { return std::string(Traits::kName) + "source"; }

  // Decoded bytes lent at once: large, so that the copier's writes are.
  static constexpr size_t kBufSize = 256 * 1024;

  // At the decoder's safe point; everything lent so far was consumed, so
  // offset_ is the decoder's output offset.
  void SaveNow() {
    if (!held_ || !ssc_) {
      if (!held_) {
        Debugf("{}: can't save, sourceCheckpoint is nil!", Prefix());
      } else {
        Debugf("{}: can't save, ssc is nil!", Prefix());
      }
      (void)sr_->Save();  // serves the request so that reading goes on
      held_.reset();
      return;
    }
    auto dcp = sr_->Save();
    Debugf("{}: saving, {} {} = {}, sourceCheckpoint.Offset = {}", Prefix(), Traits::kName, Traits::kROffsetName,
           Traits::ROffset(*dcp), held_->Offset);
    auto n = std::make_shared<typename Traits::Nested>();
    if constexpr (Traits::kOffset != nullptr) n.get()->*Traits::kOffset = offset_;
    n.get()->*Traits::kInner = std::move(held_);
    if (Traits::KeepCheckpoint(*sr_, *dcp)) n.get()->*Traits::kDecoderCheckpoint = std::move(dcp);
    auto c = std::make_shared<SourceCheckpoint>();
    c->Offset = offset_;
    c->Data = core::record::Variant::Of(std::move(n));
    held_.reset();
    ssc_->Save(c);
    Debugf("{}: saved checkpoint at byte {}", Prefix(), offset_);
  }

  Source& inner_;
  std::unique_ptr<typename Traits::Decoder> sr_;
  std::shared_ptr<SourceSaveConsumer> ssc_;
  std::shared_ptr<SourceCheckpoint> held_;
  std::vector<std::byte> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool ended_ = false;
  int64_t offset_ = 0;
};

}  // namespace keplin::detail
