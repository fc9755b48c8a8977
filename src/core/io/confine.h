// Confinement of paths that come from outside (archive entries, patch and
// container paths, peers, API replies, plan files) to one root folder.
//
// A path is first cleaned as '/'-separated text and made relative to the
// root: a leading '/' lands below the root, "", "." and "/" name the root
// itself, and a ".." that would climb above the root refuses the path (also
// when later elements would climb back in: the answer must not depend on the
// root's own name). It is then resolved beneath a descriptor of the root
// with openat2(RESOLVE_BENEATH): symbolic links in it are followed only
// while they stay inside; absolute links and links that climb out are
// refused. Where the kernel or a seccomp filter refuses openat2 (ENOSYS,
// EPERM), a component-by-component walk with O_NOFOLLOW is used instead,
// which refuses every link on the way.
//
// The final element is never followed when something is created, written,
// removed or examined: a link standing where a file goes is replaced, a link
// being removed is removed itself, and link targets are stored unchanged
// (they are data; nothing written later follows them out).
//
// Refusals throw an error whose cause is ErrOutsideRoot() and whose text
// names the operation, the given path and the root ("open ../x: path leads
// outside /games/a"). Failures of the system throw core::ErrnoError(op,
// <root>/<cleaned path>), so core::IsNotExist etc. work on them.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/io/os_file.h"

namespace core::io {

// "path leads outside the root folder": the cause of every refusal.
const Error& ErrOutsideRoot();

// The path made relative to a root, cleaned as text: "." for the root
// itself, otherwise elements joined by '/' with no "", "." or "..".
// nullopt when a ".." climbs above the root or the path holds a NUL byte.
std::optional<std::string> CleanBeneath(std::string_view path);

struct RootOptions {
  // Use the component-by-component walk even where openat2 works (tests,
  // and callers that want every link refused).
  bool force_walk = false;
};

// A folder descriptor, owned, or borrowed from a Root when the folder is
// the root itself (no descriptor is duplicated for what lies at the top).
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(UniqueFd owned) : owned_(std::move(owned)), fd_(owned_.Get()) {}
  static DirFd Borrowed(int fd) {
    DirFd d;
    d.fd_ = fd;
    return d;
  }
  DirFd(DirFd&& other) noexcept : owned_(std::move(other.owned_)), fd_(std::exchange(other.fd_, -1)) {}
  DirFd& operator=(DirFd&& other) noexcept {
    owned_ = std::move(other.owned_);
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  int Get() const { return fd_; }

 private:
  UniqueFd owned_;
  int fd_ = -1;
};

// The folder that holds a path's final element, and that element, for the
// caller's own *at calls. `leaf` is "." when the path is the root itself.
// The folder's descriptor may be the Root's own: the Root must outlive it.
struct Beneath {
  DirFd parent;  // O_PATH descriptor of the folder
  std::string leaf;
};

struct CreateOptions {
  // Access mode and O_TRUNC / O_APPEND / O_EXCL; O_CREAT, O_NOFOLLOW and
  // O_CLOEXEC are always added.
  int flags = O_WRONLY | O_TRUNC;
  // POSIX permission bits for a new file (before the umask); only the nine
  // permission bits are used (see OsPermissions in mode.h).
  uint32_t perm = 0666;
  // When set, missing parent folders are made with these bits first.
  std::optional<uint32_t> parents = std::nullopt;
  // The file is most likely there (this process made it a moment ago): it is
  // opened as it is first, which spares the exclusive create that tells a
  // new file. Ignored with O_EXCL.
  bool likely_there = false;
};

// A root folder, held open by descriptor. Thread safety: every operation is
// const and may run from several threads at once.
class Root {
 public:
  // Opens `dir` (links in `dir` itself are followed: the caller chose it).
  // Throws ErrnoError("open", dir).
  static Root Open(const std::string& dir, RootOptions options = {});
  Root(Root&&) noexcept = default;
  Root& operator=(Root&&) noexcept = default;

  const std::string& Name() const { return name_; }
  int Fd() const { return fd_.Get(); }
  // True when this root resolves by the walk (forced, or openat2 refused).
  bool UsesWalk() const;
  // The display form: the root's name joined with the cleaned path.
  std::string FullPath(std::string_view path) const;

  // The parent folder of path (which must exist) and the final element.
  Beneath ResolveParent(std::string_view path) const;

  // Opens an existing file or folder for reading, with O_NONBLOCK (a FIFO is never waited on); links,
  // the final one included, are followed while they stay inside (walk: refused).
  OsFile OpenBeneath(std::string_view path) const;

  // Opens path for writing, creating it when missing. A symbolic link at
  // the final element is removed first and a new file takes its place (the
  // link's target is untouched); *existed (when given) tells whether
  // something, a link included, stood there. The parent must exist unless
  // opts.parents is set. A folder at the path: "open <p>: is a directory".
  OsFile CreateBeneath(std::string_view path, const CreateOptions& opts = {},
                       bool* existed = nullptr) const;

  // Makes path and its missing parents with `perm` (nine permission bits,
  // before the umask); existing folders are kept as they are. Returns an
  // O_PATH descriptor of the folder. Something other than a folder on the
  // way: "mkdir <p>: not a directory".
  UniqueFd MkdirAllBeneath(std::string_view path, uint32_t perm = 0755) const;

  // Makes path a symbolic link to `target`, stored exactly as given.
  // Whatever stands at path is removed first, a whole folder tree included
  // (links in it are removed, never followed). `parents`: as in
  // CreateOptions.
  void SymlinkBeneath(std::string_view target, std::string_view path,
                      std::optional<uint32_t> parents = std::nullopt) const;

  // Removes the file, link or empty folder at path; a link is removed
  // itself. Missing: ErrnoError with ENOENT.
  void RemoveBeneath(std::string_view path) const;
  // Removes path and everything below it without following any link.
  // Missing is success. The root itself is refused (EINVAL).
  void RemoveAllBeneath(std::string_view path) const;

  // Information about path without following a final link.
  FileInfo LstatBeneath(std::string_view path) const;

  // Sets the permission bits (nine bits) of the file or folder at path; a
  // link at the final element is refused, never followed.
  void ChmodBeneath(std::string_view path, uint32_t perm) const;

 private:
  Root(UniqueFd fd, std::string name, RootOptions options)
      : fd_(std::move(fd)), name_(std::move(name)), options_(options) {}

  // One request: the operation and the given path (for refusals) and the
  // display path (for system errors).
  struct Op {
    std::string_view op;
    std::string_view path;
    std::string full;
  };
  Op MakeOp(std::string_view op, std::string_view path) const;
  std::string Rel(const Op& op) const;
  UniqueFd OpenDir(const Op& op, const std::string& rel) const;
  Beneath Parent(const Op& op, const std::string& rel, std::optional<uint32_t> make_parents) const;
  UniqueFd MkdirAll(const Op& op, const std::string& rel, uint32_t perm) const;

  UniqueFd fd_;
  std::string name_;
  RootOptions options_;
};

}  // namespace core::io
