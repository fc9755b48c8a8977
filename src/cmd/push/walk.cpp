// The walk of the source and its hand-off, and the parent signature.
#include <sys/stat.h>

#include <thread>

#include "cmd/push/push.h"
#include "comm/output.h"
#include "core/context.h"
#include "core/error.h"
#include "core/select.h"
#include "keplin/seek_source.h"
#include "quarn/eos/eos.h"
#include "quarn/eos/option.h"
#include "quarn/pools/fspool/fspool.h"
#include "quarn/pools/pools.h"
#include "quarn/pwr/sign.h"
#include "quarn/state/consumer.h"
#include "quarn/wsync/pool.h"
#include "vestapi/client.h"
#include "vestapi/spec.h"

namespace cmd::push {

WalkResult::WalkResult() = default;
WalkResult::~WalkResult() = default;

// Each queue is closed in a try of its own, so finding the first already closed does not leave the
// second open.
void WalkQueues::Close() const {
  for (auto close : {std::function<void()>([&] { results.Close(); }), std::function<void()>([&] { errors.Close(); })}) {
    try {
      close();
    } catch (const core::Error&) {
      // Closed already.
    }
  }
}

// Walks `path` and sends exactly one message: the result with its pool, or the failure. UploadWork
// waits on both queues for it.
void DoWalk(const std::string& path, const WalkQueues& queues, bool fix_permissions,
            const quarn::tlc::WalkOpts& opts) {
  // The failure is kept and sent after the first try, so an error from Send is not mistaken for
  // one from the walk.
  std::optional<core::Error> failure;
  auto result = std::make_shared<WalkResult>();
  try {
    result->container = quarn::tlc::WalkAny(path, opts);
    struct stat st {};
    // stat follows links, so a link to a directory counts as a directory. A single file, or a path
    // that cannot be examined, goes to the general pool below.
    if (opts.Dereference && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // The container lists files below links: reads must follow them.
      auto pool = quarn::pools::fspool::New(result->container, path);
      pool->SetFollowLinks(true);
      result->pool = std::move(pool);
    } else {
      result->pool = quarn::pools::New(result->container, path);
    }
    // Comes after the pool is set, because fixing permissions reads the files through it.
    if (fix_permissions) result->container.FixPermissions(*result->pool);
  } catch (...) {
    failure = core::FromCurrentException();
  }
  try {
    if (failure) {
      queues.errors.Send(std::move(*failure));
    } else {
      queues.results.Send(std::move(result));
    }
  } catch (const core::Error&) {
    // Nobody takes it any more: the command ended first.
  }
}

// The arguments are taken by value and moved into the thread, which may outlive the caller's own
// copies.
void StartWalk(std::string path, WalkQueues queues, bool fix_permissions, quarn::tlc::WalkOpts opts) {
  // Detached: the receiver may end before taking the outcome, and no way
  // out of a command waits for a walk it no longer needs.
  std::thread([path = std::move(path), queues = std::move(queues), fix_permissions, opts = std::move(opts)] {
    DoWalk(path, queues, fix_permissions, opts);
  }).detach();
}

// Finds the parent build's "signature" file, opens it by its download address and decodes it,
// adding to each failure the step it happened in.
quarn::pwr::SignatureInfo GetSignature(const quarn::state::Consumer& consumer, vestapi::Client& client,
                                       int64_t build_id) {
  vestapi::ListBuildFilesResponse files =
      core::Wrapped("listing build files", [&] { return client.ListBuildFiles(build_id); });
  std::shared_ptr<vestapi::BuildFile> file = vestapi::FindBuildFile("signature", files.Files);
  // `file` is dereferenced right after, so this call must not return.
  if (!file) comm::Dief("Could not find signature for parent build {}, aborting", build_id);

  const std::string url = client.MakeBuildFileDownloadURL({.BuildID = build_id, .FileID = file->ID});
  std::unique_ptr<core::io::File> f =
      core::Wrapped("opening signature", [&] { return quarn::eos::Open(url, {quarn::eos::WithConsumer(consumer)}); });
  // Declared before `source`, so the source that reads from the file is destroyed before the file
  // is closed.
  core::io::CloseOnExit closer(f.get());
  std::unique_ptr<keplin::SeekSource> source;
  core::Wrapped("opening signature", [&] {
    source = keplin::seeksource::FromFile(*f);
    source->Resume(nullptr);
  });
  return core::Wrapped("reading signature", [&] { return quarn::pwr::ReadSignature(core::Background(), *source); });
}

}  // namespace cmd::push
