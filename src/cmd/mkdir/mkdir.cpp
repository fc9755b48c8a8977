#include "cmd/mkdir/mkdir.h"

#include <sys/stat.h>

#include <cerrno>

#include "comm/output.h"
#include "core/error.h"

namespace cmd::mkdir {

namespace {

bool IsDir(const std::string& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void MkdirAll(const std::string& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw core::ErrnoError("mkdir", path, ENOTDIR);
  }
  // The parent first: everything before the last element.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  size_t parent_end = end;
  while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
  if (parent_end > 0 && !(parent_end == 1 && path[0] == '/')) MkdirAll(path.substr(0, parent_end));
  if (::mkdir(path.c_str(), 0755) != 0) {
    int e = errno;
    // Made by someone else meanwhile, or "a/b/.." that names a folder.
    if (IsDir(path)) return;
    throw core::ErrnoError("mkdir", path, e);
  }
}

}  // namespace

void Do(const ruruvud::Context& /*ctx*/, const std::string& path) {
  comm::Debugf("mkdir -p {}", path);
  MkdirAll(path);
}

}  // namespace cmd::mkdir
