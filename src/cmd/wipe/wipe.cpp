#include "cmd/wipe/wipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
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

int OpenDirAt(int dirfd, const char* name) {
  for (;;) {
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The names in the folder open at dirfd (which stays open), sorted. Throws
// ErrnoError("readdir", display) when listing fails.
std::vector<std::string> ListNames(int dirfd, const std::function<std::string()>& display) {
  std::vector<std::string> names;
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) throw core::ErrnoError("dup", display());
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int e = errno;
    ::close(dup);
    throw core::ErrnoError("readdir", display(), e);
  }
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      int e = errno;
      ::closedir(d);
      if (e != 0) throw core::ErrnoError("readdir", display(), e);
      break;
    }
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A walk of the tree at `leaf` below `top`, depth first, that keeps one
// folder open at a time and its own stack on the heap, so neither the
// call stack nor the descriptors grow with the depth. On the way back up
// it opens ".." and checks that it is the folder it came from, so a
// folder moved meanwhile never leads the walk outside the tree.
class Walk {
 public:
  // What the walk does with each name below an open folder (and with
  // `leaf` below `top`): true when it is a folder to enter.
  // `shown` gives the name's path for a message (built only when asked:
  // at depth it is long).
  using Shown = std::function<std::string()>;
  using Visit = std::function<bool(int dirfd, const std::string& name, const Shown& shown)>;
  // Called with the parent once everything in the folder `name` was
  // visited, with the number of times it was walked again before; true
  // asks for the folder to be listed and walked again.
  using Leave = std::function<bool(int dirfd, const std::string& name, const Shown& shown, int again)>;

  // `strict`: a folder that cannot be opened or listed, or a ".." that is
  // not the folder the walk came from, throws; otherwise it is skipped
  // (the walk ends for a wrong "..").
  Walk(Visit visit, Leave leave, bool strict) : visit_(std::move(visit)), leave_(std::move(leave)), strict_(strict) {}

  void Run(int top, const std::string& leaf, const std::string& display) {
    display_ = display;
    if (!visit_(top, leaf, [&] { return display; }) || !Enter(top, leaf)) return;
    while (!stack_.empty()) {
      Level& level = stack_.back();
      if (level.next < level.names.size()) {
        const std::string child = level.names[level.next++];
        if (visit_(cur_.Get(), child, [&] { return Display() + "/" + child; })) Enter(cur_.Get(), child);
        continue;
      }
      // Everything below is done: back to the parent, then leave it.
      const std::string name = level.name;
      const int round = level.round;
      int parent = top;
      if (stack_.size() > 1) {
        if (!Up()) return;
        parent = cur_.Get();
      } else {
        cur_.Reset();
      }
      const bool again = leave_(parent, name, [&] { return Display(); }, round);
      stack_.pop_back();
      if (again) Enter(parent, name, round + 1);
    }
  }

 private:
  struct Level {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // in its parent
    std::vector<std::string> names;
    size_t next = 0;
    int round = 0;  // times walked again
  };

  std::string Display() const {
    std::string out = display_;
    for (size_t i = 1; i < stack_.size(); ++i) out += "/" + stack_[i].name;
    return out;
  }

  // Opens the folder `name` below dirfd, lists it and makes it current.
  bool Enter(int dirfd, const std::string& name, int round = 0) {
    auto shown = [&] { return stack_.empty() ? display_ : Display() + "/" + name; };
    int fd = OpenDirAt(dirfd, name.c_str());
    if (fd < 0) {
      if (errno == ENOENT || !strict_) return false;
      throw core::ErrnoError("open", shown());
    }
    core::io::UniqueFd dir(fd);
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) {
      if (!strict_) return false;
      throw core::ErrnoError("stat", shown());
    }
    Level level;
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    level.name = name;
    level.round = round;
    try {
      level.names = ListNames(fd, shown);
    } catch (const core::Error&) {
      if (strict_) throw;
    }
    stack_.push_back(std::move(level));
    cur_ = std::move(dir);
    return true;
  }

  // Makes the parent of the current folder current again.
  bool Up() {
    int fd = OpenDirAt(cur_.Get(), "..");
    if (fd < 0) {
      if (!strict_) return false;
      throw core::ErrnoError("open", Display() + "/..");
    }
    core::io::UniqueFd parent(fd);
    struct ::stat st {};
    const Level& want = stack_[stack_.size() - 2];
    if (::fstat(fd, &st) != 0 || st.st_dev != want.dev || st.st_ino != want.ino) {
      if (!strict_) return false;
      throw Plain(fmt::format("remove {}: the folder was moved while it was being removed", Display()));
    }
    cur_ = std::move(parent);
    return true;
  }

  Visit visit_;
  Leave leave_;
  bool strict_;
  std::string display_;
  std::vector<Level> stack_;
  core::io::UniqueFd cur_;
};

std::atomic<void (*)()> removed_hook{nullptr};

void Removed() {
  if (auto* hook = removed_hook.load(std::memory_order_relaxed)) hook();
}

// Removes `leaf` below `top` and, when it is a folder, everything in it;
// links are removed themselves, never followed.
void RemoveTree(int top, const std::string& leaf, const std::string& display) {
  // A folder that keeps filling up is listed again, a few times at most.
  constexpr int kRounds = 8;
  Walk walk(
      [](int dirfd, const std::string& name, const Walk::Shown& shown) {
        if (::unlinkat(dirfd, name.c_str(), 0) == 0) {
          Removed();
          return false;
        }
        if (errno == ENOENT) return false;
        if (errno != EISDIR) throw core::ErrnoError("remove", shown());
        return true;
      },
      [](int dirfd, const std::string& name, const Walk::Shown& shown, int again) {
        if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) {
          Removed();
          return false;
        }
        if (errno == ENOENT) return false;
        if ((errno != ENOTEMPTY && errno != EEXIST) || again >= kRounds) throw core::ErrnoError("remove", shown());
        return true;
      },
      true);
  walk.Run(top, leaf, display);
}

// The writable pass below an open folder; see MakeWritable.
void ChmodTree(int top, const std::string& leaf, const std::string& display) {
  Walk walk(
      [](int dirfd, const std::string& name, const Walk::Shown& shown) {
        struct ::stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (!S_ISDIR(st.st_mode)) return false;  // files and links are left alone
        if ((st.st_mode & S_IRWXU) != S_IRWXU) {
          if (ChmodNoFollow(dirfd, name, 0700) != 0) {
            if (errno == ENOENT) return false;
            throw core::ErrnoError("chmod", shown());
          }
        }
        return true;
      },
      [](int, const std::string&, const Walk::Shown&, int) { return false; }, false);
  walk.Run(top, leaf, display);
}

}  // namespace

void Try(const quarn::state::Consumer* consumer, const std::string& path) {
  quarn::state::Debugf(consumer, "rm -rf {}", path);
  if (path.empty()) return;
  std::optional<Place> place = Locate(path);
  if (!place) throw Refusal(path);
  int fd = ::open(place->parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    core::Error e = core::ErrnoError("open", place->parent);
    if (MissingPlace(e)) return;
    throw e;
  }
  core::io::UniqueFd parent(fd);
  RemoveTree(fd, place->leaf, path);
}

void SetRemovedHookForTest(void (*hook)()) { removed_hook.store(hook, std::memory_order_relaxed); }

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
