// The `heal` command: repairs a folder from a wounds file and a heal spec.
//
// Thread safety: the worker touches no shared state beyond the output
// layer; it runs the healer on a thread of its own and joins it.
#pragma once

#include <string>

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::heal {

struct Params {
  std::string Dir;         // the folder to heal
  std::string WoundsPath;  // the wounds file
  std::string HealSpec;    // "archive,<path of the build's zip>"
};

// Declares `heal <dir> <wounds> <spec>` on ctx.App and maps its handler.
// Does no other work; cannot fail.
void Register(ruruvud::Context& ctx);

// Reads the wounds file and hands its wounds, in order, to the healer of
// HealSpec for Dir; prints "All healed!" once every wound was handed over
// and the healer finished. Throws "opening wounds: ...", "creating healer:
// ...", "reading wounds: ...", "reading wounds magic: ...", "reading wounds
// header: ...", "reading container from wounds file: ...", a wound read's
// error (a cut file: unexpected EOF), or the healer's error. Returns only
// after the healer's thread has ended.
void Do(const Params& params);

}  // namespace cmd::heal
