// Files of the operating system: RAII descriptors, OsFile, opening by path,
// Stat/Lstat and atomic replacement of whole files.
//
// Errors are core::ErrnoError(op, path): "open /x/y: no such file or
// directory", so core::IsNotExist and friends work on them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/file.h"

namespace core::io {

// Owns one descriptor and closes it when destroyed (errors of that close
// are ignored; call Close to see them). Thread safety: like an int.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; leaves -1.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (ignoring errors) and takes `fd`.
  void Reset(int fd = -1);
  // Closes now; throws ErrnoError("close", name) on failure. The descriptor
  // is released either way (close is never retried on Linux).
  void Close(std::string_view name);

 private:
  int fd_ = -1;
};

// An open file of the operating system. Read/Write/Seek share the
// descriptor's position; ReadAt/WriteAt do not move it. Thread safety: ReadAt
// and WriteAt may run concurrently; everything else one thread at a time.
class OsFile final : public File, public ReadWriteSeeker, public ReadWriteCloser {
 public:
  OsFile() = default;
  // Takes ownership of fd; `name` is used in messages and by Stat.
  OsFile(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  OsFile(OsFile&&) noexcept = default;
  // The bases are interfaces without state: only the members move.
  OsFile& operator=(OsFile&& other) noexcept {
    fd_ = std::move(other.fd_);
    name_ = std::move(other.name_);
    return *this;
  }
  // Closes the descriptor if still open, ignoring errors.
  ~OsFile() override = default;

  // Releases the descriptor; throws "close <name>: ..." on failure. A second
  // Close throws "close <name>: file already closed" (core::ErrClosed()).
  void Close() override;
  // Every operation on a closed file throws "<op> <name>: file already
  // closed" (core::ErrClosed()).
  size_t Read(ByteSpan buf) override;
  size_t ReadAt(ByteSpan buf, int64_t offset) override;
  int64_t Seek(int64_t offset, Whence whence) override;
  FileInfo Stat() override;
  void Write(ConstByteSpan data) override;
  void WriteAt(ConstByteSpan data, int64_t offset);

  // Flushes the data to stable storage (fsync).
  void Sync();
  void Truncate(int64_t size);
  // Sets the permission bits (POSIX bits, passed as they are).
  void Chmod(uint32_t perm);

  const std::string& Name() const { return name_; }
  int Fd() const { return fd_.Get(); }
  bool IsOpen() const { return fd_.Valid(); }

 private:
  int CheckedFd(std::string_view op) const;
  UniqueFd fd_;
  std::string name_;
};

// Opens for reading.
OsFile Open(const std::string& path);
// Creates or truncates, read-write, mode 0666 before the umask.
OsFile Create(const std::string& path);
// open(2) with `flags` (O_CLOEXEC is always added) and `perm` (POSIX bits
// for a new file, before the umask).
OsFile OpenFile(const std::string& path, int flags, uint32_t perm = 0666);

// Creates `path` and every missing parent with `perm` (under the umask),
// like `mkdir -p`. Succeeds when it already is a folder (also when another
// process made it meanwhile). Throws ErrnoError("mkdir", path, ENOTDIR)
// when it or a parent is something else, ErrnoError("mkdir", ...) otherwise.
void MkdirAll(const std::string& path, uint32_t perm = 0755);

// Information about path, following links (Stat) or not (Lstat). Name() is
// the last element of path.
FileInfo Stat(const std::string& path);
FileInfo Lstat(const std::string& path);
// A FileInfo from a stat(2) result, named `name`.
FileInfo FileInfoFromStat(const struct ::stat& st, std::string name);

// The entry names of the folder at `path`, without "." and "..", sorted by
// their bytes. Throws ErrnoError("open", path) when it cannot be opened and
// ErrnoError("readdirent", path) when reading stops part way.
std::vector<std::string> ReadDirNames(const std::string& path);
// The same for the folder open on `dir`, read through a duplicate (the
// descriptor stays the caller's, its position untouched); `path` names it
// in errors.
std::vector<std::string> ReadDirNamesAt(int dir, const std::string& path);

// The whole content of a regular file, bounded as in read_back.h.
std::vector<std::byte> ReadFile(const std::string& path);

// Replaces `path` as a whole, so that readers see either the old or the new
// content, never a mix, even after a crash: the content is written to a
// temporary file in the same folder, synced, given `perm` (before the
// umask), renamed over `path`, and the folder is synced. On failure the
// temporary file is removed and `path` is untouched; the error names the
// failing step ("write <tmp>: no space left on device").
void WriteFileAtomic(const std::string& path, ConstByteSpan data, uint32_t perm);
// The same, with the content produced by `fill` writing into the file.
void WriteFileAtomic(const std::string& path, uint32_t perm, const std::function<void(Writer&)>& fill);

}  // namespace core::io
