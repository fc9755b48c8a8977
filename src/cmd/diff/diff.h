// The `diff` command: a patch from an old build (folder, zip or signature
// file) to a new build (folder or zip), and the new build's signature
// beside it ("<patch>.sig"); with --verify the patch is then applied in
// memory and checked against that signature.
//
// Thread safety: Do runs on the caller's thread and may start workers of its
// own, joined before it returns.
#pragma once

#include <string>

#include "quarn/wire/messages.h"

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::diff {

struct Params {
  std::string Target;  // old build: folder, .zip or signature file
  std::string Source;  // new build: folder or .zip
  std::string Patch;   // patch path; the signature goes to Patch + ".sig"
  quarn::wire::CompressionSettings Compression;
  bool Verify = false;
};

// Declares the command on ctx.App and maps its handler. Does no other work;
// cannot fail.
void Register(ruruvud::Context& ctx);

// Writes the patch and the signature, printing operation and result lines
// through the output layer, then verifies when asked. Throws the first
// failure wrapped with the phrase of its step ("diff: must specify
// Target", "determining if target is signature or directory: ...",
// "walking source as directory: ...", "applying patch: ..."). A failed run
// leaves the partial files behind.
void Do(const Params& params);

}  // namespace cmd::diff
