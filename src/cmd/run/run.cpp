#include "cmd/run/run.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "cmd/run/run_impl.h"
#include "core/error.h"
#include "core/exit.h"

extern char** environ;

namespace cmd::run {

namespace detail {

namespace {

// A regular file with an execute bit; else the reason as an errno value.
int CheckExecutable(const std::string& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if ((st.st_mode & 0111) == 0) return EACCES;
  return 0;
}

core::Error ExecError(const std::string& name, const std::string& reason) {
  return core::Errorf("exec: \"{}\": {}", name, reason);
}

// Owns a posix_spawn file-actions object.
struct Actions {
  posix_spawn_file_actions_t a;
  Actions() { ::posix_spawn_file_actions_init(&a); }
  ~Actions() { ::posix_spawn_file_actions_destroy(&a); }
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;
};

struct Attr {
  posix_spawnattr_t a;
  Attr() { ::posix_spawnattr_init(&a); }
  ~Attr() { ::posix_spawnattr_destroy(&a); }
  Attr(const Attr&) = delete;
  Attr& operator=(const Attr&) = delete;
};

}  // namespace

std::string LookPath(const std::string& name, const std::string& dir) {
  if (name.find('/') != std::string::npos) {
    std::string at = (name[0] == '/' || dir.empty()) ? name : dir + "/" + name;
    if (int e = CheckExecutable(at); e != 0) {
      throw ExecError(name, core::ErrnoError("stat", at, e).Message());
    }
    return name;
  }
  const char* env = std::getenv("PATH");
  std::string_view rest = env != nullptr ? env : "";
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // An empty entry is the working folder.
    std::string candidate = std::string(folder.empty() ? std::string_view(".") : folder);
    candidate += '/';
    candidate += name;
    if (CheckExecutable(candidate) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  throw ExecError(name, "executable file not found in $PATH");
}

int StartAndWait(const std::vector<std::string>& command, const std::string& dir) {
  if (command.empty()) throw core::New("no command given");
  const std::string program = LookPath(command[0], dir);
  if (!dir.empty()) {
    struct ::stat st {};
    if (::stat(dir.c_str(), &st) != 0) throw core::ErrnoError("chdir", dir);
    if (!S_ISDIR(st.st_mode)) throw core::ErrnoError("chdir", dir, ENOTDIR);
  }

  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  Actions actions;
  if (!dir.empty()) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions.a, dir.c_str()); rc != 0) {
      throw core::ErrnoError("chdir", dir, rc);
    }
  }
  // The program starts with an empty signal mask and SIGPIPE at its
  // default, whatever this process set up for its own sockets.
  Attr attr;
  sigset_t none, pipe_only;
  sigemptyset(&none);
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr.a, &none);
  ::posix_spawnattr_setsigdefault(&attr.a, &pipe_only);
  ::posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, program.c_str(), &actions.a, &attr.a, argv.data(), environ); rc != 0) {
    throw core::ErrnoError("fork/exec", program, rc);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw core::ErrnoError("wait", "");
  }
  return status;
}

}  // namespace detail

void Do(const std::vector<std::string>& command, const std::string& dir) {
  int status = 0;
  try {
    status = detail::StartAndWait(command, dir);
  } catch (const core::Error& e) {
    throw core::Wrap(e, "while running command");
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return;
    core::Exit(WEXITSTATUS(status));
  }
  core::Exit(-1);  // ended by a signal
}

}  // namespace cmd::run
