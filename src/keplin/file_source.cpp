/*
 * Ties an opened file to the seek source that reads it, so that one object owns both. Reads, saves
 * and positioning are forwarded to the seek source, while closing goes straight to the file.
 */
#include "keplin/file_source.h"

#include "quarn/eos/eos.h"
#include "keplin/seek_source.h"

namespace keplin::filesource {
namespace {

class FileSourceImpl final : public FileSource {
 public:
  // Builds the seek source from the member f_, since the parameter f is already moved from and
  // null by then.
  explicit FileSourceImpl(std::unique_ptr<core::io::File> f) : f_(std::move(f)), s_(seeksource::FromFile(*f_)) {}

  void Close() override { f_->Close(); }
  SourceFeatures Features() const override { return s_->Features(); }
  double Progress() const override { return s_->Progress(); }
  int64_t Resume(std::shared_ptr<SourceCheckpoint> c) override { return s_->Resume(std::move(c)); }
  void SetSourceSaveConsumer(std::shared_ptr<SourceSaveConsumer> ssc) override {
    s_->SetSourceSaveConsumer(std::move(ssc));
  }
  void WantSave() override { s_->WantSave(); }
  core::io::ConstByteSpan Borrow() override { return s_->Borrow(); }
  void Consume(size_t n) override { s_->Consume(n); }
  std::unique_ptr<SeekSource> Section(int64_t start, int64_t size) override { return s_->Section(start, size); }
  int64_t Size() const override { return s_->Size(); }
  int64_t Tell() const override { return s_->Tell(); }

 private:
  // Must stay declared before s_: members are initialised in this order and destroyed in reverse,
  // so the file outlives the source that refers to it.
  std::unique_ptr<core::io::File> f_;
  std::unique_ptr<SeekSource> s_;
};

}  // namespace

std::unique_ptr<FileSource> OpenPaused(std::string_view name, const std::vector<quarn::eos::Option>& options) {
  return std::make_unique<FileSourceImpl>(quarn::eos::Open(name, options));
}

std::unique_ptr<FileSource> Open(std::string_view name, const std::vector<quarn::eos::Option>& options) {
  auto s = OpenPaused(name, options);
  s->Resume(nullptr);
  return s;
}

}  // namespace keplin::filesource
