// Upload selection: which uploads of a game fit the machine the program
// runs on, best first; and launch-target detection for the running
// machine's platform.
//
// Thread safety: every function may run on any thread; they share no
// state (the patterns are compiled once, on first use).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fennic/verdict.h"
#include "vaska/runtime.h"
#include "vestapi/records_builds.h"
#include "vestapi/records_catalog.h"

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace manager {

using UploadList = std::vector<std::shared_ptr<vestapi::Upload>>;

struct NarrowDownUploadsResult {
  UploadList InitialUploads;  // as passed in
  UploadList Uploads;         // the survivors, best first
  bool HadWrongFormat = false;  // the format step removed at least one
  bool HadWrongArch = false;    // the architecture step removed at least one
};

// Narrows `uploads` for `runtime` in four steps: wrong platform (games and
// tools only: "default" uploads that do not list the runtime's platform),
// wrong format (".rpm", ".deb", ".pkg" in any case), wrong architecture
// (Linux and Windows: the other word size, when some upload has ours), then
// a stable sort by score. Reads only the game's Classification; writes
// nothing to `consumer`. Never fails.
NarrowDownUploadsResult NarrowDownUploads(const quarn::state::Consumer* consumer, const vestapi::Game& game,
                                          const UploadList& uploads, const vaska::Runtime& runtime);

// Launch-target detection of `install_folder` for `runtime` (the configure
// worker with the runtime's OS and architecture filters, without
// fragments); changes file modes in the folder as the worker does.
// `consumer` may be null (no messages). Throws what the worker throws.
fennic::Verdict Configure(const quarn::state::Consumer* consumer, const std::string& install_folder,
                          const vaska::Runtime& runtime);

}  // namespace manager
