/*
 * Connects disk images to two hooks: trund's extractor factory and the lister used by `ls`. The
 * factory accepts a local file and keeps just its path and the consumer. Resume later opens the
 * image by that path, unpacks it into the sink's directory and translates the resulting container
 * into keplin entries. The hooks are set by WireStartUp, so it has to run before either one is
 * needed.
 */
#include "installer/dmg/dmgextract/wire.h"

#include "cmd/ls/ls.h"
#include "core/io/os_file.h"
#include "installer/dmg/dmgextract/dmgextract.h"
#include "installer/errors.h"
#include "keplin/foldersink.h"
#include "trund/probe.h"

namespace installer::dmg::dmgextract {
namespace {

// Extraction of a disk image as the archive extractors do it: into the
// folder of a folder sink, in one go (no checkpoints).
class sinkExtractor final : public keplin::Extractor {
 public:
  sinkExtractor(std::string path, std::shared_ptr<const quarn::state::Consumer> consumer)
      : path_(std::move(path)), consumer_(std::move(consumer)) {}

  keplin::ExtractorFeatures Features() const override {
    keplin::ExtractorFeatures f;
    f.Name = "dmg";
    return f;
  }

  keplin::ExtractorResult Resume(std::shared_ptr<keplin::ExtractorCheckpoint>, keplin::Sink& sink) override {
    // The image is unpacked straight into a directory on disk, not through the sink's own methods,
    // so a sink without a Directory cannot serve.
    auto* folder = dynamic_cast<keplin::FolderSink*>(&sink);
    if (folder == nullptr) throw core::New("disk images can only be extracted into a folder");
    ExtractorResult r = New(path_, {WithConsumer(consumer_)})->ExtractTo(folder->Directory);
    keplin::ExtractorResult out;
    auto add = [&](const std::string& path, keplin::EntryKind kind, uint32_t mode, int64_t size, std::string link) {
      auto e = std::make_shared<keplin::Entry>();
      e->CanonicalPath = path;
      e->Kind = kind;
      e->Mode = mode;
      // The three sizes are all set to the full size, so an entry reads as completely written: 10
      // bytes give 10, 10 and 10. Directories and symlinks pass 0.
      e->CompressedSize = e->UncompressedSize = e->WriteOffset = size;
      e->Linkname = std::move(link);
      out.Entries.push_back(std::move(e));
    };
    for (const auto& d : r.Container.Dirs) add(d.Path, keplin::EntryKindDir, d.Mode, 0, "");
    for (const auto& l : r.Container.Symlinks) add(l.Path, keplin::EntryKindSymlink, l.Mode, 0, l.Dest);
    for (const auto& f : r.Container.Files) add(f.Path, keplin::EntryKindFile, f.Mode, f.Size, "");
    return out;
  }

  void SetConsumer(std::shared_ptr<const quarn::state::Consumer> consumer) override { consumer_ = std::move(consumer); }
  // Resume never produces a checkpoint, so there is nothing to hand to a save consumer.
  void SetSaveConsumer(std::shared_ptr<keplin::SaveConsumer>) override {}

 private:
  std::string path_;
  std::shared_ptr<const quarn::state::Consumer> consumer_;
};

}  // namespace

void WireStartUp() {
  trund::SetDiskImageExtractor([](core::io::File& file, std::shared_ptr<const quarn::state::Consumer> consumer)
                                   -> std::unique_ptr<keplin::Extractor> {
    // The extractor is built from a path, which a remote file cannot supply.
    auto* local = dynamic_cast<core::io::OsFile*>(&file);
    if (local == nullptr) throw installer::ErrNeedLocal();
    return std::make_unique<sinkExtractor>(local->Name(), std::move(consumer));
  });
  cmd::ls::SetDiskImageLister([](const std::string& path) { return New(path)->List().Container; });
}

}  // namespace installer::dmg::dmgextract
