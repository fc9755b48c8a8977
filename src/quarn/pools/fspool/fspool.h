// The folder pool: the files of a container read from and written to a
// folder (or, for a single-file build, one open file serving every index).
//
// Container paths are joined below the base folder and resolved beneath a
// descriptor of it without following any symbolic link on the way, so a
// path from a patch or signature can neither climb out with ".." nor be
// redirected by a link standing in the folder; such a path is refused with
// an error naming it, and nothing is opened or created for it.
//
// Thread safety: one thread at a time (the current read handle is shared
// state). Give every worker its own pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/io/confine.h"
#include "core/io/file.h"
#include "core/io/os_file.h"
#include "quarn/tlc/container.h"
#include "quarn/wsync/pool.h"

namespace quarn::pools::fspool {

class FsPool final : public wsync::WritablePool {
 public:
  // A pool over `container` (borrowed: it must outlive the pool) below
  // `base_path`. Nothing is opened until a file is asked for.
  FsPool(const tlc::Container& container, std::string base_path);
  ~FsPool() override;

  // Reads follow symbolic links, even out of the base folder: only for a
  // folder the user chose and walked with links dereferenced, whose
  // container lists files below links. Writers never follow links.
  void SetFollowLinks(bool follow) { followLinks_ = follow; }

  // Makes `file` serve every index (single-file builds). The pool borrows
  // it (or owns it, second form) and never closes it.
  void SetUniqueReader(core::io::File* file);
  void SetUniqueReader(std::unique_ptr<core::io::File> file);

  // Closes the open read handle, if any (its close error is thrown; the
  // handle then stays current). The unique reader is not closed.
  void Close() override;

  // The unique reader at its position, the open handle of `file_index` at
  // its position, or the file opened afresh (the previous handle closed
  // first). Throws the open error as it is (no file is then current), an
  // error for an index out of range, or a refusal for a path leaving the
  // base folder. The reader stays owned by the pool.
  core::io::ReadSeeker& GetReadSeeker(int64_t file_index) override;

  // GetReadSeeker, then a seek to byte 0.
  core::io::Reader& GetReader(int64_t file_index) override;

  // The size the container records; no file-system access.
  int64_t GetSize(int64_t file_index) override;

  // Creates the file's missing parent folders (0755) and opens it
  // write-only, created when missing and truncated, with the file's mode
  // OR 0644 for a new file (through the mode policy: setuid, setgid and
  // sticky dropped). A link standing at the file's place is replaced, never
  // followed. The caller owns and closes the writer.
  std::unique_ptr<core::io::WriteCloser> GetWriter(int64_t file_index) override;

  // The base path joined with the file's container path (display form).
  std::string GetPath(int64_t file_index) const;
  // The file's container path.
  std::string GetRelativePath(int64_t file_index) const;

 private:
  const tlc::File& FileAt(int64_t file_index) const;
  const core::io::Root& RootFor(bool create);

  const tlc::Container* container_;
  std::string basePath_;
  int64_t fileIndex_ = -1;
  std::optional<core::io::OsFile> reader_;
  core::io::File* uniqueReader_ = nullptr;
  std::unique_ptr<core::io::File> ownedUnique_;
  std::optional<core::io::Root> root_;
  bool followLinks_ = false;
};

// A new folder pool with no file open.
std::unique_ptr<FsPool> New(const tlc::Container& container, std::string base_path);

}  // namespace quarn::pools::fspool
