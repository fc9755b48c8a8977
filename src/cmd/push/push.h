// The `push` command: a folder or zip archive published as a new build of
// one channel of a developer's game. The source is walked on a thread of
// its own while the command talks to the service; the patch against the
// parent build and the new signature are then computed in one pass and
// streamed into their uploads (upload_work.h).
//
// The package also holds what `push-oculus-build` reuses: the target
// choice (GetSpec), the parent signature download (GetSignature), the walk
// and its hand-off (StartWalk) and UploadWork.
//
// Thread safety: Do and the helpers run on the caller's thread; the walk
// runs on its own thread and meets the caller only at its WalkQueues.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/error.h"
#include "quarn/tlc/container.h"
#include "quarn/tlc/walk.h"

#ifndef VESTORIA_PUSH_DOCS_ADDRESS
#define VESTORIA_PUSH_DOCS_ADDRESS "https://vestoria.example/docs/creators/pushing"
#endif
#ifndef VESTORIA_SINGLE_FILE_DOCS_ADDRESS
#define VESTORIA_SINGLE_FILE_DOCS_ADDRESS "https://vestoria.example/docs/creators/single-files"
#endif
#ifndef VESTORIA_CONTENT_GUIDELINES_ADDRESS
#define VESTORIA_CONTENT_GUIDELINES_ADDRESS "https://vestoria.example/kb/content-guidelines"
#endif

namespace ruruvud {
class Context;
}  // namespace ruruvud
namespace vestapi {
class Client;
struct CreateBuildResponse;
struct Game;
class LimiterPriority;
struct Spec;
}  // namespace vestapi
namespace quarn::state {
struct Consumer;
}  // namespace quarn::state
namespace quarn::wsync {
class Pool;
}  // namespace quarn::wsync
namespace quarn::pwr {
struct SignatureInfo;
}  // namespace quarn::pwr

namespace cmd::push {

// What the walk hands over: the source's container and a pool reading its
// files by index. The receiver owns both.
struct WalkResult {
  quarn::tlc::Container container;
  std::unique_ptr<quarn::wsync::Pool> pool;
  WalkResult();
  ~WalkResult();
};

// The walk's two hand-off queues, both without buffer: exactly one of them
// receives exactly one value per walk. Copies name the same queues.
struct WalkQueues {
  core::Channel<std::shared_ptr<WalkResult>> results{0};
  core::Channel<core::Error> errors{0};

  // Closes both queues (again: nothing happens), so that a walk still
  // waiting to hand over gives up and its thread ends.
  void Close() const;
};

// Closes the queues when it goes out of scope: every way out of a command
// that started a walk lets the walk thread end.
class CloseQueuesOnExit {
 public:
  explicit CloseQueuesOnExit(WalkQueues queues) : queues_(std::move(queues)) {}
  ~CloseQueuesOnExit() { queues_.Close(); }
  CloseQueuesOnExit(const CloseQueuesOnExit&) = delete;
  CloseQueuesOnExit& operator=(const CloseQueuesOnExit&) = delete;

 private:
  WalkQueues queues_;
};

// Walks `path` (folder, zip archive or single file) with `opts`, opens a
// read pool on it and, with fix_permissions, marks its executables; then
// hands the WalkResult, or the first failure, to `queues`, waiting until it
// is taken or the queues are closed. Never throws.
void DoWalk(const std::string& path, const WalkQueues& queues, bool fix_permissions,
            const quarn::tlc::WalkOpts& opts);

// DoWalk on a detached thread of its own, which ends once its hand-off is
// taken or the queues are closed.
void StartWalk(std::string path, WalkQueues queues, bool fix_permissions, quarn::tlc::WalkOpts opts);

// The target as a Spec: parsed from `target` ("project:channel", lower
// cased), the game and the channel asked for on the terminal when missing
// (tables on standard output, prompts as info lines, answers read from
// standard input). Throws "parsing push target '<t>': ...", "listing
// profile games: ...", "You have no developed games", "unknown slug: <s>",
// "listing channels: ...".
vestapi::Spec GetSpec(vestapi::Client& client, std::string_view target);

// The developed game whose title is exactly spec.Target. Throws "fetching
// game info: ..." or "you do not have write access to the game <t>".
vestapi::Game GetGame(vestapi::Client& client, const vestapi::Spec& spec);

// Downloads and reads the uploaded "signature" file of build `build_id`.
// Ends the process (status 1) with "Could not find signature for parent
// build <id>, aborting" when the build has none. Throws "listing build
// files: ...", "opening signature: ...", "reading signature: ...".
quarn::pwr::SignatureInfo GetSignature(const quarn::state::Consumer& consumer, vestapi::Client& client,
                                       int64_t build_id);

// The user version of `user_version`, else of the file `user_version_file`
// (read whole, white space trimmed at both ends), else empty. Throws the
// read error or "<file> contains line breaks, refusing to use as
// userversion".
std::string ReadUserVersion(const std::string& user_version, const std::string& user_version_file);

// CreateBuild of spec's target and channel with `user_version` (sent when
// not empty). Throws "creating build on remote server: ...".
vestapi::CreateBuildResponse CreateBuild(vestapi::Client& client, const vestapi::Spec& spec,
                                         const std::string& user_version);

// The signature of the new build's parent `parent_id` (not 0), announced
// with the "For channel `%s`: last build is %d" line. Throws "searching for
// parent build signature: ..." (GetSignature's errors).
quarn::pwr::SignatureInfo ParentSignature(const quarn::state::Consumer& consumer, vestapi::Client& client,
                                          const std::string& channel, int64_t parent_id);

struct Options {
  bool FixPermissions = true;
  bool Dereference = false;
  bool IfChanged = false;
  bool DryRun = false;
  bool ForceYes = false;
  // Held while the handler started the version check: released (letting
  // that check's request through) before any question, before long local
  // work and before the upload work. May be null.
  vestapi::LimiterPriority* Priority = nullptr;
};

// The worker of `push`: authenticates, resolves the target, walks `src`,
// checks for a Windows executable, creates the build, fetches the parent's
// signature and hands the rest to UploadWork. A dry run, a no answer and
// an unchanged source (IfChanged) succeed without pushing. Throws the
// failure, wrapped as the command's messages say ("authenticating: ...",
// "creating build on remote server: ...", ...).
void Do(ruruvud::Context& ctx, const std::string& src, std::string_view target, const std::string& user_version,
        const Options& options);

// Declares `push` on ctx.App and maps its handler, which starts the version
// check (its request waiting behind push's own lookups), reads the user
// version and ends the process through ctx.Must.
void Register(ruruvud::Context& ctx);

}  // namespace cmd::push
