#include "cmd/sizeof/sizeof.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io/os_file.h"

namespace cmd::sizeof_ {

namespace {

// The size of `name` below dirfd and, for a folder, of its tree.
int64_t SizeAt(int dirfd, const char* name) {
  struct ::stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return int64_t(st.st_size);
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  // A folder that cannot be listed whole counts nothing.
  std::optional<std::vector<std::string>> names;
  try {
    names = core::io::ReadDirNamesAt(fd, name);
  } catch (const core::Error&) {
    // Not listable: counts nothing.
  }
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
