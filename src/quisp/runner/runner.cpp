#include "quisp/runner/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/select.h"
#include "core/signal.h"

namespace quisp::runner {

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

// Go's text of a wait status.
std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exit status unknown";
}

constexpr size_t kReadChunk = 64 * 1024;

// Copies one pipe into a writer on a thread of its own until the pipe ends
// or Stop is called; Stop still hands on what the pipe holds at that
// moment, so a descendant that keeps the pipe open cannot hold us.
class Drain {
 public:
  Drain(int read_end, core::io::Writer* out) : fd_(read_end), out_(out), stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (stop_ < 0) throw core::ErrnoError("eventfd", "");
    thread_ = std::jthread([this] { Loop(); });
  }
  ~Drain() {
    Stop();
    if (stop_ >= 0) ::close(stop_);
    ::close(fd_);
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // Ends the thread after the bytes waiting in the pipe; joins it.
  void Stop() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
    thread_.join();
  }
  // A write failure of the writer; the rest of the pipe was discarded.
  const std::optional<core::Error>& Failure() const { return failure_; }

 private:
  void Hand(const char* data, size_t n) {
    if (failure_) return;  // keep draining so the program never blocks
    try {
      out_->Write(core::io::ConstByteSpan(reinterpret_cast<const std::byte*>(data), n));
    } catch (...) {
      failure_ = core::FromCurrentException();
    }
  }

  void Loop() {
    std::vector<char> buf(kReadChunk);
    for (;;) {
      std::array<pollfd, 2> fds{{{fd_, POLLIN, 0}, {stop_, POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n > 0) {
          Hand(buf.data(), size_t(n));
          continue;
        }
        if (n == 0) return;
        if (errno != EINTR && errno != EAGAIN) return;
        continue;
      }
      if (fds[1].revents != 0) {
        // The program has ended: take what is buffered, then stop.
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        for (;;) {
          const ssize_t n = ::read(fd_, buf.data(), buf.size());
          if (n > 0) {
            Hand(buf.data(), size_t(n));
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          return;
        }
      }
    }
  }

  int fd_;
  core::io::Writer* out_;
  int stop_;
  std::optional<core::Error> failure_;
  std::jthread thread_;
};

class LinuxRunner final : public Runner {
 public:
  explicit LinuxRunner(RunnerParams params) : p_(std::move(params)) {}
  ~LinuxRunner() override {
    // A runner dropped while its program runs still reaps it.
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      Finish();
    }
  }

  void Prepare() override {
    if (p_.Sandbox) {
      const std::string& bin = p_.FirejailParams.BinaryPath;
      if (bin.empty() || CheckExecutable(bin) != 0) {
        throw core::Errorf("sandbox program not found at {}", bin);
      }
    }
  }

  void Run() override {
    Start();
    Wait();
  }

  int64_t Start() override {
    if (pid_ > 0) throw core::New("runner already started");
    std::string program = LookPath(p_.FullTargetPath, p_.Dir);
    std::vector<std::string> words;
    if (p_.Sandbox) {
      // firejail changes folders itself; give it the program's absolute path.
      if (program[0] != '/') {
        program = core::io::JoinPath(p_.Dir.empty() ? std::string(".") : p_.Dir, program);
        if (program[0] != '/') {
          char cwd[4096];
          if (::getcwd(cwd, sizeof cwd) != nullptr) program = core::io::JoinPath(cwd, program);
        }
      }
      words.push_back(p_.FirejailParams.BinaryPath);
      for (std::string& w : FirejailOptions(p_.InstallFolder)) words.push_back(std::move(w));
      words.push_back(program);
      program = p_.FirejailParams.BinaryPath;
    } else {
      words.push_back(p_.Name.empty() ? p_.FullTargetPath : p_.Name);
    }
    for (const std::string& a : p_.Args) words.push_back(a);
    if (!p_.Dir.empty()) {
      struct ::stat st {};
      if (::stat(p_.Dir.c_str(), &st) != 0) throw core::ErrnoError("chdir", p_.Dir);
      if (!S_ISDIR(st.st_mode)) throw core::ErrnoError("chdir", p_.Dir, ENOTDIR);
    }

    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = DedupEnv(p_.Env);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Pipes for the streams that go to writers.
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    auto close_pipes = [&] {
      for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
        if (fd >= 0) ::close(fd);
      }
    };
    if (p_.Stdout != nullptr && ::pipe2(out_pipe, O_CLOEXEC) != 0) throw core::ErrnoError("pipe", "");
    if (p_.Stderr != nullptr && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      close_pipes();
      throw core::ErrnoError("pipe", "");
    }

    Actions actions;
    int rc = 0;
    if (!p_.Dir.empty()) rc = ::posix_spawn_file_actions_addchdir_np(&actions.a, p_.Dir.c_str());
    if (rc == 0 && out_pipe[1] >= 0) rc = ::posix_spawn_file_actions_adddup2(&actions.a, out_pipe[1], 1);
    if (rc == 0 && err_pipe[1] >= 0) rc = ::posix_spawn_file_actions_adddup2(&actions.a, err_pipe[1], 2);
    // Nothing of ours beyond the three standard streams reaches the game.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions.a, 3);
    if (rc != 0) {
      close_pipes();
      throw core::ErrnoError("posix_spawn", program, rc);
    }
    Attr attr;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    ::posix_spawnattr_setsigmask(&attr.a, &none);
    ::posix_spawnattr_setsigdefault(&attr.a, &defaults);
    // The game leads a group of its own: ending the group ends its tree.
    ::posix_spawnattr_setpgroup(&attr.a, 0);
    ::posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, program.c_str(), &actions.a, &attr.a, argv.data(), envp.data());
    if (out_pipe[1] >= 0) ::close(std::exchange(out_pipe[1], -1));
    if (err_pipe[1] >= 0) ::close(std::exchange(err_pipe[1], -1));
    if (rc != 0) {
      close_pipes();
      throw core::ErrnoError("fork/exec", program, rc);
    }
    pid_ = pid;
    if (out_pipe[0] >= 0) out_.emplace(std::exchange(out_pipe[0], -1), p_.Stdout);
    if (err_pipe[0] >= 0) err_.emplace(std::exchange(err_pipe[0], -1), p_.Stderr);

    // Ending the launch's context ends the game's group.
    const core::Signal exited = exited_;
    const core::Signal done = p_.Ctx.Done();
    const pid_t group = pid;
    watcher_ = std::jthread([exited, done, group] {
      if (core::Select(core::Recv(done), core::Recv(exited)) != 0) return;
      ::kill(-group, SIGTERM);
      if (!exited.WaitFor(core::kSecond * 5)) ::kill(-group, SIGKILL);
    });
    if (p_.AttachParams.BringWindowToForeground) p_.AttachParams.BringWindowToForeground(pid);
    return pid;
  }

  void Wait() override {
    if (pid_ <= 0) throw core::New("runner not started");
    if (reaped_) throw core::New("runner already waited for");
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        const core::Error err = core::ErrnoError("wait", "");
        reaped_ = true;
        Finish();
        throw err;
      }
    }
    reaped_ = true;
    Finish();
    for (const auto* d : {&out_, &err_}) {
      if (*d && (*d)->Failure()) throw *(*d)->Failure();
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    throw core::New(ExitText(status)).WithPayload(ExitError{status});
  }

 private:
  // Stops the watcher and the drains once the program is gone.
  void Finish() {
    exited_.Close();
    if (watcher_.joinable()) watcher_.join();
    if (out_) out_->Stop();
    if (err_) err_->Stop();
  }

  RunnerParams p_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  core::Signal exited_;
  std::jthread watcher_;
  std::optional<Drain> out_;
  std::optional<Drain> err_;
};

std::atomic<pid_t> forward_group{0};

void ForwardSignal(int sig) {
  const pid_t group = forward_group.load();
  if (group > 0) ::kill(-group, sig);
}

// Whether the terminal on standard input was handed to the program's group.
bool terminal_handed = false;

// Gives the terminal's foreground to `group` (ours again for 0), as a shell
// does for a job it waits for: a program in a group of its own that reads
// the terminal is otherwise stopped. Only when we hold the foreground.
void HandTerminal(pid_t group) {
  if (group > 0 && (::isatty(STDIN_FILENO) == 0 || ::tcgetpgrp(STDIN_FILENO) != ::getpgrp())) return;
  if (group == 0 && !terminal_handed) return;
  // Changing the foreground from a group that may not hold it raises SIGTTOU.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGTTOU, &ignore, &old);
  const bool ok = ::tcsetpgrp(STDIN_FILENO, group > 0 ? group : ::getpgrp()) == 0;
  ::sigaction(SIGTTOU, &old, nullptr);
  terminal_handed = group > 0 && ok;
  // It may have read before it had the terminal and been stopped for it.
  if (terminal_handed) ::kill(-group, SIGCONT);
}

}  // namespace

void ForwardSignalsToGroup(int64_t pid) {
  HandTerminal(pid_t(pid));
  forward_group.store(pid_t(pid));
  struct sigaction sa {};
  sa.sa_handler = pid > 0 ? &ForwardSignal : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
}

std::string LookPath(const std::string& name, const std::string& dir) {
  if (name.empty()) throw ExecError(name, "executable file not found in $PATH");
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

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(env.size());
  for (size_t i = 0; i < env.size(); ++i) {
    const std::string_view e = env[i];
    last[e.substr(0, e.find('='))] = i;
  }
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i) {
    const std::string_view e = env[i];
    if (last[e.substr(0, e.find('='))] == i) out.push_back(env[i]);
  }
  return out;
}

std::vector<std::string> FirejailOptions(const std::string& install_folder) {
  return {"--profile=default", "--whitelist=" + install_folder, "--"};
}

std::unique_ptr<Runner> GetRunner(RunnerParams params) {
  if (params.Runtime.Platform != vaska::kPlatformLinux) throw core::New("unsupported platform");
  return std::make_unique<LinuxRunner>(std::move(params));
}

}  // namespace quisp::runner
