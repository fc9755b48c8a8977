// The hidden `unsz` command: any archive the 7-Zip library opens, extracted
// into a folder without probing its kind first.
//
// Thread safety: one run per process; the output layer is the process's.
#pragma once

#include <string>

#include "quarn/state/consumer.h"

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::unsz {

struct UnszParams {
  std::string File;                 // path or URL of the archive
  std::string Dir;                  // destination folder
  quarn::state::Consumer Consumer;  // messages and progress
};

// Declares `unsz <file> [--dir]` on ctx.App and maps its handler, which
// calls Do with the console consumer and ends through ctx.Must on an
// error. Cannot fail.
void Register(ruruvud::Context& ctx);

// Opens params.File, builds the 7-Zip extractor for it and extracts every
// entry into params.Dir through a folder sink, with the console progress
// bar; ends with the result line "Overall extraction speed: %s/s". Throws
// "unsz: File must be specified" / "unsz: Dir must be specified" before
// opening anything, else the opener's, the extractor's or the sink's error
// unchanged. The file is closed on every way out.
void Do(const UnszParams& params);

}  // namespace cmd::unsz
