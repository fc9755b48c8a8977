#include "plover/hdiutil/run_impl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/io/path.h"

extern char** environ;

namespace plover::hdiutil::detail {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void Pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw core::ErrnoError("pipe", "");
  r.fd = p[0];
  w.fd = p[1];
}

// A short input fits the pipe: it is written whole before any output is
// read. SIGPIPE is held back so a program that quits without reading does
// not end this process.
void WriteInput(Fd& w, const std::string& input) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  size_t off = 0;
  bool broken = false;
  while (off < input.size()) {
    ssize_t n = ::write(w.fd, input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = errno == EPIPE;
      break;
    }
    off += size_t(n);
  }
  if (broken) {
    const timespec zero{0, 0};
    ::sigtimedwait(&pipe_only, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  w.Reset();
}

}  // namespace

std::string ProgramPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    const std::string beside = core::io::DirName(std::string(buf, size_t(n))) + "/hdiutil";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return "hdiutil";
}

namespace {

// The program's path: as given when it holds a '/', else the first
// executable of that name on the search path.
std::string Resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  int err = ENOENT;
  for (size_t from = 0; from <= path.size();) {
    size_t to = path.find(':', from);
    if (to == std::string::npos) to = path.size();
    const std::string dir = to > from ? path.substr(from, to - from) : ".";
    const std::string full = dir + "/" + program;
    if (::access(full.c_str(), X_OK) == 0) return full;
    if (errno == EACCES) err = EACCES;
    from = to + 1;
  }
  throw core::ErrnoError("fork/exec", program, err);
}

// Makes `from` the descriptor `to` in a child, open across exec.
void Become(int from, int to) {
  if (from == to) {
    ::fcntl(to, F_SETFD, 0);
  } else {
    ::dup2(from, to);
  }
}

}  // namespace

RunOutput RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
  const std::string path = Resolve(program);
  Fd in_r, in_w, out_r, out_w, err_r, err_w, exec_r, exec_w;
  Pipe(in_r, in_w);
  Pipe(out_r, out_w);
  Pipe(err_r, err_w);
  Pipe(exec_r, exec_w);  // carries the errno of a failed exec; closed by a good one
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw core::ErrnoError("fork/exec", program);
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec. The tool ends with
    // its caller: SIGTERM (which lets it clean up) when the thread that
    // started it ends, and at once if that happened before the request.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    Become(in_r.fd, 0);
    Become(out_w.fd, 1);
    Become(err_w.fd, 2);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), environ);
    const int e = errno;
    [[maybe_unused]] ssize_t n = ::write(exec_w.fd, &e, sizeof e);
    ::_exit(127);
  }
  exec_w.Reset();
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_r.fd, &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == ssize_t(sizeof exec_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw core::ErrnoError("fork/exec", program, exec_errno);
  }
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();
  WriteInput(in_w, input);

  RunOutput res;
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  std::string* sinks[2] = {&res.Out, &res.Err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buf, size_t(n));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw core::ErrnoError("wait", program);
  }
  res.Status = status;
  return res;
}

}  // namespace plover::hdiutil::detail
