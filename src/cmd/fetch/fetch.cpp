/*
 * Downloads the head build of a channel and unpacks it into an empty folder. Do prepares the
 * folder first, then resolves target, channel, build and archive file in turn, each lookup needing
 * the previous answer, and passes the ids to simpleExtract. That function opens the remote file,
 * probes it and streams its entries into a folder sink. Progress display belongs to Do, which
 * starts it just before extraction and ends it on success and failure alike.
 */
#include "cmd/fetch/fetch.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "comm/consumer.h"
#include "comm/output.h"
#include "comm/progress.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "core/io/os_file.h"
#include "core/scope_exit.h"
#include "keplin/extractor.h"
#include "keplin/foldersink.h"
#include "quarn/eos/eos.h"
#include "quarn/eos/option.h"
#include "quarn/state/consumer.h"
#include "quarn/state/theme.h"
#include "ruruvud/context.h"
#include "shardstreamer/shardstreamer.h"
#include "trund/probe.h"
#include "vestapi/client.h"
#include "vestapi/spec.h"

namespace cmd::fetch {

namespace {

struct Args {
  std::string target;
  std::string out;
};

Args& ParsedArgs() {
  static Args args;
  return args;
}

// Whether the folder holds any entry at all (hidden ones included).
bool HasEntries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) throw core::ErrnoError("open", path);
  bool any = false;
  // readdir returns null both at the end of the folder and on an error, and only errno tells them
  // apart. It must be zero beforehand, or a stale value would look like a failure.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  // Saved before closedir, which may change errno itself.
  const int err = errno;
  ::closedir(dir);
  // The value counts only when the loop ran to a null result; after the break an entry has been
  // found and the answer is already certain.
  if (!any && err != 0) throw core::ErrnoError("readdirent", path, err);
  return any;
}

void DoCommand(ruruvud::Context& ctx) {
  const Args& a = ParsedArgs();
  ctx.Must([&] { Do(ctx, a.target, a.out); });
}

}  // namespace

keplin::ExtractorResult simpleExtract(ruruvud::Context& ctx,
                                      const std::shared_ptr<const quarn::state::Consumer>& consumer,
                                      const std::string& out, int64_t game_id, int64_t build_id, int64_t file_id) {
  // The service's cached shards when it lists any, else the whole file. The
  // download address is named only redacted; the key in its query never
  // leaves this function but through the opener.
  std::shared_ptr<vestapi::Client> client = ctx.AuthenticateViaOauth();
  const std::string url = client->MakeBuildFileDownloadURL({.BuildID = build_id, .FileID = file_id});
  shardstreamer::RuruvudWrapper shards(&ctx);  // the sharded file reads through it: keep it longer
  std::unique_ptr<core::io::File> file = shards.Open(core::Background(), game_id, build_id, file_id);
  core::io::CloseOnExit closer(file.get());

  trund::ProbeParams probe;
  probe.File = file.get();
  probe.Consumer = consumer;
  std::unique_ptr<trund::Info> info = trund::Probe(probe);
  // This message can reach the user, so the address goes through Redact to keep its query out.
  if (!info) throw core::Errorf("don't know how to extract {}", quarn::eos::Redact(url));
  std::unique_ptr<keplin::Extractor> extractor = info->GetExtractor(*file, consumer);
  extractor->SetConsumer(consumer);
  keplin::FolderSink sink(out, consumer);
  // Runs after Resume has finished or thrown, and before the sink is destroyed, because it is
  // declared after it. The catch is needed because an exception escaping during unwinding would
  // end the process.
  core::ScopeExit close_sink([&sink] {
    try {
      sink.Close();
    } catch (const core::Error&) {
      // Reported by the sink's consumer.
    }
  });
  return extractor->Resume(nullptr, sink);
}

void Do(ruruvud::Context& ctx, std::string_view target, const std::string& out) {
  // The extractors close with an "Extracted" line of their own; this
  // command prints the one summary itself.
  quarn::state::Consumer console = comm::NewStateConsumer();
  // The prefix is built from the current theme's sign, so it matches the extractors' closing line
  // only while both use the same theme.
  const std::string own_summary = fmt::format("{} Extracted ", quarn::state::CurrentTheme().StatSign);
  // The init-capture copies the old handler before the assignment replaces it; calling
  // console.OnMessage from inside would recurse. Only "info" messages starting with the prefix are
  // dropped. This command's own summary goes through comm::Statf, not this consumer, and so isn't
  // filtered.
  console.OnMessage = [forward = console.OnMessage, own_summary](std::string_view level, std::string_view msg) {
    if (level == "info" && msg.starts_with(own_summary)) return;
    forward(level, msg);
  };
  auto consumer = std::make_shared<const quarn::state::Consumer>(std::move(console));
  // Creating the folder first means HasEntries can open it even when it didn't exist. A target
  // that fails to parse afterwards therefore still leaves the new, empty folder behind.
  core::io::MkdirAll(out, 0755);
  if (HasEntries(out)) throw core::Errorf("Destination directory {} exists and is not empty", out);

  vestapi::Spec spec = vestapi::ParseSpec(target);
  spec.EnsureChannel();
  std::shared_ptr<vestapi::Client> client = ctx.AuthenticateViaOauth();

  comm::Opf("Getting last build of channel {}", spec.Channel);
  std::shared_ptr<vestapi::Channel> channel = client->GetChannel(spec.Target, spec.Channel).Channel;
  // Both a missing channel and one without a head build end here, and the check guards the
  // dereference of Head below.
  if (!channel || !channel->Head) throw core::Errorf("Channel {} doesn't have any builds yet", spec.Channel);
  const int64_t build_id = channel->Head->ID;
  vestapi::ListBuildFilesResponse files = client->ListBuildFiles(build_id);
  // A null result is read as a build whose archive isn't ready yet, not as a lookup error.
  std::shared_ptr<vestapi::BuildFile> file = vestapi::FindBuildFileEx("archive", "default", files.Files);
  if (!file) throw core::Errorf("Channel {}'s latest build is still processing", spec.Channel);

  comm::Opf("Extracting into {}", out);
  comm::StartProgress();
  keplin::ExtractorResult result;
  try {
    result = simpleExtract(ctx, consumer, out, 0, build_id, file->ID);
  } catch (...) {
    // Catching everything, not just core::Error, ends the progress display before any exception
    // travels on to be reported.
    comm::EndProgress();
    throw;
  }
  comm::EndProgress();
  comm::Statf("Extracted {}", result.Stats());
}

void Register(ruruvud::Context& ctx) {
  Args& a = ParsedArgs();
  core::cli::CommandClause& cmd =
      ctx.App->Command("fetch", "Download and extract the latest build of a channel from Vestoria");
  cmd.Arg("target",
          "Which user/project:channel to fetch from, for example 'tamsk/z-ember:win-64'. Targets are of the form "
          "project:channel where project is username/game or game_id.")
      .Required()
      .String(&a.target);
  cmd.Arg("out", "Directory to fetch and extract build to").Required().String(&a.out);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::fetch
