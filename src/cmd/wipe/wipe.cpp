#include "cmd/wipe/wipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/wipe/wipe_impl.h"
#include "core/error.h"
#include "core/io/confine.h"
#include "core/io/os_file.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // same number on every architecture
#endif

namespace cmd::wipe {

namespace {

// Sleeps after failed attempts 0 to 3.
constexpr std::array<core::Duration, 4> kDelays = {
    core::kMillisecond * 200, core::kMillisecond * 400, core::kMillisecond * 800, core::kMillisecond * 1600};
constexpr int kAttempts = 5;

// Where a path's last element sits: the folder holding it (as the kernel
// resolves it; the caller chose that part) and the element. nullopt for
// what is never wiped: the root, and a last element "." or "..".
struct Place {
  std::string parent;
  std::string leaf;
};

std::optional<Place> Locate(const std::string& path) {
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return std::nullopt;  // "/" and "//..."
  size_t slash = p.rfind('/');
  Place place;
  if (slash == std::string_view::npos) {
    place.parent = ".";
    place.leaf = std::string(p);
  } else {
    place.parent = slash == 0 ? "/" : std::string(p.substr(0, slash));
    place.leaf = std::string(p.substr(slash + 1));
  }
  if (place.leaf == "." || place.leaf == "..") return std::nullopt;
  return place;
}

core::Error Refusal(const std::string& path) { return core::ErrnoError("RemoveAll", path, EINVAL); }

// A wipe error: plain text, no call stack.
core::Error Plain(std::string message) { return core::Error(std::move(message), core::Error::NoStackTag{}); }

bool MissingPlace(const core::Error& e) {
  const core::SysError* sys = core::As<core::SysError>(e);
  return sys != nullptr && (sys->code == ENOENT || sys->code == ENOTDIR);
}

// chmod of `name` below dirfd that never follows a link.
int ChmodNoFollow(int dirfd, const std::string& name, mode_t mode) {
  if (::syscall(SYS_fchmodat2, dirfd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != ENOSYS && errno != EPERM) return -1;
  // Older kernels (or a filter refusing the call): pin the inode without
  // following a link and change it through its /proc entry.
  int fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  core::io::UniqueFd pinned(fd);
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::chmod(proc.c_str(), mode);
}

std::vector<std::string> ListNames(int dirfd) {
  std::vector<std::string> names;
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return names;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return names;
  }
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void ChmodTree(int dirfd, const std::string& name, const std::string& display) {
  struct ::stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) return;  // files and links are left alone
  if ((st.st_mode & S_IRWXU) != S_IRWXU) {
    if (ChmodNoFollow(dirfd, name, 0700) != 0) {
      if (errno == ENOENT) return;
      throw core::ErrnoError("chmod", display);
    }
  }
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  core::io::UniqueFd dir(fd);
  struct ::stat now {};
  // Swapped for something else meanwhile: not ours to walk.
  if (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return;
  for (const std::string& child : ListNames(fd)) ChmodTree(fd, child, display + "/" + child);
}

}  // namespace

void Try(const quarn::state::Consumer* consumer, const std::string& path) {
  quarn::state::Debugf(consumer, "rm -rf {}", path);
  if (path.empty()) return;
  std::optional<Place> place = Locate(path);
  if (!place) throw Refusal(path);
  std::optional<core::io::Root> root;
  try {
    root.emplace(core::io::Root::Open(place->parent));
  } catch (const core::Error& e) {
    if (MissingPlace(e)) return;
    throw;
  }
  root->RemoveAllBeneath(place->leaf);
}

void Do(const quarn::state::Consumer* consumer, const std::string& path) {
  detail::DoWithSteps(consumer, path, detail::RealSteps());
}

namespace detail {

Steps RealSteps() {
  return Steps{
      .try_once = &Try,
      .make_writable = &MakeWritable,
      .sleep = [](core::Duration d) { std::this_thread::sleep_for(d.Chrono()); },
  };
}

void DoWithSteps(const quarn::state::Consumer* consumer, const std::string& path, const Steps& steps) {
  if (!path.empty() && !Locate(path)) {
    throw Plain(fmt::format("Could not wipe {}: {}", path, Refusal(path).Message()));
  }
  for (int attempt = 0;; ++attempt) {
    try {
      steps.try_once(consumer, path);
      return;
    } catch (const core::Error& e) {
      if (attempt == kAttempts - 1) throw Plain(fmt::format("Could not wipe {}: {}", path, e.Message()));
      quarn::state::Warnf(consumer, "Could not wipe {}, will retry: {}", path, e.Message());
    }
    try {
      steps.make_writable(path);
    } catch (const core::Error& e) {
      quarn::state::Warnf(consumer, "While bruteforcing: {}", e.Message());
    }
    steps.sleep(kDelays[attempt]);
  }
}

void MakeWritable(const std::string& path) {
  std::optional<Place> place = Locate(path);
  if (!place) return;
  int fd = ::open(place->parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  core::io::UniqueFd parent(fd);
  ChmodTree(fd, place->leaf, path);
}

}  // namespace detail

}  // namespace cmd::wipe
