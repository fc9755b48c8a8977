/*
 * Publishes one apk, and optionally an obb, as a build by making the loose files look like a
 * folder. Do checks the channel, links the files into a fresh temporary folder, starts the walk
 * there, creates the build and hands everything to UploadWork. Its guards rely on declaration
 * order: queues close before the folder is wiped, and the folder is wiped before the consumer it
 * reports to is gone. Register binds the command line to a static Args, which DoCommand reads once
 * parsing is done.
 */
#include "cmd/pushoculus/pushoculus.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "cmd/push/push.h"
#include "cmd/push/upload_work.h"
#include "cmd/wipe/wipe.h"
#include "comm/consumer.h"
#include "comm/output.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "filtering/filtering.h"
#include "quarn/pwr/sign.h"
#include "quarn/state/consumer.h"
#include "ruruvud/context.h"
#include "vestapi/client.h"
#include "vestapi/spec.h"

namespace cmd::pushoculus {

namespace {

struct Args {
  std::string target;
  std::string apk;
  std::string obb;
  std::string user_version;
  std::string user_version_file;
};

// Static because Register gives the parser addresses of these fields, which are written and read
// long after Register has returned.
Args& ParsedArgs() {
  static Args args;
  return args;
}

// A relative link target is resolved from the link's own folder, so the paths must be absolute
// before they are linked. From /w, "a/../b.apk" becomes "/w/b.apk".
std::string Absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) throw core::Errorf("{}: {}", path, ec.message());
  return abs.lexically_normal().string();
}

// A fresh folder of our own (0700) under the system's temporary folder.
std::string MakeWorkFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both fall back to /tmp.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vestoria-oculus-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy. `pattern`
  // keeps the original text for the error.
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw core::ErrnoError("mkdtemp", pattern);
  return std::string(buf.data());
}

// Removes the work folder on every way out, never following its links.
class WipeOnExit {
 public:
  WipeOnExit(const quarn::state::Consumer* consumer, std::string path)
      : consumer_(consumer), path_(std::move(path)) {}
  ~WipeOnExit() {
    try {
      wipe::Do(consumer_, path_);
    } catch (const core::Error& e) {
      // A destructor must not throw, least of all while another error is on its way out, so a
      // failed removal is only a warning.
      comm::Warnf("{}", e.what());
    }
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  const quarn::state::Consumer* consumer_;
  std::string path_;
};

void Link(const std::string& folder, const std::string& file) {
  // Only the base name is kept: "/w/game.apk" is linked as "game.apk" in the folder, which is the
  // name the build gets. symlink refuses a name that already exists.
  const std::string link = folder + "/" + std::filesystem::path(file).filename().string();
  if (::symlink(file.c_str(), link.c_str()) != 0) throw core::ErrnoError("symlink " + file, link);
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.StartVersionCheck();
  const Args& a = ParsedArgs();
  std::string user_version;
  // The version is read before Do starts, so an unreadable version file ends the command before a
  // build is created.
  ctx.Must([&] { user_version = push::ReadUserVersion(a.user_version, a.user_version_file); });
  ctx.Must([&] { Do(ctx, a.apk, a.obb, a.target, user_version); });
}

}  // namespace

void Do(ruruvud::Context& ctx, const std::string& apk, const std::string& obb, std::string_view target,
        const std::string& user_version) {
  const std::string apk_path = Absolute(apk);
  const std::string obb_path = obb.empty() ? std::string() : Absolute(obb);
  const quarn::state::Consumer consumer = comm::NewStateConsumer();

  std::shared_ptr<vestapi::Client> client = core::Wrapped("authenticating", [&] { return ctx.AuthenticateViaOauth(); });
  vestapi::Spec spec = push::GetSpec(*client, target);
  // Checked before the folder is made and the build created, so a wrong channel leaves nothing
  // behind.
  if (spec.Channel != "go" && spec.Channel != "quest" && spec.Channel != "go-quest") {
    throw core::Errorf("Unsupported channel: {}", spec.Channel);
  }

  const std::string folder = MakeWorkFolder();
  // Guards the folder from here on, so a failing Link below still removes it.
  WipeOnExit wipe_folder(&consumer, folder);
  Link(folder, apk_path);
  if (!obb_path.empty()) Link(folder, obb_path);

  push::WalkQueues queues;
  // Declared after the wipe: the queues close first, so a walk still
  // running gives up before its folder goes.
  push::CloseQueuesOnExit close_queues(queues);
  quarn::tlc::WalkOpts opts;
  opts.Filter = filtering::FilterPaths;
  // Without this the walk would record the two links themselves; with it, DoWalk lists the files
  // behind them and reads through the links.
  opts.Dereference = true;
  // The walk runs while the build is created and the parent's signature is fetched. `false` leaves
  // the files' permissions as the walk found them.
  push::StartWalk(folder, queues, false, opts);

  vestapi::CreateBuildResponse build = push::CreateBuild(*client, spec, user_version);
  quarn::pwr::SignatureInfo parent;
  const int64_t parent_id = build.Build.ParentBuild.ID;
  // A parent id of 0 means there is no earlier build: `parent` stays empty, and the diff has no
  // old content to reuse.
  if (parent_id != 0) parent = push::ParentSignature(consumer, *client, spec.Channel, parent_id);
  push::UploadWork(consumer, client, build.Build.ID, queues, parent, target);
}

void Register(ruruvud::Context& ctx) {
  Args& a = ParsedArgs();
  core::cli::CommandClause& cmd =
      ctx.App->Command("push-oculus-build", "Upload a new build to Vestoria. See `vestoria-cli help push`.");
  cmd.Arg("target",
          "Where to push, for example 'tamsk/z-ember:win-64'. Targets are of the form project:channel, where "
          "project is username/game or game_id.")
      .String(&a.target);
  // Only the apk is required. An obb left out stays an empty string, which Do takes as none.
  cmd.Flag("apk", "The apk to upload").Required().String(&a.apk);
  cmd.Flag("obb", "The obb to upload").String(&a.obb);
  cmd.Flag("userversion", "A user-supplied version number that you can later query builds by").String(&a.user_version);
  cmd.Flag("userversion-file", "A file containing a user-supplied version number that you can later query builds by")
      .String(&a.user_version_file);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::pushoculus
