// The hidden `configure` command and its worker: inspect a folder for
// launch targets under the ignore filter, make native executables
// executable, narrow the candidates to one platform, report the verdict.
//
// Thread safety: Do may run on any thread; it shares nothing but the
// consumer it is given.
#pragma once

#include <string>

#include "fennic/verdict.h"

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::configure {

struct Params {
  std::string Path;        // the folder (or zip archive, or file) to inspect
  bool ShowSpell = false;  // keep the candidates' file-type fragments
  std::string OsFilter;    // "linux", "darwin", "windows"; other text matches no native flavor
  std::string ArchFilter;  // "386", "amd64"
  bool NoFilter = false;   // skip the platform filter
  const quarn::state::Consumer* Consumer = nullptr;  // may be null
};

// Runs fennic::Configure on Path with the ignore filter, drops the
// fragments unless ShowSpell, fixes permissions for real (reporting "Fixed
// permissions of %d executables:" and "  - <path>" lines), filters for the
// platform unless NoFilter ("Not filtering, by request"), reports
// "Configured in <duration>" and returns the verdict. Errors of the
// detection and of the permission fix pass up unchanged.
fennic::Verdict Do(const Params& params);

// Declares the hidden `configure <path>` with --show-spell, --os-filter
// (default "darwin"), --arch-filter (default "amd64") and --no-filter, and
// maps its handler, which prints the verdict (a "result" in JSON mode, else
// "Final candidates are:" and its text form) or ends through Must.
void Register(ruruvud::Context& ctx);

}  // namespace cmd::configure
