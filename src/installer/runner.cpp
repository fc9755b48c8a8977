/*
 * Runs other programs for the installers and turns their output into log lines or results.
 * RunCommand and RunElevatedCommand send both streams to line loggers and return an exit code with
 * an optional error, which CheckExitCode turns into an exception. RunSelf starts this same binary
 * in JSON mode, parses its output line by line and throws the first error the child reported. All
 * three go through Runner(), which gives the system runner unless a test has put another in place.
 */
#include "installer/runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "cmd/elevate/elevate.h"
#include "core/error.h"
#include "core/io/os_file.h"
#include "core/record/json.h"
#include "installer/loggerwriter/loggerwriter.h"
#include "quarn/state/consumer.h"
#include "ruruvud/executable.h"

extern char** environ;

namespace installer {

namespace {

std::string Join(const std::vector<std::string>& args, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(args[i]);
  }
  return out;
}

// Both ends close on exec; the child gets copies through dup2.
struct Pipe {
  core::io::UniqueFd read, write;
  Pipe() {
    int fds[2];
    // The flag is set as the pipe is made, so a child started by another thread at the same moment
    // cannot inherit an end and hold the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw core::ErrnoError("pipe", "");
    read = core::io::UniqueFd(fds[0]);
    write = core::io::UniqueFd(fds[1]);
  }
};

// Reads to the end even when `to` fails, so the program never blocks on a
// full pipe.
void Drain(int fd, core::io::Writer& to) {
  std::array<std::byte, 32 * 1024> buf;
  bool failed = false;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the last write end has been closed; a read error other than an interrupted
    // call ends the loop too.
    if (n <= 0) return;
    if (failed) continue;
    try {
      to.Write(core::io::ConstByteSpan(buf.data(), static_cast<size_t>(n)));
    } catch (...) {
      failed = true;
    }
  }
}

class SystemRunner final : public ProcessRunner {
 public:
  int Run(const std::vector<std::string>& args, core::io::Writer& out, core::io::Writer& err) override {
    Pipe out_pipe, err_pipe;
    posix_spawn_file_actions_t actions;
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) throw core::ErrnoError("posix_spawn", "", rc);
    // Standard input is /dev/null, so a child that reads it gets the end of file at once. These
    // calls return their error code; the first one that fails stays in rc and skips the later
    // steps, so a single check after the clean-up covers them all.
    int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, out_pipe.write.Get(), 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, err_pipe.write.Get(), 2);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the spawn call. The list must end
    // with a null pointer.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // A name without a slash is searched for in PATH, any other is taken as a path. args must not
    // be empty.
    bool bare = args[0].find('/') == std::string::npos;
    if (rc == 0) {
      rc = bare ? ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                : ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      if (bare && rc == ENOENT) throw core::Errorf("exec: \"{}\": executable file not found in $PATH", args[0]);
      throw core::ErrnoError("fork/exec", args[0], rc);
    }
    // The parent's own write ends have to go before reading starts, or the readers would never see
    // the end of the file.
    out_pipe.write.Reset();
    err_pipe.write.Reset();
    // Output is read until every writer of the pipes has gone, so nothing
    // the program wrote before ending is lost.
    std::jthread out_reader([&] { Drain(out_pipe.read.Get(), out); });
    // Both pipes are read at the same time, `out` on the extra thread and `err` on this one.
    // Reading one after the other could hang: the child would block on the full pipe while the
    // parent waits on the other.
    Drain(err_pipe.read.Get(), err);
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    // Kept before the join, which may change errno.
    int wait_errno = errno;
    out_reader.join();
    if (got < 0) throw core::ErrnoError("wait", "", wait_errno);
    // A normal exit gives 0 to 255; a child ended by a signal gives -1, which no exit status can
    // equal.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
  }

  int Elevate(const std::vector<std::string>& args, core::io::Writer& out, core::io::Writer& err) override {
    return cmd::elevate::Elevate(args, &out, &err);
  }

  std::string SelfPath() override { return ruruvud::ExecutablePath(); }
};

// Allocated once and never freed, so it can still be used while other static objects are being
// destroyed.
std::shared_ptr<ProcessRunner>& overrideRunner() {
  static auto* r = new std::shared_ptr<ProcessRunner>();
  return *r;
}

ProcessRunner& Runner() {
  // An empty pointer means no override, so setting a null runner brings the system one back.
  if (auto& r = overrideRunner()) return *r;
  static auto* system = new SystemRunner();
  return *system;
}

// The file that starting `program` would run, or empty when none is found.
std::string Resolve(const std::string& program) {
  // Returned unchecked; a missing file is noticed when the caller opens it.
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  // posix_spawnp's own default when PATH is unset.
  std::string_view dirs = path == nullptr ? std::string_view("/bin:/usr/bin") : std::string_view(path);
  // An empty entry means the current directory: with PATH "/a::/b" the program "x" is looked for
  // as "/a/x", "./x" and "/b/x".
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st;
    // The regular-file test is needed because directories usually pass the execute check as well.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// A DOS or PE executable: binfmt_misc could hand it to an emulator, which
// is not what running an installer here may do.
bool IsWindowsProgram(const std::string& program) {
  std::string file = Resolve(program);
  // A file that cannot be found or opened is not called a Windows program, so the start itself
  // gets to report the error.
  if (file.empty()) return false;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  core::io::UniqueFd owned(fd);
  char magic[2] = {};
  ssize_t n = ::pread(fd, magic, sizeof magic, 0);
  // A file shorter than two bytes fails the length test, so the bytes are compared only when both
  // were read.
  return n == 2 && magic[0] == 'M' && magic[1] == 'Z';
}

void LogCommand(const quarn::state::Consumer* consumer, std::string_view title, const std::vector<std::string>& args) {
  if (consumer == nullptr) return;
  consumer->Info(title);
  consumer->Infof("  {}", Join(args, " ::: "));
}

// The JSON lines a child prints in JSON mode.
void HandleSelfLine(const RunSelfParams& params, RunSelfResult& result, std::string_view line) {
  const quarn::state::Consumer* c = params.Consumer;
  core::record::Value v;
  try {
    v = core::record::ParseJSON(line);
  } catch (const core::Error&) {
    // Not JSON: shown below as a plain line.
  }
  // Covers text that is not JSON and also valid JSON of another kind, such as a bare number.
  if (!v.IsObject()) {
    if (c != nullptr) c->Infof("self: {}", line);
    return;
  }
  const core::record::Value* type = v.Find("type");
  // Objects without a string type are dropped silently, as are those with a type not handled
  // below.
  if (type == nullptr || !type->IsString()) return;
  const std::string& t = type->AsString();
  if (t == "log") {
    const core::record::Value* level = v.Find("level");
    const core::record::Value* message = v.Find("message");
    if (c != nullptr && c->OnMessage && level != nullptr && level->IsString() && message != nullptr &&
        message->IsString()) {
      c->OnMessage(level->AsString(), message->AsString());
    }
  } else if (t == "progress") {
    const core::record::Value* progress = v.Find("progress");
    if (c != nullptr && c->OnProgress && progress != nullptr && progress->IsNumber()) {
      c->OnProgress(progress->NumberAsDouble());
    }
  } else if (t == "result") {
    const core::record::Value* value = v.Find("value");
    if (value != nullptr && value->IsObject()) {
      // With a callback set, results go there and the returned list stays empty; a caller that
      // reads Results must leave OnResult unset, as the MSI uninstall does.
      if (params.OnResult) {
        params.OnResult(value->AsObject());
      } else {
        result.Results.push_back(value->AsObject());
      }
    } else if (c != nullptr) {
      c->Warn("runself: ignoring result because value is not a map");
    }
  } else if (t == "error") {
    const core::record::Value* message = v.Find("message");
    // Collected and not thrown here, since this runs inside the runner's output handling; RunSelf
    // throws after the run has ended.
    if (message != nullptr && message->IsString()) result.Errors.push_back(message->AsString());
  }
}

using RunFunc = int (ProcessRunner::*)(const std::vector<std::string>&, core::io::Writer&, core::io::Writer&);

// Runs through the runner with both streams into line loggers; a failure
// to run gives `failed_code` and the error.
CommandResult RunLogged(const quarn::state::Consumer* consumer, const std::vector<std::string>& args, int failed_code,
                        RunFunc run) {
  auto out = loggerwriter::New(consumer, "out");
  auto err = loggerwriter::New(consumer, "err");
  CommandResult result;
  try {
    result.ExitCode = (Runner().*run)(args, *out, *err);
  } catch (const core::Error& e) {
    // Keeps the error for the caller instead of throwing, so that both loggers are closed first
    // and an unfinished last line is still logged.
    result = {failed_code, e};
  }
  out->Close();
  err->Close();
  return result;
}

}  // namespace

std::shared_ptr<ProcessRunner> NewSystemRunner() { return std::make_shared<SystemRunner>(); }

void SetProcessRunnerForTest(std::shared_ptr<ProcessRunner> runner) { overrideRunner() = std::move(runner); }

CommandResult RunCommand(const quarn::state::Consumer* consumer, const std::vector<std::string>& args) {
  assert(!args.empty());
  LogCommand(consumer, "→ Running command:", args);
  // Refused before the start. The result has the same code as a failed start, so Err is what tells
  // both from a program that itself exits with 127.
  if (IsWindowsProgram(args.at(0))) {
    return {127, core::Errorf("cannot run windows program {} on linux", args[0])};
  }
  return RunLogged(consumer, args, 127, &ProcessRunner::Run);
}

// A failed elevation is returned with exit code 0, so callers must look at Err before trusting the
// code.
CommandResult RunElevatedCommand(const quarn::state::Consumer* consumer, const std::vector<std::string>& args) {
  LogCommand(consumer, "→ Running elevated command:", args);
  return RunLogged(consumer, args, 0, &ProcessRunner::Elevate);
}

void CheckExitCode(const CommandResult& result) {
  // Has to come first because of that zero. The exit code is then shown in decimal and hex: 1618
  // gives "1618 (652)".
  if (result.Err) throw *result.Err;
  if (result.ExitCode == 0) return;
  throw core::Errorf("non-zero exit code {} ({:x})", result.ExitCode, result.ExitCode);
}

// Returns normally for a non-zero exit code; judging it is up to the caller. The line handler
// fills result while the child runs, and result is read here after Run has returned or thrown.
RunSelfResult RunSelf(const RunSelfParams& params) {
  std::string self = core::Wrapped("getting path to own binary", [&] { return Runner().SelfPath(); });
  if (params.Consumer != nullptr) {
    params.Consumer->Infof("→ Invoking self ({})", self);
    params.Consumer->Infof("  bolvin ::: {}", Join(params.Args, " ::: "));
  }
  std::vector<std::string> args{self, "--json"};
  args.insert(args.end(), params.Args.begin(), params.Args.end());

  RunSelfResult result;
  loggerwriter::LineWriter parser([&](std::string_view line) { HandleSelfLine(params, result, line); });
  auto err = loggerwriter::New(params.Consumer, "err");
  // Held back until the parser is closed, because a last line without a line feed may carry the
  // child's own error.
  std::optional<core::Error> failure;
  try {
    result.ExitCode = Runner().Run(args, parser, *err);
  } catch (const core::Error& e) {
    failure = e;
  }
  parser.Close();
  err->Close();
  // The child's message goes before a failure of the run, as it says more about the cause. Only
  // the first is thrown, and the collected results are then lost to the caller.
  if (!result.Errors.empty()) throw core::New(result.Errors.front());
  if (failure) throw *failure;
  return result;
}

}  // namespace installer
