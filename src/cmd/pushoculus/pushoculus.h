// The `push-oculus-build` command: an Android package, with an optional
// expansion file, pushed as a new build of the "go", "quest" or "go-quest"
// channel. The files are walked through a private temporary folder of
// links to them, then published as `push` publishes a folder.
//
// Thread safety: Do runs on the caller's thread; the walk on its own.
#pragma once

#include <string>
#include <string_view>

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::pushoculus {

// Declares `push-oculus-build` on ctx.App and maps its handler, which
// starts the version check, reads the user version and ends the process
// through ctx.Must.
void Register(ruruvud::Context& ctx);

// Publishes `apk` (and `obb` unless empty) to `target`. Throws
// "authenticating: ...", GetSpec's errors, "Unsupported channel: <c>"
// (before anything is created), the temporary folder's and the links'
// errors (two files of one base name cannot both be linked), "creating
// build on remote server: ...", "searching for parent build signature:
// ...", and UploadWork's. The work folder (mkdtemp, 0700) is removed on
// every way out without following its links; the files stay untouched.
void Do(ruruvud::Context& ctx, const std::string& apk, const std::string& obb, std::string_view target,
        const std::string& user_version);

}  // namespace cmd::pushoculus
