// The install engine's operations: perform a staged install (staging
// folder to committed install folder, receipt and cave row) and uninstall
// a cave; and the two launch-target filters the commit applies.
//
// Thread safety: an operation runs on its caller's thread; the filters are
// pure.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "vaska/runtime.h"

namespace bolvind {
struct RequestContext;
}  // namespace bolvind
namespace database {
class Conn;
}  // namespace database
namespace fennic {
struct Candidate;
}  // namespace fennic
namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace cmd::operate {

// Carries out the install staged in `staging_folder` for the download
// `download_id` (which may have no row). On success the staging folder is
// wiped; on failure it stays, with everything saved so far, and the error
// ("No staging folder specified", "Corrupted download info (missing
// game), refusing to continue.", code 499 when cancelled, ...) is thrown
// after "after do perform: %v" was logged. `claim_cave`, when given, is
// called with the staged cave's id (not for a staging without a cave)
// before any work; what it throws ends the perform.
void InstallPerform(const core::Context& ctx, bolvind::RequestContext& rc, const std::string& download_id,
                    const std::string& staging_folder,
                    const std::function<void(const std::string& cave_id)>& claim_cave = nullptr);

// Removes the cave `cave_id`: the installer kind's uninstall first unless
// `hard`, then the cave row, its other downloads (all but
// `keep_download_id`) and the install folder (a wipe failure, and a folder
// that is an install location, "/", home or above one, only warn). Throws
// ValidateCave's faults and the kind's failure (nothing changed then).
// The cave row, the downloads and a pending-uninstall row change in one
// transaction; the pending row goes once the folder is gone, so a kill at
// any point leaves the cave whole or an uninstall that FinishUninstalls
// completes. REQUIRES: the caller keeps launches off the cave (cavelocks).
void UninstallPerform(const core::Context& ctx, bolvind::RequestContext& rc, const std::string& cave_id, bool hard,
                      const std::string& keep_download_id);

// A caller that may still stop an install (the download driver, on a
// discard) hands it a gate: the install passes it before it changes what a
// stop could no longer take back (a patch commit, the receipt and cave row,
// the end of the perform). The gate answers false when the install was
// stopped meanwhile; once it has answered true it must not stop it.
using CommitGate = std::function<bool()>;

// `parent` carrying `gate` for the installs run under it.
core::Context WithCommitGate(const core::Context& parent, CommitGate gate);

// Passes the gate that `ctx` carries, when it carries one. Throws the code
// 499 error when the gate is closed.
void PassCommitGate(const core::Context& ctx);

// Completes the uninstalls a kill (or a failed wipe) left pending: wipes
// each one's folder (never "/", home, an install location or a folder
// above one), marks its own download finished and removes its row. A wipe
// that fails again is only warned about ("While finishing the uninstall of
// cave (%s): %s") and not tried again. For the daemon's start, before it
// serves. `consumer` (borrowed, may be null) gets the messages. Throws
// database errors as core::Panic.
void FinishUninstalls(database::Conn& conn, const quarn::state::Consumer* consumer);

using CandidateList = std::vector<std::shared_ptr<fennic::Candidate>>;

// With two or more candidates, all of the native flavor, keeps those of the
// native architecture when there are any. `consumer` may be null.
CandidateList FilterCandidates(const quarn::state::Consumer* consumer, const vaska::Runtime& runtime,
                               const std::string& folder, const CandidateList& candidates);
// Drops Windows candidates whose manifest asks for elevation; all are kept
// when one cannot be read ("Could not filter elevated exes: %+v").
CandidateList FilterSetupExes(const quarn::state::Consumer* consumer, const std::string& folder,
                              const CandidateList& candidates);

}  // namespace cmd::operate
