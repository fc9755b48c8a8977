// The `apply2` command: applies a patch resumably, into a fresh folder
// (--dir) or in place over the old folder through an overlay stage, saving
// checkpoints into the staging folder and continuing from the last one when
// started again.
//
// The staging folder (made when missing) holds apply2's own state:
// "checkpoint.bwl" (bound to its patch and to the bowl kind) and, in
// place, the overlay stage "patch-overlay" and the commit's journal
// "commit.journal". Once every file is patched the checkpoint says so, and
// a run cut off after that only finishes the commit, from the step it was
// in. Anything else found there is left alone and reported. All of it is
// removed after a successful commit, the checkpoint last.
//
// Thread safety: one run at a time per process (the command is one thread).
#pragma once

#include <string>

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace cmd::apply2 {

struct Args {
  std::string patch;
  std::string old;
  std::string dir;         // empty: in place
  std::string stagingDir;  // required
  bool stopEarly = false;
  bool simulateRestart = false;
  std::string signature;  // empty: no verification
  double saveInterval = 2;
};

// The checkpoint's name in the staging folder, the overlay stage's and
// the commit journal's.
inline constexpr const char* kCheckpointName = "checkpoint.bwl";
inline constexpr const char* kStageName = "patch-overlay";
inline constexpr const char* kJournalName = "commit.journal";

// Declares the command on ctx.App and maps its handler (the restart loop
// over Do, ending through Must). Registers the checkpoint records with the
// serialiser. Cannot fail.
void Register(ruruvud::Context& ctx);

// One run: opens the patch, reads the checkpoint when there is one,
// patches, commits and verifies as asked, printing through `consumer`
// (borrowed). Throws, wrapped with the step ("creating staging folder",
// "opening patch", "creating patcher", "opening checkpoint", "decoding
// checkpoint", "creating fresh bowl", "patching", "committing bowl",
// "removing stage", "removing checkpoint"); a checkpoint of another patch or
// bowl kind is refused ("decoding checkpoint: ... was saved for another
// patch ..."). A stop after a save throws the patcher's ErrStop unchanged
// after the line "Stopped early! (@ %.2f%%)".
void Do(const Args& args, const quarn::state::Consumer& consumer);

}  // namespace cmd::apply2
