// What every launcher receives, the launcher interface and the registry of
// launchers by strategy.
//
// Thread safety: the registry is filled at start-up (launchers::Register)
// before any request is served and only read afterwards, without a lock.
// LauncherParams is a value type.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bolvind/types_launch.h"
#include "cmd/operate/params.h"
#include "core/context.h"
#include "core/time.h"
#include "endpoints/launch/strategy.h"
#include "fennic/verdict.h"
#include "vaska/runtime.h"
#include "vestapi/records_builds.h"
#include "vestapi/records_catalog.h"

namespace bolvind {
struct RequestContext;
}  // namespace bolvind
namespace cormil {
struct PeInfo;
}  // namespace cormil
namespace quarn::tlc {
class Container;
struct File;
}  // namespace quarn::tlc

namespace endpoints::launch {

// Records a duration of play on the cave; throws its failure.
using RecordPlayTimeFunc = std::function<void(core::Duration played)>;

struct LauncherParams {
  bolvind::RequestContext* RequestContext = nullptr;  // the request being served
  core::Context Ctx;
  std::string FullTargetPath;
  std::shared_ptr<cormil::PeInfo> PeInfo;         // handed over empty
  std::shared_ptr<fennic::Candidate> Candidate;   // may be null
  std::shared_ptr<bolvind::Manifest> AppManifest;  // may be null
  std::shared_ptr<bolvind::Action> Action;         // may be null
  bool Sandbox = false;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string PrereqsDir;
  bool ForcePrereqs = false;
  cmd::operate::GameAccess Access;  // the API key: never logged
  std::string InstallFolder;
  vaska::Runtime Runtime;
  std::shared_ptr<vestapi::Upload> Upload;
  std::shared_ptr<vestapi::Build> Build;
  std::shared_ptr<vestapi::Game> Game;
  RecordPlayTimeFunc RecordPlayTime;

  // The upload's id in decimal followed by its uuid; "<no upload>" without one.
  std::string String() const;
  // InstallFolder walked (skipping what the ignore filter refuses and
  // "node_modules"), cached in this copy after the first success. Throws
  // the walk's error.
  const quarn::tlc::Container& GetInstallContainer();
  // The candidate of one file of the install container; null when it is not
  // launchable. Throws the open, size or identification error.
  std::shared_ptr<fennic::Candidate> SniffFile(const quarn::tlc::File& file) const;

 private:
  std::shared_ptr<quarn::tlc::Container> installContainer;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Launches; returns when the launch is over. Throws its failure.
  virtual void Do(LauncherParams params) = 0;
};

// Enters `launcher` for `strategy`, replacing an earlier one. Start-up only.
void RegisterLauncher(std::string_view strategy, std::shared_ptr<Launcher> launcher);
// The launcher of `strategy`; null when none is registered.
std::shared_ptr<Launcher> GetLauncher(std::string_view strategy);

}  // namespace endpoints::launch
