/*
 * Finds the absolute path of the running program, asking the system first. If that gives nothing
 * usable, it falls back on the two strings saved at start-up, which stay empty until
 * RememberStartup has run.
 */
#include "ruruvud/executable.h"

#include <limits.h>
#include <unistd.h>

#include <string>

#include "core/error.h"

namespace ruruvud {
namespace {

// Written once by RememberStartup before other threads exist.
std::string& StartupArgv0() {
  // Never deleted, so the reference stays valid even while static objects are destroyed at exit.
  static auto* value = new std::string;
  return *value;
}
std::string& StartupDir() {
  static auto* value = new std::string;
  return *value;
}

core::Error NoExecutablePath() { return core::New("cannot find executable path"); }

}  // namespace

void RememberStartup(std::string_view argv0) {
  StartupArgv0() = std::string(argv0);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) != nullptr) StartupDir() = buf;
}

std::string ResolveExecutablePath(std::string_view path, std::string_view start_dir) {
  if (path.empty()) throw NoExecutablePath();
  if (path.front() == '/') return std::string(path);
  if (start_dir.empty()) throw NoExecutablePath();
  if (path.starts_with("./")) path.remove_prefix(2);
  std::string out(start_dir);
  // A start folder of "/" gets no second slash: "/" and "./bin/x" give "/bin/x".
  if (!out.ends_with('/')) out += '/';
  out += path;
  return out;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating null, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0 && buf[0] == '/') return std::string(buf, size_t(n));
  return ResolveExecutablePath(StartupArgv0(), StartupDir());
}

}  // namespace ruruvud
