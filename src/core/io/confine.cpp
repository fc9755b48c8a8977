/*
 * Carries out file operations on caller-given paths while keeping them beneath one folder held
 * open as a descriptor. An operation builds an Op for its error texts, has Rel clean the path,
 * lets Parent open the folder that holds the last element, and then acts on that element's name
 * relative to the parent's descriptor. Folders are resolved by openat2 where the kernel permits
 * it, otherwise by a walk that opens one element at a time. The two differ on links: openat2
 * follows those that stay beneath the root, the walk refuses them all. A refusal of openat2 is
 * remembered for the whole process.
 */
#include "core/io/confine.h"

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "core/io/path.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // same number on every architecture
#endif

namespace core::io {

// One shared value serves as the cause of errors whose texts differ, so callers can test for the
// cause instead of the message.
const Error& ErrOutsideRoot() {
  static const Error e = Sentinel("path leads outside the root folder");
  return e;
}

// Works on the text alone and never looks at the disk. Slashes at the start, at the end or doubled
// are dropped, so "/a//b/../c/" gives "a/c" and "/etc" means "etc" below the root. An empty result
// becomes "."; a NUL byte or a ".." that climbs above the top, as in "a/../..", gives nullopt.
std::optional<std::string> CleanBeneath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.empty()) return std::nullopt;
      size_t k = out.rfind('/');
      // Drops the last element: "a/b" becomes "a", and "a" becomes empty.
      out.resize(k == std::string::npos ? 0 : k);
      continue;
    }
    if (!out.empty()) out += '/';
    out += elem;
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

// Set once openat2 was refused by the kernel or a filter; from then on every
// root walks.
std::atomic<bool> g_openat2_refused{false};

// openat2(RESOLVE_BENEATH) of rel below dirfd; the descriptor or -errno.
int Openat2(int dirfd, const std::string& rel, uint64_t flags) {
  // Zeroed because the kernel rejects a nonzero mode when no file is to be created.
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  // A link or ".." that would leave dirfd makes the call fail with EXDEV, which callers turn into
  // ErrOutsideRoot.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // At most 65 calls are made; the last EINTR or EAGAIN is returned like any other error.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return int(fd);
    // EAGAIN: a rename raced with a ".." of a link; the kernel asks to retry.
    if ((errno == EINTR || errno == EAGAIN) && attempt < 64) continue;
    if (errno == ENOSYS || errno == EPERM) g_openat2_refused.store(true);
    return -errno;
  }
}

// Tells a refusal of the system call itself from a failure on the path. Callers answer the first
// by walking and the second by throwing.
bool Refused(int neg_errno) { return neg_errno == -ENOSYS || neg_errno == -EPERM; }

// Unlike Openat2, this returns -1 and leaves the reason in errno.
int OpenAt(int dirfd, const std::string& name, int flags, mode_t perm = 0) {
  for (;;) {
    int fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC, perm);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The stat can overwrite errno, so callers that still need the open's error save it first. A
// failed stat counts as no link.
bool IsLinkAt(int dirfd, const std::string& name) {
  struct ::stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

UniqueFd Dup(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) throw ErrnoError("dup", "");
  return UniqueFd(d);
}

// Splits a cleaned relative path (not ".") into its folder ("." for none)
// and final element.
std::pair<std::string, std::string> SplitLeaf(const std::string& rel) {
  // "a/b/c" gives {"a/b", "c"}; "c" gives {".", "c"}.
  size_t k = rel.rfind('/');
  if (k == std::string::npos) return {".", rel};
  return {rel.substr(0, k), rel.substr(k + 1)};
}

std::vector<std::string> Elements(const std::string& rel) {
  std::vector<std::string> out;
  if (rel == ".") return out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    out.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Removes name below dirfd and, when it is a folder, everything in it;
// links are removed themselves, never followed.
void RemoveAllAt(int dirfd, const std::string& name, const std::string& full) {
  // Unlinking first handles files and links in one call and uses EISDIR to recognise a folder. A
  // name that is already gone counts as removed.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR) throw ErrnoError("remove", full);
  for (int round = 0;; ++round) {
    // O_NOFOLLOW matters if the folder was replaced by a link after the unlink: the open then
    // fails instead of listing the link's target.
    int fd = OpenAt(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) return;
      throw ErrnoError("open", full);
    }
    UniqueFd dir(fd);
    // closedir closes the descriptor it was given, while dir is still needed afterwards to remove
    // the children.
    UniqueFd listing = Dup(dir.Get());
    DIR* d = ::fdopendir(listing.Get());
    if (d == nullptr) throw ErrnoError("open", full);
    listing.Release();  // owned by d now
    // Names are gathered before anything is deleted, so that deletions do not disturb the listing,
    // and the stream is closed before the recursion.
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on error; only errno, cleared beforehand, tells
      // them apart.
      errno = 0;
      struct dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        int e = errno;
        ::closedir(d);
        if (e != 0) throw ErrnoError("readdir", full, e);
        break;
      }
      std::string child = ent->d_name;
      if (child != "." && child != "..") names.push_back(std::move(child));
    }
    for (const std::string& child : names) RemoveAllAt(dir.Get(), child, full + "/" + child);
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    // Something was added meanwhile: list again, a few times at most.
    if ((errno != ENOTEMPTY && errno != EEXIST) || round >= 8) throw ErrnoError("remove", full);
  }
}

}  // namespace

// --- Root ---

Root Root::Open(const std::string& dir, RootOptions options) {
  // O_PATH is enough for an anchor and needs no read permission on the folder. A link given as dir
  // itself is followed; confinement starts below it.
  int fd = OpenAt(AT_FDCWD, dir, O_PATH | O_DIRECTORY);
  if (fd < 0) throw ErrnoError("open", dir);
  return Root(UniqueFd(fd), dir, options);
}

// Asked again in each operation, so a refusal met by one Root switches the others too.
bool Root::UsesWalk() const { return options_.force_walk || g_openat2_refused.load(); }

std::string Root::FullPath(std::string_view path) const {
  std::optional<std::string> rel = CleanBeneath(path);
  // Never throws on a bad path: what cannot be cleaned is shown as given, for use in the error
  // text.
  return JoinPath(name_, rel ? std::string_view(*rel) : path);
}

Root::Op Root::MakeOp(std::string_view op, std::string_view path) const {
  return Op{op, path, FullPath(path)};
}

std::string Root::Rel(const Op& op) const {
  // Tested before cleaning, since CleanBeneath gives nullopt for a NUL byte as well and it would
  // be reported as leading outside.
  if (op.path.find('\0') != std::string_view::npos) throw ErrnoError(op.op, op.full, EINVAL);
  std::optional<std::string> rel = CleanBeneath(op.path);
  if (!rel) {
    throw Error::MakeWithCause(fmt::format("{} {}: path leads outside {}", op.op, op.path, name_),
                               ErrOutsideRoot());
  }
  return *rel;
}

namespace {

[[noreturn]] void ThrowEscape(std::string_view op, std::string_view path, const std::string& root) {
  throw Error::MakeWithCause(
      fmt::format("{} {}: path leads outside {} through a symbolic link", op, path, root),
      ErrOutsideRoot());
}

[[noreturn]] void ThrowLink(std::string_view op, std::string_view path, const std::string& link) {
  throw Error::MakeWithCause(
      fmt::format("{} {}: {} is a symbolic link, which is not followed here", op, path, link),
      ErrOutsideRoot());
}

}  // namespace

// Expects a path cleaned by Rel. A refused openat2 falls through to the walk, so the same call
// still completes.
UniqueFd Root::OpenDir(const Op& op, const std::string& rel) const {
  if (rel == ".") return Dup(fd_.Get());
  if (!UsesWalk()) {
    int r = Openat2(fd_.Get(), rel, O_PATH | O_DIRECTORY);
    if (r >= 0) return UniqueFd(r);
    if (r == -EXDEV) ThrowEscape(op.op, op.path, name_);
    if (!Refused(r)) throw ErrnoError(op.op, op.full, -r);
  }
  UniqueFd cur;
  std::string prefix;
  for (const std::string& elem : Elements(rel)) {
    int at = cur.Valid() ? cur.Get() : fd_.Get();
    prefix = prefix.empty() ? elem : prefix + "/" + elem;
    // O_DIRECTORY is needed beside O_NOFOLLOW: with O_PATH and O_NOFOLLOW alone, a link would be
    // opened as itself instead of failing.
    int fd = OpenAt(at, elem, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
      int e = errno;
      if ((e == ENOTDIR || e == ELOOP) && IsLinkAt(at, elem)) ThrowLink(op.op, op.path, JoinPath(name_, prefix));
      throw ErrnoError(op.op, op.full, e);
    }
    cur.Reset(fd);
  }
  return cur;
}

// Tries the whole path first and goes up only on ENOENT. For "a/b/c" with only "a" present, the
// opens of "a/b/c" and "a/b" fail, "a" opens, then "b" and "c" are made on the way back. Folders
// already there keep their mode; new ones get perm less the umask.
UniqueFd Root::MkdirAll(const Op& op, const std::string& rel, uint32_t perm) const {
  if (rel == ".") return Dup(fd_.Get());
  const mode_t bits = mode_t(perm & 0777u);
  if (!UsesWalk()) {
    int r = Openat2(fd_.Get(), rel, O_PATH | O_DIRECTORY);
    if (r >= 0) return UniqueFd(r);
    if (r == -EXDEV) ThrowEscape(op.op, op.path, name_);
    if (!Refused(r)) {
      if (r != -ENOENT) throw ErrnoError(op.op, op.full, -r);
      auto [dir, leaf] = SplitLeaf(rel);
      UniqueFd parent = MkdirAll(op, dir, perm);
      // EEXIST is accepted because another process may have made the folder in between.
      if (::mkdirat(parent.Get(), leaf.c_str(), bits) != 0 && errno != EEXIST) {
        throw ErrnoError(op.op, op.full);
      }
      // Resolve again from the root: a link made meanwhile in its place is
      // judged like any other.
      r = Openat2(fd_.Get(), rel, O_PATH | O_DIRECTORY);
      if (r >= 0) return UniqueFd(r);
      if (r == -EXDEV) ThrowEscape(op.op, op.path, name_);
      if (!Refused(r)) throw ErrnoError(op.op, op.full, -r);
    }
  }
  UniqueFd cur;
  std::string prefix;
  for (const std::string& elem : Elements(rel)) {
    int at = cur.Valid() ? cur.Get() : fd_.Get();
    prefix = prefix.empty() ? elem : prefix + "/" + elem;
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
      fd = OpenAt(at, elem, O_PATH | O_DIRECTORY | O_NOFOLLOW);
      if (fd >= 0) break;
      int e = errno;
      // A missing element is created once and opened again; if it is missing a second time, the
      // error is thrown.
      if (e == ENOENT && attempt == 0) {
        if (::mkdirat(at, elem.c_str(), bits) != 0 && errno != EEXIST) throw ErrnoError(op.op, op.full);
        continue;
      }
      if ((e == ENOTDIR || e == ELOOP) && IsLinkAt(at, elem)) ThrowLink(op.op, op.path, JoinPath(name_, prefix));
      throw ErrnoError(op.op, op.full, e);
    }
    cur.Reset(fd);
  }
  return cur;
}

// The leaf is returned unresolved, so it may be a link and the caller must choose flags that deal
// with it. For paths directly below the root the root's own descriptor is lent, so the result must
// not outlive this Root. Without make_parents, a missing folder is an error.
Beneath Root::Parent(const Op& op, const std::string& rel, std::optional<uint32_t> make_parents) const {
  if (rel == ".") return Beneath{DirFd::Borrowed(fd_.Get()), "."};
  auto [dir, leaf] = SplitLeaf(rel);
  if (dir == ".") return Beneath{DirFd::Borrowed(fd_.Get()), std::move(leaf)};
  UniqueFd parent = make_parents ? MkdirAll(op, dir, *make_parents) : OpenDir(op, dir);
  return Beneath{DirFd(std::move(parent)), std::move(leaf)};
}

Beneath Root::ResolveParent(std::string_view path) const {
  Op op = MakeOp("open", path);
  return Parent(op, Rel(op), std::nullopt);
}

OsFile Root::OpenBeneath(std::string_view path) const {
  // Without O_NONBLOCK, opening a FIFO waits for a writer, for good when
  // none comes; the flag means nothing to files and folders.
  constexpr int flags = O_NONBLOCK | O_NOCTTY;
  Op op = MakeOp("open", path);
  std::string rel = Rel(op);
  if (!UsesWalk()) {
    int r = Openat2(fd_.Get(), rel, O_RDONLY | flags);
    if (r >= 0) return OsFile(UniqueFd(r), op.full);
    if (r == -EXDEV) ThrowEscape(op.op, op.path, name_);
    if (!Refused(r)) throw ErrnoError(op.op, op.full, -r);
  }
  Beneath b = Parent(op, rel, std::nullopt);
  // Reached only when walking. O_NOFOLLOW makes a link as last element fail with ELOOP, which is
  // then reported as a link.
  int fd = OpenAt(b.parent.Get(), b.leaf, O_RDONLY | O_NOFOLLOW | flags);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP && IsLinkAt(b.parent.Get(), b.leaf)) ThrowLink(op.op, op.path, op.full);
    throw ErrnoError(op.op, op.full, e);
  }
  return OsFile(UniqueFd(fd), op.full);
}

// Opens the leaf in up to four steps: as an existing file when that is likely, then exclusively as
// new, then as whatever is there, and last after removing a link. If the caller's flags hold
// O_EXCL, the third step fails with EEXIST again and that is thrown.
OsFile Root::CreateBeneath(std::string_view path, const CreateOptions& opts, bool* existed) const {
  Op op = MakeOp("open", path);
  std::string rel = Rel(op);
  if (rel == ".") throw ErrnoError(op.op, op.full, EISDIR);
  Beneath b = Parent(op, rel, opts.parents);
  const mode_t perm = mode_t(opts.perm & 0777u);
  int fd = -1;
  bool found = false;
  if (opts.likely_there && (opts.flags & O_EXCL) == 0) {
    // A link or nothing there fails this open: the usual way deals with both.
    fd = OpenAt(b.parent.Get(), b.leaf, opts.flags | O_NOFOLLOW, perm);
    found = fd >= 0;
  }
  // Most files are new: making it exclusively also tells whether it was there.
  if (fd < 0) {
    fd = OpenAt(b.parent.Get(), b.leaf, opts.flags | O_CREAT | O_EXCL | O_NOFOLLOW, perm);
    found = fd < 0 && errno == EEXIST;
  }
  if (found && fd < 0) {
    // O_CREAT stays set in case the file vanished since the exclusive attempt.
    fd = OpenAt(b.parent.Get(), b.leaf, opts.flags | O_CREAT | O_NOFOLLOW, perm);
    if (fd < 0 && errno == ELOOP && IsLinkAt(b.parent.Get(), b.leaf)) {
      // Never write through a link: it goes, its target stays untouched.
      if (::unlinkat(b.parent.Get(), b.leaf.c_str(), 0) != 0 && errno != ENOENT) {
        throw ErrnoError("remove", op.full);
      }
      fd = OpenAt(b.parent.Get(), b.leaf, opts.flags | O_CREAT | O_NOFOLLOW, perm);
    }
  }
  // Set even when the call goes on to throw, and true when a link was replaced.
  if (existed != nullptr) *existed = found;
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP && IsLinkAt(b.parent.Get(), b.leaf)) ThrowLink(op.op, op.path, op.full);
    throw ErrnoError(op.op, op.full, e);
  }
  return OsFile(UniqueFd(fd), op.full);
}

UniqueFd Root::MkdirAllBeneath(std::string_view path, uint32_t perm) const {
  Op op = MakeOp("mkdir", path);
  return MkdirAll(op, Rel(op), perm);
}

void Root::SymlinkBeneath(std::string_view target, std::string_view path,
                          std::optional<uint32_t> parents) const {
  Op op = MakeOp("symlink", path);
  std::string rel = Rel(op);
  // A NUL byte would silently cut the target short at c_str().
  if (rel == "." || target.find('\0') != std::string_view::npos) throw ErrnoError(op.op, op.full, EINVAL);
  Beneath b = Parent(op, rel, parents);
  // symlinkat fails on an existing name, so whatever is there goes first, a folder with all its
  // contents. The target text is stored unchanged; where it leads is judged when a path through it
  // is opened.
  RemoveAllAt(b.parent.Get(), b.leaf, op.full);
  std::string text(target);
  if (::symlinkat(text.c_str(), b.parent.Get(), b.leaf.c_str()) != 0) throw ErrnoError(op.op, op.full);
}

void Root::RemoveBeneath(std::string_view path) const {
  Op op = MakeOp("remove", path);
  std::string rel = Rel(op);
  if (rel == ".") throw ErrnoError(op.op, op.full, EINVAL);
  Beneath b = Parent(op, rel, std::nullopt);
  if (::unlinkat(b.parent.Get(), b.leaf.c_str(), 0) == 0) return;
  int e = errno;
  // A folder is removed only when empty; otherwise the second call's error, such as ENOTEMPTY, is
  // the one reported.
  if (e == EISDIR) {
    if (::unlinkat(b.parent.Get(), b.leaf.c_str(), AT_REMOVEDIR) == 0) return;
    e = errno;
  }
  throw ErrnoError(op.op, op.full, e);
}

void Root::RemoveAllBeneath(std::string_view path) const {
  Op op = MakeOp("remove", path);
  std::string rel = Rel(op);
  if (rel == ".") throw ErrnoError(op.op, op.full, EINVAL);
  std::optional<Beneath> b;
  try {
    b = Parent(op, rel, std::nullopt);
  } catch (const Error& e) {
    // A missing parent means there is nothing to remove, which counts as success.
    if (IsNotExist(e)) return;
    throw;
  }
  RemoveAllAt(b->parent.Get(), b->leaf, op.full);
}

FileInfo Root::LstatBeneath(std::string_view path) const {
  Op op = MakeOp("lstat", path);
  std::string rel = Rel(op);
  Beneath b = Parent(op, rel, std::nullopt);
  struct ::stat st {};
  if (::fstatat(b.parent.Get(), b.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    throw ErrnoError(op.op, op.full);
  }
  // For the root the leaf is just ".", so the name comes from the path the Root was opened with.
  return FileInfoFromStat(st, rel == "." ? std::string(BaseName(name_)) : b.leaf);
}

void Root::ChmodBeneath(std::string_view path, uint32_t perm) const {
  Op op = MakeOp("chmod", path);
  std::string rel = Rel(op);
  Beneath b = Parent(op, rel, std::nullopt);
  const mode_t bits = mode_t(perm & 0777u);
  if (::syscall(SYS_fchmodat2, b.parent.Get(), b.leaf.c_str(), bits, AT_SYMLINK_NOFOLLOW) == 0) return;
  // EPERM can mean a filtered call or a lack of rights; in the second case the chmod below fails
  // too and reports it.
  if (errno != ENOSYS && errno != EPERM) throw ErrnoError(op.op, op.full);
  // Older kernels: pin the inode without following a link, then change it
  // through its descriptor's /proc entry.
  int fd = OpenAt(b.parent.Get(), b.leaf, O_PATH | O_NOFOLLOW);
  if (fd < 0) throw ErrnoError(op.op, op.full);
  UniqueFd pinned(fd);
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) throw ErrnoError(op.op, op.full);
  if (S_ISLNK(st.st_mode)) throw ErrnoError(op.op, op.full, EOPNOTSUPP);
  // fchmod rejects an O_PATH descriptor, hence the detour. The entry leads to the pinned inode,
  // even if the name has since been given to something else.
  std::string proc = fmt::format("/proc/self/fd/{}", fd);
  if (::chmod(proc.c_str(), bits) != 0) throw ErrnoError(op.op, op.full);
}

}  // namespace core::io
