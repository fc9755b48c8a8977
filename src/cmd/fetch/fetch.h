// The `fetch` command: the latest build of a channel downloaded and
// extracted into an empty folder. The channel's head build's default
// archive is opened as a remote random-access file and extracted whole.
//
// Thread safety: Do runs on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ruruvud {
class Context;
}  // namespace ruruvud
namespace quarn::state {
struct Consumer;
}  // namespace quarn::state
namespace keplin {
struct ExtractorResult;
}  // namespace keplin

namespace cmd::fetch {

// Declares `fetch <target> <out>` on ctx.App and maps its handler, which
// ends the process through ctx.Must on failure.
void Register(ruruvud::Context& ctx);

// Creates `out` (with its parents, 0755) and refuses it when it holds
// anything ("Destination directory %s exists and is not empty") before any
// request; then finds the head build of the target's channel, its uploaded
// "archive"/"default" file, and extracts it into `out`. Throws the
// folder's and the target's errors, "Channel %s doesn't have any builds
// yet", "Channel %s's latest build is still processing", and
// simpleExtract's. `out` is never emptied or removed.
void Do(ruruvud::Context& ctx, std::string_view target, const std::string& out);

// Opens build file `file_id` of build `build_id` and extracts it whole into
// `out` through a folder sink. Throws the opener's, the probe's and the
// extractor's errors, and "don't know how to extract %s" (the file's
// address without its query) for a file the probe cannot place.
keplin::ExtractorResult simpleExtract(ruruvud::Context& ctx,
                                      const std::shared_ptr<const quarn::state::Consumer>& consumer,
                                      const std::string& out, int64_t game_id, int64_t build_id, int64_t file_id);

}  // namespace cmd::fetch
