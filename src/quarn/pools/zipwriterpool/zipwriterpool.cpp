/*
 * Writes a container into a zip archive through a borrowed zip writer. GetWriter opens one entry
 * for a file and hands back a thin wrapper over the zip writer's own stream, so finish with one
 * file before asking for the next. Close then adds the links and folders and ends the archive, so
 * it comes once, after the last file.
 */
#include "quarn/pools/zipwriterpool/zipwriterpool.h"

#include "core/error.h"
#include "core/time.h"
#include "tessel/zip/header.h"
#include "tessel/zip/writer.h"

namespace quarn::pools::zipwriterpool {

namespace {

// Hands the zip writer's entry out as a WriteCloser; the entry ends when
// the next one starts, so closing does nothing.
class EntryWriter final : public core::io::WriteCloser {
 public:
  explicit EntryWriter(core::io::Writer& w) : w_(&w) {}
  void Write(core::io::ConstByteSpan data) override { w_->Write(data); }
  void Close() override {}

 private:
  core::io::Writer* w_;
};

const core::Error& ErrNotReadable() {
  static const core::Error err = core::Sentinel("zipwriterpool is not readable");
  return err;
}

}  // namespace

ZipWriterPool::ZipWriterPool(const tlc::Container& container, tessel::zip::Writer& zw)
    : container_(&container), zw_(&zw) {}

ZipWriterPool::~ZipWriterPool() = default;

core::io::ReadSeeker& ZipWriterPool::GetReadSeeker(int64_t) { throw ErrNotReadable(); }

core::io::Reader& ZipWriterPool::GetReader(int64_t) { throw ErrNotReadable(); }

int64_t ZipWriterPool::GetSize(int64_t) { return 0; }

std::unique_ptr<core::io::WriteCloser> ZipWriterPool::GetWriter(int64_t file_index) {
  if (file_index < 0 || static_cast<uint64_t>(file_index) >= container_->Files.size()) {
    throw core::Errorf("zipwriterpool: file index {} out of range ({} files)", file_index,
                       container_->Files.size());
  }
  const tlc::File& f = container_->Files[static_cast<size_t>(file_index)];
  // Adding to the end of a deque leaves references to its earlier elements valid, as the zip
  // writer needs; a vector could move them.
  tessel::zip::FileHeader& fh = headers_.emplace_back();
  fh.Name = f.Path;
  fh.UncompressedSize64 = static_cast<uint64_t>(f.Size);
  fh.Method = 8;
  fh.SetMode(f.Mode);
  fh.SetModTime(core::Time::Now());
  return std::make_unique<EntryWriter>(zw_->CreateHeader(fh));
}

void ZipWriterPool::Close() {
  for (const auto& l : container_->Symlinks) {
    tessel::zip::FileHeader& fh = headers_.emplace_back();
    fh.Name = l.Path;
    fh.Method = 0;
    // The link bit is set here, so the entry is a link even if the container's mode lacks it.
    fh.SetMode(core::io::FileMode(l.Mode) | core::io::kModeSymlink);
    zw_->CreateHeader(fh).Write(core::io::AsBytes(l.Dest));
  }
  for (const auto& d : container_->Dirs) {
    tessel::zip::FileHeader& fh = headers_.emplace_back();
    // The trailing slash is what marks a zip entry as a folder: bin becomes bin/.
    fh.Name = d.Path + "/";
    fh.SetMode(d.Mode);
    fh.SetModTime(core::Time::Now());
    zw_->CreateHeader(fh);
  }
  zw_->Close();
}

std::unique_ptr<ZipWriterPool> New(const tlc::Container& container, tessel::zip::Writer& zw) {
  return std::make_unique<ZipWriterPool>(container, zw);
}

}  // namespace quarn::pools::zipwriterpool
