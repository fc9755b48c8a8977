// The native launcher: starts a game's own program as a child process
// through the process runner, tells the front-end when it runs and when it
// has ended, records the play time, and turns a quick non-zero exit into a
// failure that carries the game's last lines of output.
//
// Thread safety: Do runs on the launching request's thread and blocks it
// until the game has ended; the collectors are written by the runner's
// reading threads.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/io/io.h"
#include "endpoints/launch/launcher.h"
#include "quisp/runner/runner.h"

namespace endpoints::launch::launchers::native {

class Launcher final : public launch::Launcher {
 public:
  void Do(LauncherParams params) override;
};

// Enters the native launcher for "native".
void Register();

// Bringing a window forward does nothing here.
quisp::runner::AttachParams AttachParams();
// <PrereqsDir>/firejail-<amd64|386>/firejail.
quisp::runner::FirejailParams FirejailParams(const LauncherParams& params);
// The sandbox user's settings, and the elevated setup bound to this launch
// (PerformElevatedSetup).
quisp::runner::SenkaParams SenkaParams(const LauncherParams& params);
// Asks the front-end ("AllowSandboxSetup"), then runs this program with
// "--elevate senka setup". Throws Code 410 when refused or for exit code
// 127, "non-zero exit code %d (%x)" for another code, or the call's error.
void PerformElevatedSetup(const LauncherParams& params);

// The exit error inside `err` (following its causes), or null.
const quisp::runner::ExitError* AsExitError(const core::Error& err);
// The exit code of Wait's outcome: 0 for none; for an exit error the exit
// status, -1 when a signal ended the program; else 127 and the error.
std::pair<int, std::optional<core::Error>> InterpretRunError(const std::optional<core::Error>& err);

// Keeps the last `keep` lines written to it. A line ends at "\n" (a "\r"
// before it dropped); a line is kept up to 64 KiB and the rest of it is
// dropped, while the writing goes on. Finish takes the text after the last
// "\n" as a line. Thread-safe.
class OutputCollector final : public core::io::Writer {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  explicit OutputCollector(size_t keep) : keep_(keep) {}
  void Write(core::io::ConstByteSpan data) override;
  void Finish();
  std::vector<std::string> Lines() const;

 private:
  void EndLine();
  mutable std::mutex mu_;
  size_t keep_;
  std::deque<std::string> lines_;
  std::string current_;
  bool overlong_ = false;
};

// The runner factory (quisp::runner::GetRunner); tests put a fake there.
using GetRunnerFunc = std::function<std::unique_ptr<quisp::runner::Runner>(quisp::runner::RunnerParams)>;
void SetGetRunnerForTest(GetRunnerFunc fn);

}  // namespace endpoints::launch::launchers::native
