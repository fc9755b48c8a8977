/*
 * Carries out install plans: a JSON list of tasks, each handled in turn by the Linux or the
 * Windows installer according to env.Runtime. A task that fails with a core::Error is logged and
 * noted, the rest still run, and one error at the end names the failures. Test builds such a plan
 * itself from the registry and the payloads it downloads, writes it to the work folder and passes
 * its path to Install, so both commands end up in InstallPlan. Status output and MSI packages go
 * through InstallEnv, which lets a caller replace them.
 */
#include "cmd/prereqs/prereqs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "cmd/dl/dl.h"
#include "cmd/msi/msi.h"
#include "comm/comm.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "core/io/confine.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/record/json.h"
#include "core/scope_exit.h"
#include "installer/runner.h"
#include "quarn/state/consumer.h"
#include "ruruvud/context.h"
#include "webrig/timeout/client.h"
#include "webrig/timeout/http.h"

namespace cmd::prereqs {

namespace {

struct Args {
  std::string plan;
  std::string pipe;
  std::vector<std::string> names;
};

// Static because Register gives the parser addresses of these fields and the handlers read them
// later, after Register has returned.
Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoInstall(ruruvud::Context& ctx) {
  ctx.Must([&] { Install(ctx, ParsedArgs().plan, ParsedArgs().pipe); });
}

void DoTest(ruruvud::Context& ctx) {
  ctx.Must([&] { Test(ctx, ParsedArgs().names); });
}

core::Duration Since(std::chrono::steady_clock::time_point start) {
  return core::Duration(std::chrono::steady_clock::now() - start);
}

// Ignores case, so "Runtime.MSI" matches: its last four characters lower to ".msi". Without the
// length check, size() - 4 would wrap around for a shorter command and substr would throw.
bool EndsWithMSI(std::string_view command) {
  if (command.size() < 4) return false;
  std::string tail(command.substr(command.size() - 4));
  // The cast matters: std::tolower is undefined for a negative char other than EOF.
  for (char& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".msi";
}

// Opens `rel` beneath `root` for a mode change: the final element is never
// followed, so a link planted there cannot redirect a setuid bit.
core::io::UniqueFd OpenNoFollow(const core::io::Root& root, const std::string& rel) {
  core::io::Beneath b = root.ResolveParent(rel);
  // O_NOFOLLOW makes the open fail when the leaf is a symbolic link, and O_NONBLOCK keeps it from
  // hanging on a FIFO that has no writer. Callers change owner and mode through the returned
  // descriptor, so the file changed is the one opened here, even if the name is replaced
  // meanwhile.
  const int fd = ::openat(b.parent.Get(), b.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw core::ErrnoError("open", root.FullPath(rel));
  return core::io::UniqueFd(fd);
}

// `rel` of a plan, cleaned beneath its work folder; refused when it climbs out.
std::string Beneath(const core::io::Root& root, const std::string& rel) {
  std::optional<std::string> clean = core::io::CleanBeneath(rel);
  if (!clean) throw core::Errorf("open {}: path leads outside {}", rel, root.Name());
  return *clean;
}

}  // namespace

void Register(ruruvud::Context& ctx) {
  {
    core::cli::CommandClause& cmd =
        ctx.App->Command("install-prereqs", "Install prerequisites from an install plan").Hidden();
    cmd.Arg("plan", "Path of a .json file containing the plan to follow").Required().String(&ParsedArgs().plan);
    cmd.Flag("pipe", "Named pipe where to write status updates").String(&ParsedArgs().pipe);
    ctx.Register(cmd, &DoInstall);
  }
  {
    core::cli::CommandClause& cmd =
        ctx.App->Command("test-prereqs", "Download and install a bunch of prerequisites from their names").Hidden();
    cmd.Arg("prereqs", "Which prereqs to install (space-separated). Leave empty to get a list")
        .Strings(&ParsedArgs().names);
    ctx.Register(cmd, &DoTest);
  }
}

// The consumer is static because env keeps only its address and is returned to the caller.
InstallEnv SystemInstallEnv() {
  static const quarn::state::Consumer consumer = comm::NewStateConsumer();
  InstallEnv env;
  env.Runtime = vaska::CurrentRuntime();
  env.Consumer = &consumer;
  env.WriteState = [](const std::string& name, const std::string& status) {
    redist::PrereqState state;
    state.Name = name;
    state.Status = status;
    comm::Result(state);
  };
  env.MSIInstall = [](const quarn::state::Consumer* c, const std::string& msi, const std::string& log) {
    cmd::msi::Install(c, msi, log);
  };
  return env;
}

// Checks the instructions and the type before it opens the work folder, then works through the two
// lists in order, an absent list counting as empty. The first failure throws, and files handled
// before it keep their new modes.
void InstallLinuxTask(const quarn::state::Consumer* consumer, const redist::PrereqTask& task) {
  if (!task.Info || !task.Info->Linux) throw core::Errorf("prereq {} has no linux install instructions", task.Name);
  const redist::RedistEntryLinux& lx = *task.Info->Linux;
  if (lx.Type != redist::kLinuxRedistTypeHosted) {
    throw core::Errorf("Don't know how to install linux redist type ({})", lx.Type);
  }
  const core::io::Root root = core::io::Root::Open(task.WorkDir);
  for (const std::string& rel : lx.EnsureExecutable.value_or(std::vector<std::string>{})) {
    const std::string clean = Beneath(root, rel);
    const std::string shown = core::io::JoinPath(task.WorkDir, rel);
    if (consumer) consumer->Infof("Making ({}) executable", shown);
    core::io::UniqueFd fd = OpenNoFollow(root, clean);
    if (::fchmod(fd.Get(), 0755) != 0) throw core::ErrnoError("chmod", shown);
  }
  for (const std::string& rel : lx.EnsureSuidRoot.value_or(std::vector<std::string>{})) {
    const std::string clean = Beneath(root, rel);
    const std::string shown = core::io::JoinPath(task.WorkDir, rel);
    if (consumer) consumer->Infof("Making ({}) SUID", shown);
    core::io::UniqueFd fd = OpenNoFollow(root, clean);
    // Owner first, then mode: on Linux a change of owner can clear the setuid bit, and the reverse
    // order would also leave the file setuid to its old owner for a moment.
    if (::fchown(fd.Get(), 0, 0) != 0) throw core::ErrnoError("chown", shown);
    if (::fchmod(fd.Get(), 04755) != 0) throw core::ErrnoError("chmod", shown);
  }
}

void InstallWindowsTask(const redist::PrereqTask& task, const InstallEnv& env) {
  if (!task.Info) throw core::Errorf("prereq {} has no install instructions", task.Name);
  const redist::RedistEntry& entry = *task.Info;
  const std::string payload = core::io::JoinPath(task.WorkDir, entry.Command);
  if (EndsWithMSI(entry.Command)) {
    // mkdtemp replaces the six X's in place, so tmpl holds the real folder name afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "bolvin-msi-logs-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw core::ErrnoError("mkdtemp", tmpl);
    // Runs on return and on throw alike, so the log folder goes away even when the package fails.
    // The error_code overload is used because an exception escaping during unwinding would end the
    // process.
    core::ScopeExit remove([path = tmpl] {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    });
    try {
      env.MSIInstall(env.Consumer, payload, core::io::JoinPath(tmpl, "msi-install-log.txt"));
    } catch (const core::Error& e) {
      throw core::Errorf("MSI install failed: {}", e.Message());
    }
    return;
  }
  std::vector<std::string> line{payload};
  if (entry.Args) line.insert(line.end(), entry.Args->begin(), entry.Args->end());
  const installer::CommandResult res = installer::RunCommand(env.Consumer, line);
  if (res.Err) throw *res.Err;
  if (res.ExitCode == 0) return;
  // Unsigned for the lookup and the hex output: -1 becomes 0xFFFFFFFF (4294967295).
  const uint32_t code = uint32_t(res.ExitCode);
  // The first entry with this code decides. With 3010 listed as a success and 1603 as a failure,
  // 3010 returns, 1603 throws its message, and 5, not listed, falls through to the unknown-code
  // error as 0x5 (5).
  for (const redist::ExitCode& known : entry.ExitCodes.value_or(std::vector<redist::ExitCode>{})) {
    if (known.Code != code) continue;
    if (known.Success) {
      if (env.Consumer) env.Consumer->Infof("{} (Code {}), continuing", known.Message, code);
      return;
    }
    throw core::Errorf("{} (Code {}), we'll error out eventually", known.Message, code);
  }
  throw core::Errorf("Got unknown exit code 0x{:X} ({}), will error out", code, code);
}

void InstallPlan(const std::string& plan_path, const InstallEnv& env) {
  std::vector<std::byte> bytes = core::io::ReadFile(plan_path);
  const redist::PrereqPlan plan = core::record::FromJSON<redist::PrereqPlan>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Stands in for a null Consumer so that the logging below needs no checks. InstallLinuxTask is
  // given &c, while InstallWindowsTask takes env itself and has to test for null.
  static const quarn::state::Consumer kSilent;
  const quarn::state::Consumer& c = env.Consumer != nullptr ? *env.Consumer : kSilent;
  auto write_state = [&](const std::string& name, std::string_view status) {
    if (env.WriteState) env.WriteState(name, std::string(status));
  };
  c.Infof("Installing {} prereqs", plan.Tasks.size());
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> failed;
  for (const redist::PrereqTask& task : plan.Tasks) {
    const auto task_start = std::chrono::steady_clock::now();
    write_state(task.Name, "installing");
    c.Infof("");
    c.Infof("# Installing {}", task.Name);
    c.Infof("");
    const bool on_linux = env.Runtime.Platform == vaska::kPlatformLinux;
    // Tested inside the loop but outside the try: an empty plan succeeds on any platform, while
    // the first task on an unsupported one aborts the whole plan, its state left at "installing".
    if (!on_linux && env.Runtime.Platform != vaska::kPlatformWindows) {
      throw core::Errorf("Don't know how to install prereqs for platform {}", env.Runtime.Platform);
    }
    try {
      if (on_linux) {
        InstallLinuxTask(&c, task);
      } else {
        InstallWindowsTask(task, env);
      }
    } catch (const core::Error& e) {
      c.Errorf("For prereq ({}): {:+}", task.Name, e);
      failed.push_back(task.Name);
    }
    // Written after a failure too: "done" means the task was attempted, and a failure shows in the
    // log and the final error.
    write_state(task.Name, "done");
    c.Infof("(Spent {})", Since(task_start).String());
  }
  c.Infof("");
  if (failed.empty()) {
    c.Statf("All done! (Spent {} total)", Since(start).String());
    return;
  }
  const std::string msg = fmt::format("Some prereqs failed to install: {}", fmt::join(failed, ", "));
  c.Errorf("{}", msg);
  throw core::New(msg);
}

void Install(ruruvud::Context&, const std::string& plan_path, const std::string&) {
  InstallPlan(plan_path, SystemInstallEnv());
}

std::string PrepareWorkFolder() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  const std::string dir = core::io::JoinPath(base, "bolvin-test-prereqs");
  core::io::MkdirAll(base, 0755);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw core::ErrnoError("mkdir", dir);
  struct ::stat st {};
  // lstat, not stat: a link to a folder is reported as a link and fails S_ISDIR.
  if (::lstat(dir.c_str(), &st) != 0) throw core::ErrnoError("lstat", dir);
  if (!S_ISDIR(st.st_mode)) throw core::Errorf("refusing to use {}: not a folder", dir);
  if (st.st_uid != ::geteuid()) throw core::Errorf("refusing to use {}: owned by user {}, not us", dir, st.st_uid);
  // 022 covers the write bits of group and others: 0755 & 022 is 0 and passes, 0777 & 022 is 022
  // and is refused.
  if ((st.st_mode & 022) != 0) {
    throw core::Errorf("refusing to use {}: others can write to it (mode {:04o})", dir, st.st_mode & 07777);
  }
  return dir;
}

void Test(ruruvud::Context& ctx, const std::vector<std::string>& input_names) {
  comm::Opf("Fetching registry...");
  const std::string base = ctx.RedistBaseURL();
  // The time makes the URL differ from one second to the next, so a cache keyed by URL does not
  // answer with an old registry.
  const std::string url = fmt::format("{}/info.json?t={}", base, core::Time::Now().Unix());
  webrig::timeout::Response resp = ctx.HTTPClient->Get(url);
  if (resp.StatusCode != 200) {
    const int status = resp.StatusCode;
    resp.Close();
    throw core::Errorf("While getting redist registry, got HTTP {}", status);
  }
  const std::string body = core::io::ReadAllString(*resp.Body);
  resp.Close();
  const redist::RedistRegistry registry = redist::DecodeRegistry(body);

  if (input_names.empty()) {
    comm::Log("");
    comm::Statf("No prereqs specified, here are those we know about: \n");
    comm::TableOptions opts;
    opts.upper_headers = false;
    opts.cell_width = 60;
    comm::Table table({"Name", "Arch", "Description", "Version"}, opts);
    for (const auto& [name, entry] : registry.Entries) {  // sorted by name
      if (entry) table.Append({name, entry->Arch, entry->FullName, entry->Version});
    }
    comm::PrintTable(table);
    return;
  }
  std::vector<std::string> names = input_names;
  // "all" expands only as the sole argument; next to other names it is looked up like any of them.
  if (names.size() == 1 && names[0] == "all") {
    names.clear();
    for (const auto& [name, entry] : registry.Entries) names.push_back(name);
  }
  comm::Logf("Testing out prereqs {}", fmt::join(names, ", "));
  const std::string work = PrepareWorkFolder();
  comm::Logf("Working in {}", work);
  comm::Logf("(This helps not having to re-download the prereqs between runs, but feel free to wipe it)");
  const core::io::Root root = core::io::Root::Open(work);

  redist::PrereqPlan plan;
  for (const std::string& name : names) {
    auto it = registry.Entries.find(name);
    if (it == registry.Entries.end() || !it->second) {
      comm::Warnf("Unknown prereq {}, skipping", name);
      continue;
    }
    const redist::RedistEntry& entry = *it->second;
    comm::Opf("Downloading prereq {}", name);
    const std::string folder_rel = Beneath(root, name);
    root.MkdirAllBeneath(folder_rel, 0755);
    const std::string folder = root.FullPath(folder_rel);
    const std::string payload_rel = Beneath(root, core::io::JoinPath(folder_rel, entry.Command));
    // Staying under the work folder is not enough; the payload has to be inside this prereq's own
    // folder. For name "a", a command "../b/x" would give "b/x", and comparing with "a/" instead
    // of "a" also rejects "ab/x".
    if (payload_rel == folder_rel || !payload_rel.starts_with(folder_rel + "/")) {
      throw core::Errorf("open {}: path leads outside {}", entry.Command, folder);
    }
    try {
      cmd::dl::Do(ctx, fmt::format("{}/{}/{}", base, name, entry.Command), root.FullPath(payload_rel));
    } catch (const core::Error&) {
      // Unlike an unknown name, a failed download ends the run, before the plan is written or
      // anything is installed.
      comm::Logf("Could not download prereq {}", name);
      throw;
    }
    redist::PrereqTask task;
    task.Name = name;
    task.WorkDir = folder;
    task.Info = it->second;
    plan.Tasks.push_back(std::move(task));
  }
  const std::string plan_path = core::io::JoinPath(work, "bolvin_install_plan.json");
  comm::Logf("Writing plan to {}", plan_path);
  const std::string json = core::record::ToJSON(plan);
  core::io::WriteFileAtomic(plan_path, core::io::AsBytes(json), 0644);
  comm::Opf("Handing off to install-prereqs...");
  Install(ctx, plan_path, "");
}

}  // namespace cmd::prereqs
