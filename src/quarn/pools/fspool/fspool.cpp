/*
 * Serves a container's files by index, from a folder or from one open file standing in for them
 * all. A read request checks the index, prefers the unique reader, then the handle already open,
 * and only then opens a file through the cached root. One read handle is shared state, so asking
 * for another index ends the use of the previous reader. Writers are separate objects and leave
 * that handle alone.
 */
#include "quarn/pools/fspool/fspool.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/error.h"
#include "core/io/mode.h"
#include "core/io/os_file.h"
#include "core/io/path.h"

namespace quarn::pools::fspool {

namespace {

}  // namespace

FsPool::FsPool(const tlc::Container& container, std::string base_path)
    : container_(&container), basePath_(std::move(base_path)) {}

FsPool::~FsPool() = default;

void FsPool::SetUniqueReader(core::io::File* file) {
  // Drops a file owned from an earlier call, so the pool holds either a borrowed reader or an
  // owned one.
  ownedUnique_.reset();
  uniqueReader_ = file;
}

void FsPool::SetUniqueReader(std::unique_ptr<core::io::File> file) {
  ownedUnique_ = std::move(file);
  uniqueReader_ = ownedUnique_.get();
}

const tlc::File& FsPool::FileAt(int64_t file_index) const {
  // The sign is tested before the cast, because -1 as unsigned would become a huge number and the
  // message would still have to show -1.
  if (file_index < 0 || static_cast<uint64_t>(file_index) >= container_->Files.size()) {
    throw core::Errorf("fspool: file index {} out of range ({} files)", file_index, container_->Files.size());
  }
  return container_->Files[static_cast<size_t>(file_index)];
}

// The root is opened on first use and kept, so `create` matters only until an open succeeds. If
// the open throws, root_ stays empty and the next call tries again.
const core::io::Root& FsPool::RootFor(bool create) {
  if (!root_) {
    if (create) core::io::MkdirAll(basePath_, 0755);
    // The walk refuses every link below the base folder.
    root_ = core::io::Root::Open(basePath_, {.force_walk = true});
  }
  return *root_;
}

void FsPool::Close() {
  if (reader_) {
    // If this throws, the lines below do not run, and reader_ and fileIndex_ still describe the
    // same file.
    reader_->Close();
    reader_.reset();
  }
  fileIndex_ = -1;
}

core::io::ReadSeeker& FsPool::GetReadSeeker(int64_t file_index) {
  const tlc::File& f = FileAt(file_index);
  if (uniqueReader_ != nullptr) return *uniqueReader_;
  if (reader_ && fileIndex_ == file_index) return *reader_;
  Close();
  if (followLinks_) {
    // With links followed, this check of the path text is what stops a ".." path, as the plain
    // open below does not go through the root.
    if (!core::io::CleanBeneath(f.Path)) {
      throw core::Wrap(core::io::ErrOutsideRoot(), fmt::format("open {}", f.Path));
    }
    reader_.emplace(core::io::Open(GetPath(file_index)));
  } else {
    reader_.emplace(RootFor(false).OpenBeneath(f.Path));
  }
  // Set only after the open succeeded; after a failed open the -1 from Close stands.
  fileIndex_ = file_index;
  return *reader_;
}

core::io::Reader& FsPool::GetReader(int64_t file_index) {
  core::io::ReadSeeker& r = GetReadSeeker(file_index);
  // Needed because a reused handle or the unique reader may stand anywhere in the file.
  r.Seek(0, core::io::Whence::kStart);
  return r;
}

int64_t FsPool::GetSize(int64_t file_index) { return FileAt(file_index).Size; }

std::unique_ptr<core::io::WriteCloser> FsPool::GetWriter(int64_t file_index) {
  const tlc::File& f = FileAt(file_index);
  core::io::CreateOptions opts{
      .flags = O_WRONLY | O_TRUNC,
      .perm = core::io::OsPermissions(f.Mode, 0644),
      .parents = 0755,
  };
  return std::make_unique<core::io::OsFile>(RootFor(true).CreateBeneath(f.Path, opts));
}

std::string FsPool::GetPath(int64_t file_index) const {
  return core::io::JoinPath(basePath_, FileAt(file_index).Path);
}

std::string FsPool::GetRelativePath(int64_t file_index) const { return FileAt(file_index).Path; }

std::unique_ptr<FsPool> New(const tlc::Container& container, std::string base_path) {
  return std::make_unique<FsPool>(container, std::move(base_path));
}

}  // namespace quarn::pools::fspool
