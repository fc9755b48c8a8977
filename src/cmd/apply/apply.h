// The `apply` command: a patch applied to an old build in one pass, into
// another folder, in place (only with --inplace, through a stage folder)
// or nowhere (--dryrun), optionally checked against the new build's
// signature.
#pragma once

#include <string>

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::apply {

struct Params {
  std::string Patch;          // patch file: path or URL
  std::string Target;         // old build: folder, archive or "/dev/null"
  std::string Output;         // --dir; empty: the old folder
  bool InPlace = false;       // --inplace
  bool DryRun = false;        // --dryrun
  std::string SignaturePath;  // --signature
  std::string WoundsPath;     // --wounds
  std::string HealSpec;       // --heal ("archive,<zip>")
  std::string StagePath;      // --stage
};

// Declares the command on ctx.App and maps its handler. Does no other work;
// cannot fail.
void Register(ruruvud::Context& ctx);

// Applies the patch, printing operation and result lines through the
// output layer. Refuses to patch the old folder without InPlace through
// comm::Dief ("Refusing to destructively patch %s without --inplace",
// status 1) before anything is opened. Throws the opener's error for the
// patch, "opening signature: ...", "creating source for signature: ...",
// "decoding signature: ...", the patch source's and the applier's errors.
void Do(const Params& params);

}  // namespace cmd::apply
