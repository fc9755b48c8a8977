/*
 * Wraps POSIX descriptors, files and folders so that a failed system call becomes an exception
 * naming the operation and the path. UniqueFd owns a descriptor, OsFile adds the name and checks
 * before each operation that it is still open, and the functions by path build on both. Calls that
 * can be interrupted by a signal are mostly repeated on EINTR. WriteFileAtomic ties the parts
 * together: a temporary file beside the target is filled, synced, closed and renamed over it, then
 * the folder is synced.
 */
#include "core/io/os_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "core/error.h"
#include "core/io/path.h"
#include "core/io/read_back.h"

namespace core::io {

// Works from the deepest folder up: an existing folder ends the recursion, and each level is
// created once its parent is there. For "a/b/c" with only "a" present, it makes "a/b" and then
// "a/b/c".
void MkdirAll(const std::string& path, uint32_t perm) {
  auto is_dir = [](const std::string& p, bool* exists) {
    struct ::stat st {};
    *exists = ::stat(p.c_str(), &st) == 0;
    return *exists && S_ISDIR(st.st_mode);
  };
  bool exists = false;
  if (is_dir(path, &exists)) return;
  // Something other than a folder has the name, so creating it could not succeed.
  if (exists) throw ErrnoError("mkdir", path, ENOTDIR);
  const std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") MkdirAll(parent, perm);
  if (::mkdir(path.c_str(), perm) != 0) {
    // Kept because the stat inside is_dir may overwrite errno before the error is thrown.
    const int e = errno;
    // Made by someone else meanwhile, or "a/b/.." that names a folder.
    if (is_dir(path, &exists)) return;
    throw ErrnoError("mkdir", path, e);
  }
}


// --- UniqueFd ---

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

UniqueFd::~UniqueFd() { Reset(); }

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void UniqueFd::Close(std::string_view name) {
  // Ownership is given up before the close, so the destructor does not close the same number again
  // after a failure. EINTR is not retried: on Linux the descriptor is gone by then, and its number
  // may already belong to another file.
  int fd = Release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw ErrnoError("close", name);
}

// --- OsFile ---

int OsFile::CheckedFd(std::string_view op) const {
  if (!fd_.Valid()) throw Wrapf(ErrClosed(), "{} {}", op, name_);
  return fd_.Get();
}

void OsFile::Close() {
  // Makes a second Close throw ErrClosed instead of passing silently.
  CheckedFd("close");
  fd_.Close(name_);
}

size_t OsFile::Read(ByteSpan buf) {
  // Comes before the test for an empty buffer, so a closed file throws even when no bytes are
  // asked for.
  int fd = CheckedFd("read");
  if (buf.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A short count is handed on as it is, and 0 means end of file; only an interrupted call is
    // repeated.
    if (n >= 0) return size_t(n);
    if (errno != EINTR) throw ErrnoError("read", name_);
  }
}

size_t OsFile::ReadAt(ByteSpan buf, int64_t offset) {
  int fd = CheckedFd("read");
  if (offset < 0) throw ErrnoError("read", name_, EINVAL);
  size_t done = 0;
  while (done < buf.size()) {
    // pread leaves the file position alone, so ReadAt does not disturb Read. For 8 bytes at offset
    // 6 of a 10-byte file, the first call gives 4, the next gives 0, and 4 is returned.
    ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, off_t(offset + int64_t(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ErrnoError("read", name_);
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return done;
}

int64_t OsFile::Seek(int64_t offset, Whence whence) {
  int fd = CheckedFd("seek");
  int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(fd, off_t(offset), w);
  if (pos < 0) throw ErrnoError("seek", name_);
  return int64_t(pos);
}

FileInfo OsFile::Stat() {
  int fd = CheckedFd("stat");
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) throw ErrnoError("stat", name_);
  return FileInfoFromStat(st, std::string(BaseName(name_)));
}

void OsFile::Write(ConstByteSpan data) {
  int fd = CheckedFd("write");
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ErrnoError("write", name_);
    }
    // Without this a write that accepts nothing would repeat forever, as data would not shrink.
    if (n == 0) throw Wrapf(ErrShortWrite(), "write {}", name_);
    data = data.subspan(size_t(n));
  }
}

void OsFile::WriteAt(ConstByteSpan data, int64_t offset) {
  int fd = CheckedFd("write");
  if (offset < 0) throw ErrnoError("write", name_, EINVAL);
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ErrnoError("write", name_);
    }
    if (n == 0) throw Wrapf(ErrShortWrite(), "write {}", name_);
    data = data.subspan(size_t(n));
    // Must advance with data, or the rest after a short write would land on top of the part
    // already written.
    offset += n;
  }
}

void OsFile::Sync() {
  int fd = CheckedFd("sync");
  if (::fsync(fd) != 0) throw ErrnoError("sync", name_);
}

void OsFile::Truncate(int64_t size) {
  int fd = CheckedFd("truncate");
  while (::ftruncate(fd, off_t(size)) != 0) {
    if (errno != EINTR) throw ErrnoError("truncate", name_);
  }
}

void OsFile::Chmod(uint32_t perm) {
  int fd = CheckedFd("chmod");
  if (::fchmod(fd, mode_t(perm)) != 0) throw ErrnoError("chmod", name_);
}

// --- by path ---

OsFile OpenFile(const std::string& path, int flags, uint32_t perm) {
  for (;;) {
    // O_CLOEXEC keeps the descriptor from leaking into programs started by exec. perm matters only
    // when the call creates the file, and the umask still applies to it.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode_t(perm));
    if (fd >= 0) return OsFile(UniqueFd(fd), path);
    if (errno != EINTR) throw ErrnoError("open", path);
  }
}

OsFile Open(const std::string& path) { return OpenFile(path, O_RDONLY); }

// Empties a file that exists already. It is opened for reading too, so the contents can be read
// back through the same object.
OsFile Create(const std::string& path) { return OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666); }

FileInfo FileInfoFromStat(const struct ::stat& st, std::string name) {
  return FileInfo(std::move(name), int64_t(st.st_size), ModeFromUnix(st.st_mode),
                  Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
}

FileInfo Stat(const std::string& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) throw ErrnoError("stat", path);
  return FileInfoFromStat(st, std::string(BaseName(path)));
}

// Describes a symbolic link itself, where Stat follows it to its target.
FileInfo Lstat(const std::string& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw ErrnoError("lstat", path);
  return FileInfoFromStat(st, std::string(BaseName(path)));
}

std::vector<std::byte> ReadFile(const std::string& path) { return ReadFile(path, kMaxReadFileSize); }

// --- atomic replacement ---

namespace {

// A fresh name beside `path`: ".<base>.tmp<random>". Created with O_EXCL, so
// a name that exists already is retried with another.
OsFile CreateTempBeside(const std::string& path, uint32_t perm) {
  std::string dir(DirName(path));
  std::string base(BaseName(path));
  // One generator per thread needs no lock. Equal names from two threads or processes are still
  // caught by O_EXCL.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    std::string tmp = JoinPath(dir, fmt::format(".{}.tmp{:016x}", base, rng()));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(perm));
    if (fd >= 0) return OsFile(UniqueFd(fd), tmp);
    // The limit ends the search when names keep colliding; other errors, such as a missing folder,
    // are thrown at once.
    if (errno == EINTR || (errno == EEXIST && attempt < 100)) continue;
    throw ErrnoError("open", tmp);
  }
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw ErrnoError("open", dir);
  // Closes the descriptor on the throwing path as well.
  UniqueFd guard(fd);
  // Some file systems cannot sync a folder; the rename is done then anyway.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) throw ErrnoError("sync", dir);
}

}  // namespace

void WriteFileAtomic(const std::string& path, uint32_t perm, const std::function<void(Writer&)>& fill) {
  // The target ends up with this new file's mode, perm less the umask; the mode of a file being
  // replaced is not carried over.
  OsFile tmp = CreateTempBeside(path, perm);
  std::string tmp_name = tmp.Name();
  try {
    fill(tmp);
    // Has to precede the rename: otherwise a crash could leave the new name pointing at data that
    // never reached the disk.
    tmp.Sync();
    tmp.Close();
    // Both names are in one folder, so the rename replaces the target in one step and readers find
    // either the old or the new contents.
    if (::rename(tmp_name.c_str(), path.c_str()) != 0) throw ErrnoError("rename", tmp_name + " " + path);
  } catch (...) {
    // Still open when fill or Sync threw; after a failed rename it is closed already, and another
    // Close would throw.
    if (tmp.IsOpen()) {
      try {
        tmp.Close();
      } catch (const core::Error&) {
        // The failure in flight is the one reported.
      }
    }
    ::unlink(tmp_name.c_str());
    throw;
  }
  // Makes the rename itself durable. It stands outside the try block because the temporary name is
  // gone; an exception from here means the target has already been replaced.
  SyncDir(std::string(DirName(path)));
}

void WriteFileAtomic(const std::string& path, ConstByteSpan data, uint32_t perm) {
  WriteFileAtomic(path, perm, [data](Writer& w) { w.Write(data); });
}

namespace {

// Takes `d` (null: the open failed with errno).
std::vector<std::string> ReadNames(DIR* d, const std::string& path) {
  // Relies on errno from the caller's open, so nothing may run in between that could change it.
  if (d == nullptr) throw ErrnoError("open", path);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a failure sets errno, so it is
    // cleared before each call.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) break;
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Saved before closedir can change it; the folder is closed first so that the throw does not
  // leak it.
  const int err = errno;
  ::closedir(d);
  if (err != 0) throw ErrnoError("readdirent", path, err);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> ReadDirNames(const std::string& path) {
  return ReadNames(::opendir(path.c_str()), path);
}

// Lists the folder that dir refers to; path is used only in error messages.
std::vector<std::string> ReadDirNamesAt(int dir, const std::string& path) {
  // Its own descriptor: fdopendir takes the one it is given, and reading
  // moves the position.
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw ErrnoError("open", path);
  DIR* d = ::fdopendir(fd);
  // On failure fdopendir has not taken the descriptor, so it is closed here. On success closedir
  // in ReadNames closes it too.
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    throw ErrnoError("open", path, err);
  }
  return ReadNames(d, path);
}

}  // namespace core::io
