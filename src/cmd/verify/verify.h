// The `verify` command: validates a folder against a signature file and
// lists the wounds, writes them to a wounds file, or heals them from the
// build's archive as it goes.
//
// Thread safety: the worker touches no shared state beyond the output
// layer.
#pragma once

#include <string>

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::verify {

// Declares `verify <signature> <dir> [--wounds <path>] [--heal <spec>]` on
// ctx.App and maps its handler. Does no other work; cannot fail.
void Register(ruruvud::Context& ctx);

// Validates `dir` against the signature at `signature` (a path or any
// address the file opener takes): with `wounds_path` the wounds go to that
// wounds file, with `heal_spec` they are healed, with neither each is a
// debug line. Prints an operation line and a result line. Ends the process
// through the output layer's Dief (status 1) for both options at once
// ("Options --wounds and --heal cannot be used at the same time", before
// anything is opened) and for corrupted data that was not healed ("%s
// corrupted data found"). Throws "opening signature file: ...", the
// source's error, "reading signature file: ...", "while validating: ...".
void Do(const std::string& signature, const std::string& dir, const std::string& wounds_path,
        const std::string& heal_spec);

}  // namespace cmd::verify
