// The hidden commands `extract` (any archive the probe recognises, into a
// folder) and `fetch-7z-libs` (the 7-Zip libraries made present beside the
// executable).
//
// Thread safety: one run per process; the output layer is the process's.
#pragma once

#include <string>

#include "quarn/state/consumer.h"

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::extract {

struct ExtractParams {
  std::string File;                 // path or URL of the archive, as typed
  std::string Dir;                  // destination folder
  quarn::state::Consumer Consumer;  // messages and progress
};

// Declares `extract <file> [--dir]` and `fetch-7z-libs` on ctx.App and maps
// their handlers, which end through ctx.Must on an error. Cannot fail.
void Register(ruruvud::Context& ctx);

// Opens params.File, probes it, builds the extractor its strategy names
// and extracts every entry into params.Dir through a folder sink with the
// console progress bar, then reports "Overall extraction speed: %s".
// Throws "extract: File must be specified" / "extract: Dir must be
// specified" before opening anything; "opening archive file", "stat'ing
// archive file", "probing archive", "getting extractor for archive" or
// "extracting archive" around the cause; an error naming the file when the
// probe does not recognise it as an archive. The file is closed on every
// way out; what was extracted before a failure stays.
void Do(const ExtractParams& params);

}  // namespace cmd::extract
