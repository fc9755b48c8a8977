#include "keplin/foldersink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/io/mode.h"
#include "keplin/keplin.h"

namespace keplin {

const core::Error& ErrDestinationFolder() {
  static const core::Error e = core::Sentinel("refusing to replace the destination folder itself");
  return e;
}

uint32_t CurrentUmask() {
  static const uint32_t mask = [] {
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
      char line[256];
      unsigned m = 0;
      bool found = false;
      while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "Umask: %o", &m) == 1) {
          found = true;
          break;
        }
      }
      std::fclose(f);
      if (found) return static_cast<uint32_t>(m & 0777u);
    }
    // Older kernels: read it by setting it, at once put back.
    mode_t m = ::umask(022);
    ::umask(m);
    return static_cast<uint32_t>(m & 0777u);
  }();
  return mask;
}

// The sink's EntryWriter: an open file and the entry whose WriteOffset it
// advances.
class FolderSink::Writer final : public EntryWriter {
 public:
  // `trim`: the file held bytes before (preallocated zeros, an earlier
  // attempt) that Close cuts off past what was written; `size`: how many,
  // when known (else -1: Close looks).
  Writer(core::io::OsFile f, std::shared_ptr<Entry> entry, bool trim, int64_t size)
      : f_(std::move(f)), entry_(std::move(entry)), trim_(trim), size_(size) {}

  void Write(core::io::ConstByteSpan data) override {
    if (!f_.IsOpen()) throw core::Wrap(core::ErrClosed(), fmt::format("write {}", f_.Name()));
    const std::byte* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t n = ::write(f_.Fd(), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw core::ErrnoError("write", f_.Name());
      }
      if (n == 0) throw core::Wrap(core::ErrShortWrite(), fmt::format("write {}", f_.Name()));
      entry_->WriteOffset += n;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  void Sync() override {
    if (!f_.IsOpen()) throw core::Wrap(core::ErrClosed(), fmt::format("sync {}", f_.Name()));
    // The bytes and the size are what a resume needs; times can wait.
    if (::fdatasync(f_.Fd()) != 0) throw core::ErrnoError("sync", f_.Name());
  }

  SyncFunc SyncLater() override {
    if (!f_.IsOpen()) throw core::Wrap(core::ErrClosed(), fmt::format("sync {}", f_.Name()));
    // Its own descriptor: the job may run after this writer closed.
    int fd = ::fcntl(f_.Fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw core::ErrnoError("dup", f_.Name());
    auto dup = std::make_shared<core::io::UniqueFd>(fd);
    // The whole file system, not only this file: the entries finished since
    // the last save were never synced, and the checkpoint counts them done.
    return [dup, name = f_.Name()] {
      if (::syncfs(dup->Get()) != 0) throw core::ErrnoError("sync", name);
    };
  }

  bool SkipsHoles() const override { return true; }

  void WriteHole(int64_t n) override {
    assert(n >= 0);
    if (!f_.IsOpen()) throw core::Wrap(core::ErrClosed(), fmt::format("write {}", f_.Name()));
    const int64_t at = entry_->WriteOffset;
    if (n > std::numeric_limits<int64_t>::max() - at) {
      throw core::ErrnoError("seek", f_.Name(), EFBIG);
    }
    if (trim_) {
      // Old bytes stand where the hole goes (an earlier file, preallocated
      // blocks): they become a hole too, or zeros.
      const int64_t old_end = std::min(OldSize(), at + n);
      if (at < old_end) Zero(at, old_end - at);
    }
    if (::lseek(f_.Fd(), at + n, SEEK_SET) < 0) throw core::ErrnoError("seek", f_.Name());
    entry_->WriteOffset = at + n;
    holes_ = true;
  }

  void Close() override {
    if (!f_.IsOpen()) return;
    if (holes_) {
      // A trailing hole is the file's length only once it is set.
      struct stat st {};
      if (::fstat(f_.Fd(), &st) != 0) throw core::ErrnoError("stat", f_.Name());
      if (st.st_size != entry_->WriteOffset) f_.Truncate(entry_->WriteOffset);
    } else if (trim_) {
      if (OldSize() > entry_->WriteOffset) f_.Truncate(entry_->WriteOffset);
    }
    f_.Close();
  }

 private:
  // The size the file had when it was opened (trim_ only).
  int64_t OldSize() {
    if (size_ < 0) {
      struct stat st {};
      if (::fstat(f_.Fd(), &st) != 0) throw core::ErrnoError("stat", f_.Name());
      size_ = st.st_size;
    }
    return size_;
  }

  // Makes [at, at+n) of the file read as zeros, freeing its blocks where
  // the file system can; the position is left as it was.
  void Zero(int64_t at, int64_t n) {
    if (::fallocate(f_.Fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, n) == 0) return;
    if (errno != EOPNOTSUPP && errno != ENOSYS) throw core::ErrnoError("fallocate", f_.Name());
    static constexpr std::byte zeros[64 * 1024] = {};
    while (n > 0) {
      const size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(sizeof zeros)));
      const ssize_t w = ::pwrite(f_.Fd(), zeros, k, at);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw core::ErrnoError("write", f_.Name());
      }
      at += w;
      n -= w;
    }
  }

  core::io::OsFile f_;
  std::shared_ptr<Entry> entry_;
  bool trim_;
  int64_t size_;  // trim_: the size at open, -1 until known
  bool holes_ = false;
};

FolderSink::FolderSink(std::string directory, std::shared_ptr<const quarn::state::Consumer> consumer)
    : Directory(std::move(directory)), Consumer(std::move(consumer)), umask_(CurrentUmask()) {}

FolderSink::~FolderSink() = default;

const core::io::Root& FolderSink::Root() {
  if (!root_) {
    core::io::MkdirAll(Directory, 0777);
    root_.emplace(core::io::Root::Open(Directory));
  }
  return *root_;
}

std::string FolderSink::Rel(std::string_view op, std::string_view path) {
  std::optional<std::string> rel = core::io::CleanBeneath(path);
  if (!rel) {
    throw core::WithCause(fmt::format("{} {}: path leads outside {}", op, path, Directory),
                          core::io::ErrOutsideRoot());
  }
  // A name that ends in a line break lands at the name without it.
  size_t end = rel->find_last_not_of("\r\n");
  if (end + 1 != rel->size()) {
    rel = core::io::CleanBeneath(end == std::string::npos ? std::string_view() : std::string_view(*rel).substr(0, end + 1));
    if (!rel) {
      throw core::WithCause(fmt::format("{} {}: path leads outside {}", op, path, Directory),
                            core::io::ErrOutsideRoot());
    }
  }
  return *rel;
}

namespace {

[[noreturn]] void ThrowFolderItself(std::string_view op, const Entry& entry) {
  throw core::Wrap(ErrDestinationFolder(), fmt::format("{} {}", op, entry.CanonicalPath));
}

bool IsErrno(const core::Error& e, int code) {
  const core::SysError* s = core::As<core::SysError>(e);
  return s != nullptr && s->code == code;
}

}  // namespace

core::io::OsFile FolderSink::OpenFile(const Entry& entry, const std::string& rel, bool* was_there, bool fresh) {
  const core::io::Root& root = Root();
  const uint32_t perm = core::io::OsPermissions(entry.Mode);
  core::io::CreateOptions opts;
  opts.flags = O_WRONLY;
  opts.perm = perm;
  opts.parents = 0777;
  opts.likely_there = fresh;
  bool existed = false;
  auto open = [&] { return root.CreateBeneath(rel, opts, &existed); };
  core::io::OsFile f;
  try {
    f = open();
  } catch (const core::Error& e) {
    // A read-only file from an earlier attempt (or a preallocated one) is
    // ours to continue: give the owner write access back, then retry.
    if (!IsErrno(e, EACCES)) throw;
    root.ChmodBeneath(rel, perm | 0600);
    f = open();
  }
  if (existed && !fresh) f.Chmod(perm & ~umask_);
  if (was_there != nullptr) *was_there = existed;
  return f;
}

void FolderSink::CloseWriter(bool warn) {
  if (!writer_) return;
  std::shared_ptr<Writer> w = std::move(writer_);
  writer_.reset();
  if (!warn) {
    w->Close();
    return;
  }
  try {
    w->Close();
  } catch (const core::Error& e) {
    if (Consumer) Consumer->Warnf("folder_sink could not close last writer: {}", e.Message());
  }
}

void FolderSink::Close() { CloseWriter(false); }

std::shared_ptr<EntryWriter> FolderSink::GetWriter(std::shared_ptr<Entry> entry) {
  std::string rel = Rel("open", entry->CanonicalPath);
  if (rel == ".") ThrowFolderItself("open", *entry);
  reserved_.erase(rel);
  // A file Preallocate made in this run: known mode and size.
  int64_t fresh_size = -1;
  if (auto it = preallocated_.find(rel); it != preallocated_.end()) {
    fresh_size = it->second;
    preallocated_.erase(it);
  }
  bool existed = false;
  core::io::OsFile f = OpenFile(*entry, rel, &existed, fresh_size >= 0);
  if (!existed) fresh_size = -1;  // removed since: made anew just now
  const int64_t offset = entry->WriteOffset < 0 ? 0 : entry->WriteOffset;
  entry->WriteOffset = offset;
  if (offset > 0) f.Seek(offset, core::io::Whence::kStart);
  // Bytes past the offset (a tail written after the last checkpoint) go; a
  // shorter file grows with zeros. A file written from its start keeps its
  // blocks (Preallocate's zeros are overwritten in place) and loses what is
  // left past the end when its writer closes. A file made just now is empty.
  if (offset > 0) f.Truncate(offset);
  CloseWriter(true);
  writer_ = std::make_shared<Writer>(std::move(f), std::move(entry), existed && offset == 0,
                                     offset == 0 ? fresh_size : -1);
  return writer_;
}

void FolderSink::Mkdir(const Entry& entry) {
  std::string rel = Rel("mkdir", entry.CanonicalPath);
  const core::io::Root& root = Root();
  if (rel == ".") return;
  reserved_.erase(rel);
  bool there = false;
  bool is_dir = false;
  try {
    core::io::FileInfo info = root.LstatBeneath(rel);
    there = true;
    is_dir = info.IsDir();
  } catch (const core::Error& e) {
    if (core::Is(e, core::io::ErrOutsideRoot())) throw;
    // Not there, or not reachable: making it says what is wrong.
  }
  if (is_dir) return;
  if (there) root.RemoveBeneath(rel);
  root.MkdirAllBeneath(rel, 0755);
}

void FolderSink::Nuke() {
  CloseWriter(false);
  reserved_.clear();
  root_.reset();
  std::error_code ec;
  std::filesystem::remove_all(Directory, ec);
  if (ec) throw core::ErrnoError("remove", Directory, ec.value());
}

void FolderSink::Preallocate(const Entry& entry) {
  std::string rel = Rel("open", entry.CanonicalPath);
  if (rel == ".") ThrowFolderItself("open", entry);
  bool existed = false;
  core::io::OsFile f = OpenFile(entry, rel, &existed);
  if (!existed) {
    // Ours from now on, even when reserving fails below.
    struct stat st {};
    if (::fstat(f.Fd(), &st) != 0) throw core::ErrnoError("stat", f.Name());
    reserved_[rel] = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  const int64_t size = existed ? f.Seek(0, core::io::Whence::kEnd) : 0;
  int64_t grow = entry.UncompressedSize - size;
  if (grow >= 1) {
    if (!budget_) {
      // The archive's word on sizes is not the disk's: what is free now is
      // the most a reservation may take.
      struct statvfs vfs {};
      budget_ = std::numeric_limits<int64_t>::max();
      if (::fstatvfs(f.Fd(), &vfs) == 0 && vfs.f_frsize > 0 &&
          vfs.f_bavail <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / vfs.f_frsize) {
        budget_ = static_cast<int64_t>(vfs.f_bavail * vfs.f_frsize);
      }
    }
    if (grow > *budget_) {
      Debugf("folder_sink: not reserving {} bytes for {}: {} bytes of free space left", grow, rel, *budget_);
      grow = 0;
    } else {
      *budget_ -= grow;
    }
  }
  if (grow >= 1) {
    int r = ::fallocate(f.Fd(), 0, size, grow);
    if (r != 0) {
      if (errno != EOPNOTSUPP && errno != ENOSYS) throw core::ErrnoError("fallocate", f.Name());
      std::vector<std::byte> zeros(64 * 1024);
      int64_t left = grow;
      while (left > 0) {
        size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
        f.Write(core::io::ConstByteSpan(zeros.data(), n));
        left -= static_cast<int64_t>(n);
      }
    }
  }
  f.Close();
  if (existed) {
    preallocated_.erase(rel);  // a second entry of that path: size unknown again
  } else {
    preallocated_[rel] = std::max<int64_t>(size + grow, 0);
  }
}

void FolderSink::RemovePreallocated() {
  std::optional<core::Error> first;
  std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> reserved;
  reserved.swap(reserved_);
  for (const auto& [rel, id] : reserved) {
    preallocated_.erase(rel);
    try {
      core::io::Beneath b = Root().ResolveParent(rel);
      struct stat st {};
      if (::fstatat(b.parent.Get(), b.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        throw core::ErrnoError("stat", Root().FullPath(rel));
      }
      // Something else stands there now (made through another path): not ours.
      if (static_cast<uint64_t>(st.st_dev) != id.first || static_cast<uint64_t>(st.st_ino) != id.second) continue;
      if (::unlinkat(b.parent.Get(), b.leaf.c_str(), 0) != 0 && errno != ENOENT) {
        throw core::ErrnoError("remove", Root().FullPath(rel));
      }
    } catch (const core::Error& e) {
      if (core::IsNotExist(e)) continue;
      if (!first) first = e;
    }
  }
  if (first) throw *first;
}

void FolderSink::Discard(const Entry& entry) {
  CloseWriter(true);
  std::string rel = Rel("remove", entry.CanonicalPath);
  if (rel == ".") return;
  reserved_.erase(rel);
  try {
    core::io::FileInfo info = Root().LstatBeneath(rel);
    if (info.IsDir()) return;
    Root().RemoveBeneath(rel);
  } catch (const core::Error& e) {
    if (!core::IsNotExist(e)) throw;
  }
}

void FolderSink::Symlink(const Entry& entry, std::string_view target) {
  std::string rel = Rel("symlink", entry.CanonicalPath);
  if (rel == ".") ThrowFolderItself("symlink", entry);
  reserved_.erase(rel);
  Root().SymlinkBeneath(target, rel, 0777);
}

void FolderSink::Hardlink(const Entry& entry, std::string_view target) {
  std::string rel = Rel("link", entry.CanonicalPath);
  if (rel == ".") ThrowFolderItself("link", entry);
  std::string trel = Rel("link", target);
  if (trel == rel) return;  // a link to itself: the file is there already
  reserved_.erase(rel);
  const core::io::Root& root = Root();
  core::io::FileInfo info = root.LstatBeneath(trel);
  if (info.Mode().IsSymlink()) {
    core::io::Beneath b = root.ResolveParent(trel);
    std::vector<char> buf(4096);
    ssize_t n = ::readlinkat(b.parent.Get(), b.leaf.c_str(), buf.data(), buf.size());
    if (n < 0) throw core::ErrnoError("readlink", root.FullPath(trel));
    root.SymlinkBeneath(std::string_view(buf.data(), static_cast<size_t>(n)), rel, 0777);
    return;
  }
  if (!info.Mode().IsRegular()) {
    throw core::Errorf("link {}: target {} is not a regular file", entry.CanonicalPath, target);
  }
  core::io::OsFile src = root.OpenBeneath(trel);
  Entry copy = entry;
  copy.Mode = info.Mode().Perm().Bits();
  core::io::OsFile dst = OpenFile(copy, rel);
  dst.Truncate(0);
  core::io::Copy(dst, src);
  dst.Close();
}

}  // namespace keplin
