/*
 * Runs Inno Setup installers and uninstallers silently and turns failures into errors. Install
 * launches the setup program inside the callback of bfs::SaveAngels, and a failure leaves that
 * callback as an exception. The program writes its log to the stage folder; on a non-zero exit
 * code the end of that log is passed to the consumer, and the log is removed in every case.
 * MessageForExitCode supplies the text for both the warning and the thrown error.
 */
#include "installer/inno/inno.h"

#include <unistd.h>

#include <cassert>
#include <deque>

#include "bolvind/errors.h"
#include "core/io/os_file.h"
#include "core/scope_exit.h"
#include "installer/bfs/bfs.h"
#include "installer/loggerwriter/loggerwriter.h"
#include "installer/runner.h"
#include "installer/uninstaller.h"
#include "quarn/state/consumer.h"

namespace installer::inno {

namespace {

// Always announced as this many, however short the log.
constexpr int kLogTail = 20;

// Best effort: an unreadable log ends in a warning, not an exception, so the caller still goes on
// to throw the installer's own error.
void LogInstallerLog(const Consumer* c, const std::string& path) {
  if (c == nullptr) return;
  std::deque<std::string> tail;
  try {
    core::io::OsFile f = core::io::Open(path);
    loggerwriter::LineWriter lines([&](std::string_view line) {
      tail.emplace_back(line);
      if (tail.size() > kLogTail) tail.pop_front();
    });
    std::string buf(64 * 1024, '\0');
    for (;;) {
      size_t n = f.Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(buf.data()), buf.size()));
      if (n == 0) break;
      lines.Write(core::io::AsBytes(std::string_view(buf.data(), n)));
    }
    // A last line without a line feed is still held by the writer; closing it here puts that line
    // into the tail before the tail is printed.
    lines.Close();
  } catch (const core::Error& e) {
    c->Warnf("...aditionally, we could not read the installation log: {}", e.what());
    return;
  }
  c->Warnf("==== last {} lines of inno installation log ====", kLogTail);
  for (const std::string& line : tail) c->Warn(line);
  c->Warn("==== end of inno installation log ====");
}

class Inno final : public Manager {
 public:
  InstallResult Install(const InstallParams& params) override {
    assert(params.File != nullptr);
    const Consumer* c = params.Consumer;
    // Done first, so a remote source is turned down before the install folder or the stage folder
    // is touched.
    core::io::OsFile& local = AsLocalFile(*params.File);
    bfs::AsymptoticProgress progress = bfs::StartAsymptoticProgress(c);
    InstallResult result;
    bfs::SaveAngelsResult angels = bfs::SaveAngels({c, params.InstallFolderPath, params.ReceiptIn}, [&] {
      std::string log_path = params.StageFolderPath + "/inno-install-log.txt";
      // Set up before the launch, so the log goes away on success, on a non-zero exit and when the
      // command fails to run. It fires when the callback is left, after LogInstallerLog has read
      // the file. The result of unlink is ignored because the installer may not have written a
      // log.
      core::ScopeExit remove_log([&log_path] { ::unlink(log_path.c_str()); });
      std::vector<std::string> args{local.Name(),     "/VERYSILENT",     "/SUPPRESSMSGBOXES",
                                    "/NOCANCEL",      "/NORESTART",      "/LOG=" + log_path,
                                    "/DIR=" + params.InstallFolderPath};
      quarn::state::Info(c, "→ Launching inno installer");
      CommandResult r = RunCommand(c, args);
      // Checked ahead of the exit code, so a failure to run the command is passed on as it is and
      // never translated as if Setup had returned a code.
      if (r.Err) throw *r.Err;
      if (r.ExitCode == 0) return;
      std::string message = MessageForExitCode(r.ExitCode);
      if (c != nullptr) c->Warnf("InnoSetup installation failed: {}", message);
      LogInstallerLog(c, log_path);
      // Codes 2 and 5 both mean that the user cancelled. They become a coded error which callers
      // can tell from a real failure, and the descriptive text goes only to the consumer. Code 4,
      // for example, throws its text instead.
      if (r.ExitCode == 2 || r.ExitCode == 5) throw bolvind::NewError(bolvind::CodeOperationAborted);
      throw core::New(message);
    });
    result.Files = std::move(angels.Files);
    return result;
  }

  InstallerType Name() const override { return std::string(InstallerTypeInno); }

  void Uninstall(const UninstallParams& params) override {
    const Consumer* c = params.Consumer;
    std::optional<std::string> found = FindUninstaller(c, params.InstallFolderPath, InstallerTypeInno);
    if (!found) throw core::New("could not find inno uninstaller in folder");
    quarn::state::Info(c, "→ Launching inno uninstaller");
    // The name found is relative to the install folder, hence the join. The exit code goes to
    // CheckExitCode, since the texts of MessageForExitCode describe Setup, not the uninstaller.
    CheckExitCode(RunCommand(c, {params.InstallFolderPath + "/" + *found, "/VERYSILENT"}));
  }
};

}  // namespace

// Code 0 would also land in the default branch; Install returns on success before asking for a
// message.
std::string MessageForExitCode(int code) {
  switch (code) {
    case 1: return "Setup failed to initialize";
    case 2:
      return "The user clicked Cancel in the wizard before the actual installation started, or chose \"No\" on the "
             "opening \"This will install...\" message box.";
    case 3:
      return "A fatal error occurred while preparing to move to the next installation phase (for example, from "
             "displaying the pre-installation wizard pages to the actual installation process). This should never "
             "happen except under the most unusual of circumstances, such as running out of memory or Windows "
             "resources.";
    case 4: return "A fatal error occurred during the actual installation process.";
    case 5:
      return "The user clicked Cancel during the actual installation process, or chose Abort at an "
             "Abort-Retry-Ignore box.";
    case 6: return "The Setup process was forcefully terminated by the debugger (Run | Terminate was used in the IDE).";
    case 7: return "The Preparing to Install stage determined that Setup cannot proceed with installation.";
    case 8:
      return "The Preparing to Install stage determined that Setup cannot proceed with installation, and that the "
             "system needs to be restarted in order to correct the problem.";
    default: return fmt::format("Unknown error (exit code {})", code);
  }
}

std::shared_ptr<Manager> New() { return std::make_shared<Inno>(); }

void Register() { RegisterManager(New()); }

}  // namespace installer::inno
