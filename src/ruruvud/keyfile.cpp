// The key file: the saved API key, readable by its owner only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "comm/output.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/text.h"
#include "ruruvud/login_impl.h"

namespace ruruvud::login {

namespace {

constexpr mode_t kKeyFileMode = 0600;
constexpr mode_t kKeyFolderMode = 0755;

// mkdir -p with `mode` for every folder it makes.
void MakeFolders(const std::string& path, mode_t mode) {
  if (path.empty() || path == "." || path == "/") return;
  struct ::stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw core::ErrnoError("mkdir", path, ENOTDIR);
  }
  MakeFolders(core::io::DirName(path), mode);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw core::ErrnoError("mkdir", path);
}

}  // namespace

std::string ReadKeyFile(const std::string& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "";
    throw core::ErrnoError("lstat", path);
  }
  // The mode is judged and reset on the file that is read (through a link,
  // the file it names), never on the link itself.
  core::io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) {
    if (errno == ENOENT) return "";
    throw core::ErrnoError("open", path);
  }
  if (::fstat(fd.Get(), &st) != 0) throw core::ErrnoError("stat", path);
  if ((st.st_mode & 077) != 0) {
    comm::Logf("[Warning] Key file had wrong permissions ({:#o}), resetting to {:#o}\n", st.st_mode & 0777,
               kKeyFileMode);
    if (::fchmod(fd.Get(), kKeyFileMode) != 0) {
      comm::Logf("[Warning] Couldn't chmod keyfile: {}\n", core::ErrnoError("chmod", path));
    }
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::ErrnoError("read", path);
    }
    if (n == 0) break;
    content.append(buf, size_t(n));
  }
  return std::string(core::TrimSpace(content));
}

void WriteKeyFile(const std::string& path, std::string_view key) {
  try {
    MakeFolders(core::io::DirName(path), kKeyFolderMode);
  } catch (const core::Error& err) {
    comm::Logf("\nCould not create directory for storing API key: {}\n\n", err);
    return;
  }
  try {
    core::io::WriteFileAtomic(path, core::io::AsBytes(key), kKeyFileMode);
  } catch (const core::Error& err) {
    comm::Logf("\nCould not save API key: {}\n\n", err);
  }
}

}  // namespace ruruvud::login
