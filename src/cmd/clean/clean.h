// The hidden `clean` command: removes the entries that a JSON plan lists
// below its base folder.
//
// Safety: every entry is cleaned as text and confined to the base folder
// (an absolute entry lands below it; "a/../b" is "b" whether or not "a"
// exists); it is examined and removed through the confinement helper, so a
// symbolic link is removed itself and never followed, and an entry that
// would lead outside the base (by "..", or through a link on the way) is
// refused with a warning while the other entries are still cleaned.
//
// Thread safety: the worker touches no shared state of its own; it prints
// through the output layer.
#pragma once

#include <string>
#include <vector>

#include "core/record/record.h"

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::clean {

// The plan file: {"basePath": "...", "entries": ["...", ...]}; other keys
// are ignored. An empty base means the working folder.
struct CleanPlan {
  std::string BasePath;              // "basePath"
  std::vector<std::string> Entries;  // "entries", handled in order
};
VESTORIA_RECORD_DECL(CleanPlan);

// Declares the hidden command `clean <plan>` on ctx.App and maps its
// handler, which ends the process through ctx.Must on failure. Does no
// other work; cannot fail.
void Register(ruruvud::Context& ctx);

// Reads and decodes the plan at `plan_path` (a failure is thrown with its
// call stack; nothing is removed), sends the info line "Cleaning %d
// entries from %s", then for each entry in order:
//   - missing (or the base itself missing): skipped silently;
//   - leading outside the base: the warning "Refusing to clean %s: %s"
//     naming the entry, then the next entry;
//   - a folder: removed only when empty (a failure to remove it is
//     ignored);
//   - anything else (file, link): removed; a failure is thrown, as is a
//     failure to examine the entry (entries before it stay removed, later
//     ones are not touched, no closing line).
// Ends with the result line "Done in %s (%.2f entries/s)" (elapsed time;
// every entry of the plan counted).
void Do(const std::string& plan_path);

}  // namespace cmd::clean
