// Provisioning of the 7-Zip libraries and the process's one library instance.
//
// The files of this build's row (formulas.h) must lie in the executable's
// folder with the recorded SHA-1 and SHA-256 digests. Missing or damaged
// files are fetched from the row's sources (zip archives) under the lock
// file ".trund-deps.lock" shared by all processes. A file whose digests are
// missing or wrong is never loaded, and provisioning that cannot heal them
// is an error.
//
// Thread safety: GetLib may be called from any thread (it serialises
// itself); EnsureDeps and EnsureDepsIn are for one thread (the command or
// GetLib's first caller).
#pragma once

#include <optional>
#include <string>

#include "quarn/state/consumer.h"
#include "trund/sz/sz.h"
#include "trund/szextractor/types/types.h"

namespace trund::szextractor {

// A copy of this build's row of ByOsArch; nullopt when the table has none.
std::optional<types::DepSpec> getDepSpec();

// Makes the row's files present and intact in the executable's folder,
// reporting through `consumer` (may be null). Does nothing when
// BOLVIN_NO_DEPS is "1" or after a run that succeeded in this process.
// Throws "cannot find executable path", the lock's errors, or (when no
// source could heal the files) "installing 7-zip libraries: <last error>".
void EnsureDeps(const quarn::state::Consumer* consumer);

// EnsureDeps over `folder` (an absolute path) in place of the executable's.
void EnsureDepsIn(const std::string& folder, const quarn::state::Consumer* consumer);

// Throws, naming the first file of the row that is missing or fails its
// digests in `folder`; returns when all match. Reads only.
void VerifyDepsIn(const std::string& folder);

// The process's library instance, provisioned and loaded on the first
// call; the first outcome is kept for the life of the process, so a
// failure is thrown again without a new attempt. The instance lives for
// the rest of the process. Only the first caller's consumer hears the
// provisioning messages.
trund::sz::Lib& GetLib(const quarn::state::Consumer* consumer);

}  // namespace trund::szextractor
