/*
 * Runs a game as a child process and reports how it went. Do checks the target, works out its
 * flavor, gives it a temporary folder and an environment, builds the command and hands everything
 * to a runner; RunStep then starts it, waits and judges the exit. Two OutputCollectors take the
 * output, and their last lines are logged only when the run step throws. The order of locals in Do
 * matters: on the way out the runner goes first, then the collectors it was given, and the
 * temporary folder after them.
 */
#include "endpoints/launch/launchers/native/native.h"

#include <sys/stat.h>

#include <fmt/ranges.h>

#include <cstring>

#include "bolvind/errors.h"
#include "bolvind/messages/launch.h"
#include "bolvind/request_context.h"
#include "cmd/wipe/wipe.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/scope_exit.h"
#include "cormil/cormil.h"
#include "fennic/fennic.h"
#include "filtering/filtering.h"
#include "installer/runner.h"

extern char** environ;

namespace endpoints::launch::launchers::native {

namespace {

constexpr size_t kCollectedLines = 40;

// An empty function stands for the real quisp::runner::GetRunner, so setting nullptr brings it
// back. No lock guards it: it must not change while a launch runs.
GetRunnerFunc& RunnerFactory() {
  static auto* fn = new GetRunnerFunc();
  return *fn;
}

std::unique_ptr<quisp::runner::Runner> NewRunner(quisp::runner::RunnerParams params) {
  if (RunnerFactory()) return RunnerFactory()(std::move(params));
  return quisp::runner::GetRunner(std::move(params));
}

// Removes the launch's temporary folder on every way out.
// The app's temporary folder lies in the install folder's own ".vestoria":
// where that is a link, the folder, and its wipe at the end, would land
// wherever the link leads.
void RefuseLinkedDotVestoria(const std::string& install_folder) {
  const std::string dot = core::io::JoinPath(install_folder, ".vestoria");
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it and see a folder. A missing
  // .vestoria passes, since MkdirAll makes it afterwards.
  if (::lstat(dot.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    throw core::New(fmt::format("{} is not a folder of the install folder", dot));
  }
}

// An empty path means there is nothing to wipe. The link check is repeated because the game may
// have replaced .vestoria since the first one. Errors are caught here because one that leaves a
// destructor ends the process.
struct WipeOnExit {
  const quarn::state::Consumer* consumer;
  std::string install_folder;
  std::string path;
  ~WipeOnExit() {
    if (path.empty()) return;
    try {
      RefuseLinkedDotVestoria(install_folder);
      cmd::wipe::Do(consumer, path);
    } catch (const core::Error&) {
      // The launch's outcome is what is reported; a temporary folder left behind harms nothing.
    }
  }
};

void LogLines(const quarn::state::Consumer& c, std::string_view title, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  c.Errorf("{}", title);
  for (const std::string& l : lines) c.Errorf("  {}", l);
  c.Errorf("=================================");
}

void Notify(bolvind::RequestContext* rc, bool running, int64_t pid) {
  if (rc == nullptr) return;
  try {
    if (running) {
      bolvind::messages::LaunchRunning.Notify(*rc, bolvind::LaunchRunningNotification{pid});
    } else {
      bolvind::messages::LaunchExited.Notify(*rc, bolvind::LaunchExitedNotification{pid});
    }
  } catch (const core::Error&) {
    // The front-end may be gone; the game still runs or ran.
  }
}

// The run step: start, track, wait, record, judge the exit code.
void RunStep(const LauncherParams& p, quisp::runner::Runner& runner) {
  core::Clock& clock = p.Ctx.GetClock();
  const auto start = clock.MonotonicNow();
  const int64_t pid = runner.Start();
  bolvind::RequestContext* rc = p.RequestContext;
  if (rc != nullptr && rc->AddPID) rc->AddPID(pid);
  // Set up right after AddPID, so the pid is forgotten on every way out, also when Wait's error or
  // a quick failure is thrown below.
  core::ScopeExit forget([rc, pid] {
    if (rc != nullptr && rc->RemovePID) rc->RemovePID(pid);
  });
  Notify(rc, true, pid);
  // Wait's error is kept for now, because a non-zero exit arrives as an error too and LaunchExited
  // has to go out in either case.
  std::optional<core::Error> wait_err;
  try {
    runner.Wait();
  } catch (const core::Error& e) {
    wait_err = e;
  }
  auto [code, err] = InterpretRunError(wait_err);
  Notify(rc, false, pid);
  if (err) throw *err;
  const core::Duration elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(clock.MonotonicNow() - start).count());
  // Recorded before the exit code is judged, so time spent in a game that ends badly counts as
  // well. When Wait failed without an exit status, the throw above leaves nothing recorded.
  p.RecordPlayTime(elapsed);
  if (code == 0) return;
  const std::string message =
      fmt::format("Exit code 0x{:x} ({}) for ({})", uint32_t(code), code, core::io::BaseName(p.FullTargetPath));
  // Ten seconds is included: exit code 1 after 10 s throws, while after 11 s the launch counts as
  // a success. A signal's -1 reads as 0xffffffff in the message.
  if (elapsed.Seconds() <= 10.0) throw core::New(message);
}

}  // namespace

void SetGetRunnerForTest(GetRunnerFunc fn) { RunnerFactory() = std::move(fn); }

void Register() { RegisterLauncher(kStrategyNative, std::make_shared<Launcher>()); }

quisp::runner::AttachParams AttachParams() {
  quisp::runner::AttachParams a;
  a.BringWindowToForeground = [](int64_t) {};
  return a;
}

quisp::runner::FirejailParams FirejailParams(const LauncherParams& params) {
  const std::string arch = params.Runtime.Is64 ? "amd64" : "386";
  return {core::io::JoinPath(core::io::JoinPath(params.PrereqsDir, "firejail-" + arch), "firejail")};
}

void PerformElevatedSetup(const LauncherParams& params) {
  bolvind::RequestContext& rc = *params.RequestContext;
  const bolvind::AllowSandboxSetupResult res = bolvind::messages::AllowSandboxSetup.Call(rc, {});
  if (!res.Allow) throw bolvind::NewError(bolvind::CodeOperationAborted);
  rc.Consumer.Infof("Proceeding with sandbox setup...");
  installer::RunSelfParams self;
  self.Consumer = &rc.Consumer;
  self.Args = {"--elevate", "senka", "setup"};
  const installer::RunSelfResult out = installer::RunSelf(self);
  // 127 counts as an abort, so it is told apart before CheckExitCode turns other non-zero codes
  // into an error.
  if (out.ExitCode == 127) throw bolvind::NewError(bolvind::CodeOperationAborted);
  installer::CheckExitCode(installer::CommandResult{out.ExitCode, std::nullopt});
}

quisp::runner::SenkaParams SenkaParams(const LauncherParams& params) {
  quisp::runner::SenkaParams s;
  s.Settings.CredentialsRegistryKey = senka::kCredentialsRegistryKey;
  // Captures a copy, so the callback doesn't depend on the caller's params; the RequestContext in
  // it is still a plain pointer and must be alive when the callback runs.
  s.PerformElevatedSetup = [params] { PerformElevatedSetup(params); };
  return s;
}

const quisp::runner::ExitError* AsExitError(const core::Error& err) { return core::As<quisp::runner::ExitError>(err); }

std::pair<int, std::optional<core::Error>> InterpretRunError(const std::optional<core::Error>& err) {
  if (!err) return {0, std::nullopt};
  if (const quisp::runner::ExitError* exit = AsExitError(*err)) {
    const int status = exit->WaitStatus;
    // The wait status holds the ending signal in its low seven bits and the exit code in the next
    // byte: 768 (3 << 8) gives 3, while 9 is a signal and gives -1.
    if ((status & 0x7f) != 0) return {-1, std::nullopt};
    return {(status >> 8) & 0xff, std::nullopt};
  }
  return {127, err};
}

void OutputCollector::EndLine() {
  if (!current_.empty() && current_.back() == '\r') current_.pop_back();
  if (lines_.size() >= keep_) {
    // Reuse the oldest line's buffer: a chatty game costs no allocation.
    std::string oldest = std::move(lines_.front());
    lines_.pop_front();
    oldest.swap(current_);
    lines_.push_back(std::move(oldest));
  } else {
    lines_.push_back(std::move(current_));
  }
  current_.clear();
  overlong_ = false;
}

void OutputCollector::Write(core::io::ConstByteSpan data) {
  std::lock_guard lock(mu_);
  const char* p = reinterpret_cast<const char*>(data.data());
  size_t n = data.size();
  // Only the last `keep_` lines of a piece can survive it: skip whatever
  // ends before them without copying (a chatty game stays cheap).
  {
    // Counts newlines from the end; the one past keep_ closes the last line that can't survive.
    // With keep_ 2 and "a\nb\nc\nd", the third newline from the end follows "a", so reading starts
    // at "b". The pending current_ belongs to a dropped line and goes too.
    size_t seen = 0;
    size_t end = n;
    const void* nl = nullptr;
    while (end > 0 && (nl = ::memrchr(p, '\n', end)) != nullptr) {
      end = size_t(static_cast<const char*>(nl) - p);
      if (++seen > keep_) {
        current_.clear();
        overlong_ = false;
        p += end + 1;
        n -= end + 1;
        break;
      }
    }
  }
  while (n > 0) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
    const size_t part = nl != nullptr ? size_t(nl - p) : n;
    if (!overlong_) {
      // The size is capped at kMaxLine first, so the subtraction can't wrap. Once a line is cut,
      // overlong_ skips the rest of it, also across later writes, until EndLine resets it.
      const size_t room = kMaxLine - std::min(kMaxLine, current_.size());
      const size_t take = std::min(room, part);
      current_.append(p, take);
      if (take < part) overlong_ = true;
    }
    if (nl == nullptr) return;
    EndLine();
    p += part + 1;
    n -= part + 1;
  }
}

void OutputCollector::Finish() {
  std::lock_guard lock(mu_);
  if (!current_.empty()) EndLine();
}

std::vector<std::string> OutputCollector::Lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

void Launcher::Do(LauncherParams p) {
  static const quarn::state::Consumer kSilent;
  const quarn::state::Consumer& consumer = p.RequestContext != nullptr ? p.RequestContext->Consumer : kSilent;

  // The target's own folder becomes the working directory only when both paths are absolute or
  // both relative; otherwise the install folder does.
  const bool same_kind = p.FullTargetPath.starts_with('/') == p.InstallFolder.starts_with('/');
  const std::string dir = same_kind ? core::io::DirName(p.FullTargetPath) : p.InstallFolder;
  {
    // Checked before anything is made, so a missing target leaves no .vestoria behind in the
    // install folder.
    struct ::stat st {};
    if (::stat(p.FullTargetPath.c_str(), &st) != 0) throw core::ErrnoError("stat", p.FullTargetPath);
  }

  // Failing to identify the target doesn't stop the launch: without a candidate it is started
  // directly as a program.
  if (!p.Candidate) {
    try {
      fennic::ConfigureParams cp;
      cp.Filter = &filtering::FilterPaths;
      fennic::Verdict v = fennic::Configure(p.FullTargetPath, cp);
      if (!v.Candidates || v.Candidates->empty()) throw core::New("0 candidates after configure");
      p.Candidate = v.Candidates->front();
    } catch (const core::Error& e) {
      consumer.Warnf("Could not configure launch target: {}", e.Message());
    }
  }
  if (p.Candidate && p.Candidate->Flavor == "windows") {
    try {
      core::io::OsFile f = core::io::Open(p.FullTargetPath);
      cormil::ProbeParams pp;
      p.PeInfo = std::make_shared<cormil::PeInfo>(cormil::Probe(f, &pp));
    } catch (const core::Error& e) {
      consumer.Warnf("Could not determine PE info: {}", e.Message());
    }
  }

  std::map<std::string, std::string> vars = p.Env;
  WipeOnExit wipe{&consumer, p.InstallFolder, ""};
  const std::string temp = core::io::JoinPath(core::io::JoinPath(p.InstallFolder, ".vestoria"), "temp");
  try {
    RefuseLinkedDotVestoria(p.InstallFolder);
    core::io::MkdirAll(temp, 0755);
    vars["TMP"] = temp;
    vars["TEMP"] = temp;
    consumer.Infof("Giving app temp dir ({})", temp);
    // Set only once MkdirAll has succeeded: when the folder was refused, the destructor must not
    // wipe what lies there.
    wipe.path = temp;
  } catch (const core::Error& e) {
    consumer.Warnf("Could not make temporary directory: {}", e.Message());
  }
  if (p.Sandbox) vars["TOVIKIO_SANDBOX"] = "1";
  {
    // Only names are logged, since a value can be the launch's key.
    std::vector<std::string_view> names;
    for (const auto& [name, value] : vars) names.push_back(name);
    consumer.Infof("Environment variables passed: {}", fmt::join(names, ", "));
  }
  // The daemon's own environment, without the account's key: a game gets
  // only the scoped key of its launch.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The "=" is part of the 17 characters compared, so a longer name that begins with
    // VESTORIA_API_KEY is passed on.
    if (std::strncmp(*e, "VESTORIA_API_KEY=", 17) == 0) continue;
    env.emplace_back(*e);
  }
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);

  OutputCollector out(kCollectedLines);
  OutputCollector err(kCollectedLines);

  std::string program = p.FullTargetPath;
  std::string name = p.FullTargetPath;
  std::vector<std::string> args = p.Args;
  // Both bundle kinds run through another program, with the target put before the game's own
  // arguments: game.jar with the argument "x" becomes java -jar game.jar x.
  if (p.Candidate && p.Candidate->Flavor == "jar") {
    try {
      program = quisp::runner::LookPath("java");
    } catch (const core::Error&) {
      throw bolvind::NewError(bolvind::CodeJavaRequired);
    }
    name = "java";
    args.insert(args.begin(), {"-jar", p.FullTargetPath});
    consumer.Infof("We're launching a .jar, trying to execute with Java runtime");
  } else if (p.Candidate && p.Candidate->Flavor == "love") {
    program = "love";
    name = "love";
    args.insert(args.begin(), p.FullTargetPath);
    consumer.Infof("We're launching a .love bundle, trying to execute with love runtime");
  }
  bool console = false;
  if (p.Action && p.Action->Console) {
    consumer.Infof("Console launch requested");
    console = true;
  }

  quisp::runner::RunnerParams rp;
  rp.Consumer = &consumer;
  rp.Ctx = p.Ctx;
  rp.Sandbox = p.Sandbox;
  rp.Console = console;
  rp.FullTargetPath = program;
  rp.Name = name;
  rp.Dir = dir;
  rp.Args = std::move(args);
  rp.Env = std::move(env);
  rp.Stdout = &out;
  rp.Stderr = &err;
  rp.InstallFolder = p.InstallFolder;
  rp.Runtime = p.Runtime;
  rp.FirejailParams = FirejailParams(p);
  rp.SenkaParams = SenkaParams(p);
  rp.AttachParams = AttachParams();

  std::unique_ptr<quisp::runner::Runner> runner = NewRunner(std::move(rp));
  // Outside the try: when preparing fails the game has not started, so there is no output to log
  // and the front-end hears of no run.
  runner->Prepare();
  try {
    RunStep(p, *runner);
  } catch (const core::Error& e) {
    // The runner's reading threads have ended: the lines are complete.
    out.Finish();
    err.Finish();
    consumer.Errorf("Had error: {}", e.Message());
    LogLines(consumer, "→ Standard error ================", err.Lines());
    LogLines(consumer, "→ Standard output ===============", out.Lines());
    throw;
  }
}

}  // namespace endpoints::launch::launchers::native
