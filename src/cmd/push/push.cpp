/*
 * Implements the `push` command from flag parsing to the start of the upload. Register binds the
 * command line to one static Args, DoCommand turns that into Options, and Do runs the steps in
 * order, each throwing its failure up to ctx.Must. The source is walked on another thread as soon
 * as the target is known, and its result waits in the WalkQueues until the dry run or UploadWork
 * takes it. Checks that can end the command early mostly come before CreateBuild, the first call
 * that changes something on the service. The limiter priority is given up before questions and
 * long work, so its release is spread over several branches of Do.
 */
#include "cmd/push/push.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/push/upload_work.h"
#include "cmd/status/target.h"
#include "comm/consumer.h"
#include "comm/interact.h"
#include "comm/output.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "core/io/os_file.h"
#include "core/select.h"
#include "fennic/fennic.h"
#include "filtering/filtering.h"
#include "quarn/pwr/sign.h"
#include "quarn/pwr/validate.h"
#include "quarn/pwr/wounds.h"
#include "quarn/state/consumer.h"
#include "ruruvud/context.h"
#include "vestapi/client.h"
#include "vestapi/priority.h"
#include "vestapi/spec.h"

namespace cmd::push {

namespace {

// Filled by the parser through pointers set in Register. The values here equal the defaults
// declared there, so a change to one needs the same change in the other.
struct Args {
  std::string src;
  std::string target;
  std::string user_version;
  std::string user_version_file;
  bool fix_perms = true;
  bool dereference = false;
  bool if_changed = false;
  bool dry_run = false;
  bool force_y = false;
};

// The static gives the fields addresses that stay valid between Register, which hands them to the
// parser, and DoCommand, which reads them later.
Args& ParsedArgs() {
  static Args args;
  return args;
}

// The length of the Unicode space character at the start of `s`, or 0.
size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  // Plain char may be signed, and a byte such as 0xe2 would then be negative and fail the
  // comparisons below.
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // substr shortens its count to what is left, so a text shorter than `seq` compares unequal
  // instead of being read past its end.
  auto is = [&](std::string_view seq) { return s.substr(0, seq.size()) == seq; };
  for (std::string_view seq : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                               "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    if (is(seq)) return seq.size();
  }
  // U+2000 to U+200A.
  if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8a) {
    return 3;
  }
  return 0;
}

// The length of the Unicode space character that ends `s`, or 0.
size_t SpaceBefore(std::string_view s) {
  // Tries the last one, two and three bytes, three being the longest sequence SpaceAt knows. The
  // space must fill the whole suffix: for "v\xe3\x80\x80" the lengths 1 and 2 start inside the
  // character and give 0, then length 3 matches. For " a" length 2 finds a space of length 1,
  // which is not 2, so nothing is trimmed.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (SpaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Each loop ends when the length found is 0. A text of nothing but spaces is used up by the first
// loop, and the second then stops at once on the empty view.
std::string TrimSpace(std::string_view s) {
  while (size_t n = SpaceAt(s)) s.remove_prefix(n);
  while (size_t n = SpaceBefore(s)) s.remove_suffix(n);
  return std::string(s);
}

std::shared_ptr<vestapi::Client> Authenticate(ruruvud::Context& ctx) {
  return core::Wrapped("authenticating", [&] { return ctx.AuthenticateViaOauth(); });
}

// fennic::Configure of the source on a thread of its own, started before
// GetGame so that the sniffing runs while that lookup waits for the
// limiter. Its messages are held and replayed by Take on the caller's
// thread: they come out where they did when Configure ran after GetGame,
// and not at all when GetGame fails. The thread is joined on every way out.
class PendingVerdict {
 public:
  // The thread keeps `this`, so the object must stay where it was constructed. It owns its copy of
  // `src` and does not depend on the caller's string.
  explicit PendingVerdict(std::string src)
      : thread_([this, src = std::move(src)] {
          quarn::state::Consumer held;
          held.OnMessage = [this](std::string_view level, std::string_view message) {
            // Copied into strings, because the views need not outlive this call while the replay
            // happens much later.
            messages_.emplace_back(level, message);
          };
          try {
            verdict_ = fennic::Configure(src, {.Consumer = &held, .Filter = filtering::FilterPaths});
          } catch (...) {
            // An exception leaving a thread's function would end the process through
            // std::terminate, so it is kept here for Take.
            failure_ = std::current_exception();
          }
        }) {}

  // Waits for the verdict and replays the held messages to `consumer`.
  // Throws Configure's failure wrapped "validating executable".
  // REQUIRES: called once.
  fennic::Verdict Take(const quarn::state::Consumer& consumer) {
    // After the join the members can be read without a lock. A second call would throw
    // std::system_error here, as the thread is no longer joinable.
    thread_.join();
    // Replayed before the failure is looked at, so that messages leading up to an error are still
    // shown ahead of it.
    for (const auto& [level, message] : messages_) {
      if (consumer.OnMessage) consumer.OnMessage(level, message);
    }
    if (failure_) {
      core::Wrapped("validating executable", [&] { std::rethrow_exception(failure_); });
    }
    return std::move(verdict_);
  }

 private:
  // Written by the thread only, read after joining it.
  std::vector<std::pair<std::string, std::string>> messages_;
  fennic::Verdict verdict_;
  std::exception_ptr failure_;
  // Being last also makes it the first member destroyed: its destructor joins while the members
  // the thread writes still exist. The function takes no stop token, so leaving early still waits
  // for Configure to finish.
  std::jthread thread_;  // last: started once the rest is set up
};

bool HasWindowsCandidate(const fennic::Verdict& verdict) {
  if (!verdict.Candidates) return false;
  // Entries may be null and are passed over. One windows candidate is enough, whatever else was
  // found.
  return std::any_of(verdict.Candidates->begin(), verdict.Candidates->end(),
                     [](const auto& c) { return c && c->Flavor == "windows"; });
}

// True when `target` names a channel, so that GetSpec asks nothing.
bool NamesChannel(std::string_view target) {
  try {
    return !vestapi::ParseSpec(target).Channel.empty();
  } catch (const core::Error&) {
    // A target that does not parse counts as naming no channel. Nothing is reported here; the
    // caller only gives up its priority sooner.
    return false;
  }
}

void DoCommand(ruruvud::Context& ctx) {
  // The limiter starts empty and hands out a token per 125 ms: push's own
  // lookups stand between the user and the diff, the version check's
  // request can wait behind them.
  vestapi::LimiterPriority first;
  ctx.StartVersionCheck();
  const Args& a = ParsedArgs();
  std::string user_version;
  // Read ahead of Do, so an unreadable or multi-line version file ends the command before any
  // login or lookup of push's own.
  ctx.Must([&] { user_version = ReadUserVersion(a.user_version, a.user_version_file); });
  Options options{.FixPermissions = a.fix_perms,
                  .Dereference = a.dereference,
                  .IfChanged = a.if_changed,
                  .DryRun = a.dry_run,
                  .ForceYes = a.force_y,
                  .Priority = &first};
  ctx.Must([&] { Do(ctx, a.src, a.target, user_version, options); });
}

}  // namespace

std::string ReadUserVersion(const std::string& user_version, const std::string& user_version_file) {
  if (!user_version.empty() || user_version_file.empty()) return user_version;
  std::vector<std::byte> raw = core::io::ReadFile(user_version_file);
  std::string text = TrimSpace(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  // Checked after trimming, so the usual final newline is accepted: "1.2\n" has become "1.2",
  // while "1\n2" still holds its break and is refused.
  if (text.find_first_of("\r\n") != std::string::npos) {
    throw core::Errorf("{} contains line breaks, refusing to use as userversion", user_version_file);
  }
  return text;
}

vestapi::Spec GetSpec(vestapi::Client& client, std::string_view target) {
  // Push's refusals are thrown, so an answer is always there.
  return status::AskTarget(client, target,
                           {.ThirdColumn = "Content Ownership UUID",
                            .ThirdCell = [](const vestapi::Game& g) { return g.ContentOwnershipUUID; },
                            .RefusalsThrow = true})
      ->Spec;
}

vestapi::Game GetGame(vestapi::Client& client, const vestapi::Spec& spec) {
  vestapi::ListProfileGamesResponse reply =
      core::Wrapped("fetching game info", [&] { return client.ListProfileGames(); });
  if (reply.Games) {
    // A missing list and null entries count as no match, so they end in the write access error
    // below.
    for (const auto& g : *reply.Games) {
      if (g && g->Title == spec.Target) return *g;
    }
  }
  throw core::Errorf("you do not have write access to the game {}", spec.Target);
}

vestapi::CreateBuildResponse CreateBuild(vestapi::Client& client, const vestapi::Spec& spec,
                                         const std::string& user_version) {
  return core::Wrapped("creating build on remote server", [&] {
    return client.CreateBuild({.Target = spec.Target, .Channel = spec.Channel, .UserVersion = user_version});
  });
}

quarn::pwr::SignatureInfo ParentSignature(const quarn::state::Consumer& consumer, vestapi::Client& client,
                                          const std::string& channel, int64_t parent_id) {
  comm::Opf("For channel `{}`: last build is {}, downloading its signature", channel, parent_id);
  return core::Wrapped("searching for parent build signature", [&] {
    return GetSignature(consumer, client, parent_id);
  });
}

void Do(ruruvud::Context& ctx, const std::string& src, std::string_view target, const std::string& user_version,
        const Options& options) {
  const quarn::state::Consumer consumer = comm::NewStateConsumer();
  // One run can call this several times, for example before a login and again before the upload,
  // so it relies on Release accepting repeats.
  auto let_others_go = [&options] {
    if (options.Priority != nullptr) options.Priority->Release();
  };
  // Questions (a browser login, the target's game or channel) let it go.
  if (!ctx.HasSavedCredentials() || !NamesChannel(target)) let_others_go();
  std::shared_ptr<vestapi::Client> client = Authenticate(ctx);
  vestapi::Spec spec = GetSpec(*client, target);

  WalkQueues queues;
  // Set up before the walk starts, so that an exception or early return from here on also frees a
  // walk thread blocked on its unbuffered hand-off.
  CloseQueuesOnExit close_queues(queues);
  quarn::tlc::WalkOpts walk_opts;
  walk_opts.Filter = filtering::FilterPaths;
  walk_opts.Dereference = options.Dereference;
  StartWalk(src, queues, options.FixPermissions, walk_opts);

  // Leaves before GetGame and CreateBuild: a dry run needs a login and a target, but does not
  // check write access and creates no build.
  if (options.DryRun) {
    let_others_go();
    comm::Opf("Dry run, listing files we would push...");
    std::optional<std::shared_ptr<WalkResult>> result;
    std::optional<core::Error> err;
    core::Select(core::Recv(queues.results, result), core::Recv(queues.errors, err));
    if (err) throw core::Wrap(*err, "walking directory to push");
    // Covers both an empty optional and a null pointer, since the lines below dereference the two
    // levels unchecked.
    if (!result || !*result) throw core::New("walking directory to push: the walk ended without a result");
    (*result)->container.Print([](std::string_view line) { comm::Log(line); });
    comm::Statf("Would push {}", (*result)->container.String());
    return;
  }

  PendingVerdict pending_verdict(src);
  // The returned game is dropped; the call is made for its exception when the target is not among
  // the user's games.
  GetGame(*client, spec);
  fennic::Verdict verdict = pending_verdict.Take(consumer);
  if (!HasWindowsCandidate(verdict) && !options.ForceYes) {
    let_others_go();
    if (!comm::YesNo("Cannot identify an executable suitable for windows, do you wish to proceed? For more "
                     "information please see " VESTORIA_PUSH_DOCS_ADDRESS)) {
      comm::Opf("Terminating");
      return;
    }
  }

  if (options.IfChanged) {
    std::shared_ptr<vestapi::Channel> channel;
    // Any core::Error from the lookup leaves `channel` null, which leads to the unconditional push
    // below.
    try {
      channel = client->GetChannel(spec.Target, spec.Channel).Channel;
    } catch (const core::Error&) {
      // No channel to compare against.
    }
    if (channel && channel->Head) {
      comm::Opf("Comparing against previous build...");
      quarn::pwr::SignatureInfo previous = core::Wrapped("getting previous build signature", [&] {
        return GetSignature(consumer, *client, channel->Head->ID);
      });
      let_others_go();
      // AssertValid returning normally means the source matches the previous build, so the command
      // ends in success. ErrHasWound is the expected sign of a difference and lets the push go on;
      // other errors are real failures.
      try {
        quarn::pwr::AssertValid(src, previous);
        comm::Statf("No changes and --if-changed used, not pushing anything");
        return;
      } catch (const core::Error& e) {
        if (core::As<quarn::pwr::ErrHasWound>(e) == nullptr) throw core::Wrap(e, "checking for differences");
      }
    } else {
      comm::Opf("No previous build to compare against, pushing unconditionally");
    }
  }

  // Only the reply tells whether there is a parent, so the question for a first build has to come
  // after this call.
  vestapi::CreateBuildResponse build = CreateBuild(*client, spec, user_version);
  // Stays default constructed for a first build and is passed to UploadWork like that.
  quarn::pwr::SignatureInfo parent;
  const int64_t parent_id = build.Build.ParentBuild.ID;
  if (parent_id != 0) {
    parent = ParentSignature(consumer, *client, spec.Channel, parent_id);
  } else if (!options.ForceYes) {
    let_others_go();
    if (!comm::YesNo(
            "Have you disabled all platform-specific features that rely on external services such as "
            "Steam and the Steamworks SDK? Learn more on our Knowledge Base: " VESTORIA_CONTENT_GUIDELINES_ADDRESS
            "\n")) {
      comm::Opf("Terminating");
      return;
    }
  }

  let_others_go();
  // Receives the walk's result itself. The queues stay open meanwhile, because close_queues lives
  // until Do returns.
  UploadWork(consumer, client, build.Build.ID, queues, parent, target);
}

void Register(ruruvud::Context& ctx) {
  Args& a = ParsedArgs();
  core::cli::CommandClause& cmd =
      ctx.App->Command("push", "Upload a new build to Vestoria. See `vestoria-cli help push`.");
  cmd.Arg("src", "Directory to upload. May also be a zip archive (slower)").Required().String(&a.src);
  // Not Required: an absent target arrives as an empty string, and GetSpec then asks for it.
  cmd.Arg("target",
          "Where to push, for example 'tamsk/z-ember:win-64'. Targets are of the form project:channel, where "
          "project is username/game or game_id.")
      .String(&a.target);
  cmd.Flag("userversion", "A user-supplied version number that you can later query builds by").String(&a.user_version);
  cmd.Flag("userversion-file", "A file containing a user-supplied version number that you can later query builds by")
      .String(&a.user_version_file);
  cmd.Flag("fix-permissions", "Detect Mac & Linux executables and adjust their permissions automatically")
      .Default("true")
      .Bool(&a.fix_perms);
  cmd.Flag("dereference", "Dereference symlinks").Default("false").Bool(&a.dereference);
  cmd.Flag("if-changed", "Don't push anything if it would be an empty patch").Default("false").Bool(&a.if_changed);
  cmd.Flag("dry-run", "Don't push anything, just show what would be pushed").Default("false").Bool(&a.dry_run);
  // Skips both yes/no questions in Do, the one on the windows executable and the one for a first
  // build.
  cmd.Flag("force-yes", "answer yes").Hidden().Default("false").Bool(&a.force_y);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::push
