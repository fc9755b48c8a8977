// The hidden `wipe` command and its worker, which also removes staging,
// install and download folders for the install engine and the download
// queue.
//
// Safety: a wipe never follows a symbolic link (a link is removed itself,
// its target is untouched, also when the path is given with a trailing
// '/'), and the writable pass between attempts only gives folders owner
// rwx (0700); it never widens permissions for group or others and never
// touches files or link targets. The root, "." and ".." (as the last
// element of the path) are refused before any attempt.
//
// Thread safety: the workers touch no shared state; concurrent wipes of
// disjoint trees are fine.
#pragma once

#include <string>

#include "quarn/state/consumer.h"

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::wipe {

// Declares the hidden command `wipe <path>` on ctx.App and maps its
// handler, which wipes with a consumer wired to the output layer and ends
// the process through ctx.Must on failure. Does no other work; cannot fail.
void Register(ruruvud::Context& ctx);

// Removes `path` and everything below it; a path that does not exist (or
// the empty path) counts as removed. Up to 5 attempts (Try); after each of
// the first four failures: warning "Could not wipe %s, will retry: %s",
// the writable pass (its failure is the warning "While bruteforcing: %s"),
// then a sleep of 200, 400, 800 or 1600 ms (3 s in all, on the caller's
// thread). Throws, without a call stack, "Could not wipe %s: %s" with the
// text of the fifth failure. A refused path (see above) throws "Could not
// wipe %s: RemoveAll %s: invalid argument" at once, with no attempt.
// `consumer` (borrowed, may be null) receives the messages.
void Do(const quarn::state::Consumer* consumer, const std::string& path);

// A test seam: `hook` (null for none, the default) runs after each entry a
// wipe removes, so that the crash tests can kill the process in the middle
// of a wipe. Set it once, before any wipe starts.
void SetRemovedHookForTest(void (*hook)());

// One removal attempt: sends "rm -rf %s" at debug level, then removes the
// path as Do describes, once. Throws the system's error ("remove <p>:
// permission denied", "open <p>: ...") or the refusal above.
void Try(const quarn::state::Consumer* consumer, const std::string& path);

}  // namespace cmd::wipe
