// The `logout` command and its worker: erases the saved key file after
// asking.
//
// Thread safety: the worker asks on standard input; run it from one thread.
#pragma once

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::logout {

// Declares `logout` on ctx.App and maps its handler, which runs Do and
// ends the process through ctx.Must on failure. Cannot fail.
void Register(ruruvud::Context& ctx);

// Examines ctx.Identity without following a final link. Missing: info
// lines "No saved credentials at <path>" and "Nothing to do.", success.
// Otherwise (another failure of the examination counts as present): an
// empty info line, then the yes/no question "Do you want to erase your
// saved API key?" (--assume-yes answers yes). Yes: the file (a link
// itself, never its target) is removed and "You've successfully erased the
// API key that was saved on your computer." logged; a failed removal throws
// "deleting identity file: remove <path>: <reason>" and leaves the file. No:
// "Okay, not erasing credentials. Bye!", success. VESTORIA_API_KEY is not
// looked at.
void Do(const ruruvud::Context& ctx);

}  // namespace cmd::logout
