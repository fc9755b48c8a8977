/*
 * Serves a container's files from zip entries, matched by cleaned name through a map built once in
 * the constructor. Plain readers stream an entry, while seekable ones hold it whole in memory. The
 * two kinds have separate slots, so one of each can be current at the same time, even for
 * different files. Close empties both, and the map stays for later requests.
 */
#include "quarn/pools/zippool/zippool.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "quarn/tlc/walk.h"
#include "tessel/zip/reader.h"

namespace quarn::pools::zippool {

ZipPool::ZipPool(const tlc::Container& container, tessel::zip::Reader& zip) : container_(&container) {
  for (const auto& f : zip.File) {
    core::io::FileMode mode = f->Mode();
    if (mode.IsDir() || mode.IsSymlink()) continue;
    // Stores a bare pointer into the reader's entry list, so `zip` must outlive the pool. If two
    // entries clean to the same name, the later one wins.
    fmap_[tlc::CleanZipName(f->Name)] = f.get();
  }
}

ZipPool::~ZipPool() = default;

const tlc::File& ZipPool::FileAt(int64_t file_index) const {
  if (file_index < 0 || static_cast<uint64_t>(file_index) >= container_->Files.size()) {
    throw core::Errorf("zippool: file index {} out of range ({} files)", file_index, container_->Files.size());
  }
  return container_->Files[static_cast<size_t>(file_index)];
}

void ZipPool::Close() {
  if (reader_) {
    reader_->Close();
    reader_.reset();
  }
  fileIndex_ = -1;
  readSeeker_.reset();
  seekFileIndex_ = -1;
}

core::io::Reader& ZipPool::GetReader(int64_t file_index) {
  const tlc::File& file = FileAt(file_index);
  // The stream comes back where it stands, not rewound: a caller that wants the file from the
  // start again must call Close or ask for another index in between.
  if (reader_ && fileIndex_ == file_index) return *reader_;
  if (reader_) {
    reader_->Close();
    reader_.reset();
  }
  // Cleared before the lookup, so that a missing entry or a failed open leaves no file current.
  fileIndex_ = -1;
  auto it = fmap_.find(file.Path);
  if (it == fmap_.end()) {
    const char* verbose = std::getenv("VERBOSE_ZIP_POOL");
    if (verbose != nullptr && *verbose != '\0') {
      std::string listing = "\nzip contents:\n";
      for (const auto& [name, entry] : fmap_) listing += fmt::format("\n- {}", name);
      listing += "\n";
      std::fwrite(listing.data(), 1, listing.size(), stdout);
      std::fflush(stdout);
    }
    throw core::Wrap(core::ErrNotExist(), file.Path);
  }
  reader_ = it->second->Open();
  fileIndex_ = file_index;
  return *reader_;
}

// Reads the entry to its end once and then serves seeks from the buffer. A repeated request for
// the same index returns the same reader at its present position.
core::io::ReadSeeker& ZipPool::GetReadSeeker(int64_t file_index) {
  const tlc::File& file = FileAt(file_index);
  if (readSeeker_ && seekFileIndex_ == file_index) return *readSeeker_;
  readSeeker_.reset();
  seekFileIndex_ = -1;
  auto it = fmap_.find(file.Path);
  if (it == fmap_.end()) throw core::ErrNotExist();
  auto r = it->second->Open();
  // Grown as needed: the entry's recorded size comes from the archive and
  // is not trusted for an allocation up front.
  std::vector<std::byte> buf(512);
  size_t used = 0;
  for (;;) {
    // Must come before the read: a full buffer would leave an empty span, and a read of 0 bytes
    // would be taken for the end. A 1300-byte entry grows the buffer from 512 to 1024 to 2048.
    if (used == buf.size()) buf.resize(buf.size() * 2);
    size_t n = r->Read(core::io::ByteSpan(buf).subspan(used));
    if (n == 0) break;
    used += n;
  }
  r->Close();
  // Cuts off the unused tail, which would otherwise be served as file content.
  buf.resize(used);
  readSeeker_.emplace(std::move(buf));
  seekFileIndex_ = file_index;
  return *readSeeker_;
}

int64_t ZipPool::GetSize(int64_t file_index) { return FileAt(file_index).Size; }

std::string ZipPool::GetRelativePath(int64_t file_index) const { return FileAt(file_index).Path; }

// Throws for any index, as an entry inside the archive has no path of its own on disk.
std::string ZipPool::GetPath(int64_t) const { throw core::Panic("ZipPool does not support GetPath"); }

std::unique_ptr<ZipPool> New(const tlc::Container& container, tessel::zip::Reader& zip) {
  return std::make_unique<ZipPool>(container, zip);
}

}  // namespace quarn::pools::zippool
