#include "cmd/sizeof/sizeof.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace cmd::sizeof_ {

namespace {

// Every name in the folder, sorted; nullopt when the listing fails
// (reading stopped part way counts as failed).
std::optional<std::vector<std::string>> List(int dirfd) {
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) {
    ::close(dirfd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) break;
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

// The size of `name` below dirfd and, for a folder, of its tree.
int64_t SizeAt(int dirfd, const char* name) {
  struct ::stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return int64_t(st.st_size);
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::optional<std::vector<std::string>> names;
  if (listing >= 0) names = List(listing);  // takes `listing`
  int64_t total = 0;
  if (names) {
    total = int64_t(st.st_size);
    for (const std::string& child : *names) total += SizeAt(fd, child.c_str());
  }
  ::close(fd);
  return total;
}

}  // namespace

int64_t Do(const std::string& path) {
  if (path.empty()) return 0;
  return SizeAt(AT_FDCWD, path.c_str());
}

}  // namespace cmd::sizeof_
