/*
 * Looks for newer uploads of installed caves. CheckUpdate selects the caves, and a producer thread
 * hands them to four workers. Each check fills in missing data, corrects the cave from its
 * receipt, lists the game's uploads, then tries a newer build of the same upload before ranking
 * other uploads by likeness of name. Results, warnings and progress meet in one Shared object
 * under its mutex, and a failed check becomes a warning instead of ending the request. SnoozeCave
 * stores a time that later checks use as their reference.
 */
#include "endpoints/update/update.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bolvind/messages/downloads.h"
#include "bolvind/request_context.h"
#include "cmd/operate/access.h"
#include "cmd/operate/memorylogger/memorylogger.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "installer/bfs/receipt.h"
#include "manager/manager.h"
#include "vaska/runtime.h"
#include "vestapi/client.h"

namespace endpoints::update {

namespace {

using CavePtr = std::shared_ptr<models::Cave>;
using UploadPtr = std::shared_ptr<vestapi::Upload>;

// Code points of UTF-8 text; a stray byte stands for itself.
std::u32string CodePoints(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence; 0 marks a byte that cannot start one, such
    // as a continuation byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length test keeps a sequence cut off at the end of the text from being read past it.
    bool ok = len != 0 && i + len <= s.size();
    // Keeps the payload bits of the lead byte; each continuation byte adds six more. The bytes C3
    // A9 give 3, then 3 * 64 + 0x29 = 0xE9.
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(0x110000 + c);  // outside Unicode: never equals a real character
      // Only the one bad byte is passed over, so decoding resumes at the very next byte.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string TimeText(const std::optional<core::Time>& t) { return t ? t->Format3339() : "<nil>"; }

// Settings common to all caves of one request. The pointers are borrowed from CheckUpdate, which
// outlives the workers.
struct CheckUpdateCaveParams {
  bool ignoreSnooze = false;
  bolvind::RequestContext* rc = nullptr;
  const vaska::Runtime* runtime = nullptr;
};

// The uploads listed for the cave's game: the installed one as listed now,
// and the others that may replace it.
struct ListedUploads {
  // Null when the installed upload is no longer listed.
  UploadPtr fresh_installed;
  manager::UploadList candidates;
};

// The steps of one cave's check; messages go to `consumer`.
struct CaveCheck {
  const CheckUpdateCaveParams& params;
  bolvind::RequestContext& rc;
  const quarn::state::Consumer& consumer;
  const quarn::state::Consumer* c;
  const CavePtr& cave;
  cmd::operate::GameAccess access{};
  std::shared_ptr<vestapi::Client> client{};

  // Has to run before the other steps, which use the client and the credentials it sets.
  void Connect() {
    rc.WithConn([&](database::Conn& conn) { access = cmd::operate::AccessForGameID(conn, cave->GameID); });
    client = rc.Client(access.APIKey);
  }

  void EnsureGame() {
    // The later steps dereference the game, so unlike a missing upload, a game that cannot be
    // fetched ends the check.
    if (!cave->Game) {
      consumer.Opf("Cave game is missing, trying to fetch it...");
      std::shared_ptr<vestapi::Game> game = core::Wrapped("Cave missing game, and error'd when fetching it", [&] {
        return client->GetGame({std::to_string(cave->GameID), access.Credentials}).Game;
      });
      if (!game) throw core::New("Cave missing game, and error'd when fetching it: no game in reply");
      cave->Game = game;
      rc.WithConn([&](database::Conn& conn) { models::Save(conn, game); });
    }
  }

  // A placeholder stands in for an upload that cannot be fetched.
  void EnsureUpload() {
    if (!cave->Upload) {
      consumer.Infof("Cave upload is missing, trying to fetch it...");
      consumer.Infof("(For game {})", cmd::operate::GameToString(cave->Game.get()));
      UploadPtr upload;
      std::optional<core::Error> err;
      try {
        upload = client->GetUpload({cave->UploadID, access.Credentials}).Upload;
      } catch (const core::Error& e) {
        // Kept for the warning below, which also covers a reply that holds no upload.
        err = e;
      }
      if (!upload) {
        // Only the id is filled in. Without a type and a channel name, ListUploads does not filter
        // by type and DirectUpdate has nothing to compare. The placeholder is not saved as an
        // upload here, unlike a fetched one.
        upload = std::make_shared<vestapi::Upload>();
        upload->ID = cave->UploadID;
        consumer.Warnf("Can't retrieve upload {}: {}", cave->UploadID, err ? err->Message() : "no upload in reply");
        consumer.Warnf("Continuing with a placeholder upload (this may give poor results)");
      } else {
        rc.WithConn([&](database::Conn& conn) { models::Save(conn, upload); });
      }
      cave->Upload = upload;
    }
  }

  // The folder's receipt names what is installed: a cave that says
  // otherwise takes the receipt's upload and build, fetched afresh where
  // they can be.
  void FollowReceipt() {
    std::shared_ptr<installer::bfs::Receipt> receipt;
    rc.WithConn([&](database::Conn& conn) { receipt = installer::bfs::ReadReceipt(cave->GetInstallFolder(conn)); });
    // Without a receipt, or with one that names no upload or the same upload, the cave stays as it
    // is.
    if (receipt && receipt->Upload && receipt->Upload->ID != cave->UploadID) {
      consumer.Infof("Cave has:");
      cmd::operate::LogUpload(c, cave->Upload.get(), cave->Build.get());
      consumer.Infof("But receipt has:");
      cmd::operate::LogUpload(c, receipt->Upload.get(), receipt->Build.get());
      consumer.Infof("...fetching fresh info for receipt upload & build");
      UploadPtr upload;
      try {
        upload = client->GetUpload({receipt->Upload->ID, access.Credentials}).Upload;
      } catch (const core::Error& e) {
        consumer.Warnf("Can't retrieve upload {}: {}", receipt->Upload->ID, e.Message());
        consumer.Warnf("Continuing with stored upload (this may give poor results)");
      }
      // The fresh upload is preferred, with the receipt's own copy as the fallback, so the cave's
      // upload is never null after this.
      cave->Upload = upload ? upload : receipt->Upload;
      // Taken even when null: a receipt without a build clears the build of the cave. The fetch
      // below can only replace it with a newer record of the same build.
      cave->Build = receipt->Build;
      if (receipt->Build) {
        consumer.Infof("Also fetching info for build:");
        cmd::operate::LogBuild(c, cave->Upload.get(), receipt->Build.get());
        try {
          auto build = client->GetBuild({receipt->Build->ID, access.Credentials}).Build;
          if (build) cave->Build = build;
        } catch (const core::Error& e) {
          consumer.Warnf("Can't retrieve build {}: {}", receipt->Build->ID, e.Message());
          consumer.Warnf("Continuing with stored build (this may give poor results)");
        }
      }
      // Stored, so that the correction outlives this check.
      rc.WithConn([&](database::Conn& conn) { cave->SaveWithAssocs(conn); });
    }
  }

  void LogCheck() const {
    consumer.Statf("Checking for updates to ({})", cmd::operate::GameToString(cave->Game.get()));
    if (access.Credentials.DownloadKeyID >= 1) {
      consumer.Infof("→ Has download key (game is owned)");
    } else {
      consumer.Infof("→ Searching without download key");
    }
    consumer.Infof("→ Last install operation at ({})", TimeText(cave->InstalledAt));
    consumer.Infof("→ Cached upload:");
    cmd::operate::LogUpload(c, cave->Upload.get(), cave->Build.get());
  }

  // Candidates are uploads of the installed one's type updated after the
  // last install (or snooze).
  ListedUploads ListUploads() const {
    const vestapi::Upload& installed = *cave->Upload;
    auto listed = client->ListGameUploads({std::to_string(cave->Game->ID), access.Credentials}).Uploads;

    std::optional<core::Time> reference = cave->InstalledAt;
    // Installed on day 1 and snoozed on day 10, an upload updated on day 5 is skipped and one from
    // day 12 is a candidate. With ignoreSnooze day 1 stays the reference, and both are candidates.
    if (!params.ignoreSnooze && cave->SnoozedAt) {
      consumer.Infof("(Using reference snooze date ({}))", TimeText(cave->SnoozedAt));
      reference = cave->SnoozedAt;
    }

    UploadPtr fresh_installed;
    manager::UploadList candidates;
    for (const auto& u : listed) {
      if (!u) continue;
      // Tested first, so that the installed upload is never a candidate for replacing itself,
      // whatever its date or type.
      if (u->ID == installed.ID) {
        consumer.Infof("✓ Installed upload still listed");
        fresh_installed = u;
      } else if (!u->UpdatedAt) {
        consumer.Infof("↷ Skipping (nil updatedAt)");
        cmd::operate::LogUpload(c, u.get(), u->Build.get());
      } else if (!installed.Type.empty() && u->Type != installed.Type) {
        consumer.Infof("↷ Skipping (has type ({}) instead of ({}))", u->Type, installed.Type);
        cmd::operate::LogUpload(c, u.get(), u->Build.get());
      } else if (!reference || u->UpdatedAt->After(*reference)) {
        candidates.push_back(u);
      } else {
        consumer.Infof("↷ Skipping (not more recent than reference date ({}))", TimeText(reference));
        cmd::operate::LogUpload(c, u.get(), u->Build.get());
      }
    }
    return ListedUploads{.fresh_installed = fresh_installed, .candidates = candidates};
  }

  // A newer build of the installed upload; null when there is none.
  // Builds are compared only along a channel: an upload without one has no
  // builds to compare, so it goes straight to the fuzzy search.
  std::shared_ptr<bolvind::GameUpdate> DirectUpdate(const UploadPtr& fresh_installed) const {
    const vestapi::Upload& installed = *cave->Upload;
    if (!installed.ChannelName.empty()) {
      consumer.Infof("We're currently on a quarn channel ({})", installed.ChannelName);
      if (fresh_installed) {
        consumer.Infof("...and our current upload still exists! Comparing builds...");
        // There is nothing to compare with, so the check fails; ProcessOne turns the error into a
        // warning for this cave.
        if (!fresh_installed->Build) {
          throw core::New("We have a build installed but fresh upload has none. This shouldn't happen");
        }
        // A higher build id counts as more recent: installed 120 against listed 125 is an update,
        // while equal ids fall through to the fuzzy search.
        if (cave->BuildID < fresh_installed->Build->ID) {
          consumer.Statf("↑ A more recent build (#{}) than ours (#{}) is available, it's an update!",
                         fresh_installed->Build->ID, cave->BuildID);
          auto update = std::make_shared<bolvind::GameUpdate>();
          update->CaveID = cave->ID;
          update->Game = cave->Game;
          update->Direct = true;
          auto choice = std::make_shared<bolvind::GameUpdateChoice>();
          choice->Upload = fresh_installed;
          choice->Build = fresh_installed->Build;
          // The highest value that Confidence gives too, for a distance of 0; Direct is what tells
          // the two kinds of update apart.
          choice->Confidence = 1;
          update->Choices.emplace().push_back(std::move(choice));
          return update;
        }
        consumer.Infof("No direct update found, let's get fuzzy");
      }
    }
    return nullptr;
  }

  // The candidates this runtime can run, most alike in name first; null
  // when none is left.
  std::shared_ptr<bolvind::GameUpdate> FuzzyUpdate(const manager::UploadList& candidates) const {
    const vestapi::Upload& installed = *cave->Upload;
    if (!candidates.empty()) {
      auto narrowed = manager::NarrowDownUploads(c, *cave->Game, candidates, *params.runtime);
      consumer.Infof("→ {} uploads to consider ({} eliminated by narrow-down)", narrowed.Uploads.size(),
                     candidates.size() - narrowed.Uploads.size());
      if (!narrowed.Uploads.empty()) {
        auto update = std::make_shared<bolvind::GameUpdate>();
        update->CaveID = cave->ID;
        update->Game = cave->Game;
        std::vector<std::shared_ptr<bolvind::GameUpdateChoice>> choices;
        consumer.Infof("→ Considered uploads:");
        for (const auto& u : narrowed.Uploads) {
          cmd::operate::LogUpload(c, u.get(), u->Build.get());
          // Display names are compared only when both uploads have one, otherwise both file names
          // are, so a display name is never measured against a file name.
          bool by_display = !u->DisplayName.empty() && !installed.DisplayName.empty();
          const std::string& ours = by_display ? u->DisplayName : u->Filename;
          const std::string& theirs = by_display ? installed.DisplayName : installed.Filename;
          int64_t d = Levenshtein(ours, theirs);
          consumer.Infof("(distance of {} between ({}) and ({}))", d, ours, theirs);
          auto choice = std::make_shared<bolvind::GameUpdateChoice>();
          choice->Upload = u;
          choice->Build = u->Build;
          choice->Confidence = Confidence(d);
          choices.push_back(std::move(choice));
        }
        consumer.Infof("Sorting by confidence...");
        // A stable sort leaves choices of equal confidence in the order the narrowing gave them.
        std::stable_sort(choices.begin(), choices.end(),
                         [](const auto& a, const auto& b) { return a->Confidence > b->Confidence; });
        consumer.Infof("→ Final draft:");
        for (const auto& ch : choices) cmd::operate::LogUpload(c, ch->Upload.get(), ch->Build.get());
        update->Choices = std::move(choices);
        return update;
      }
    }
    return nullptr;
  }
};

// One cave's check; messages go to `consumer`. Throws core::Error for a
// failed check (and whatever the steps below raise).
std::shared_ptr<bolvind::GameUpdate> CheckUpdateCave(const CheckUpdateCaveParams& params,
                                                     const quarn::state::Consumer& consumer, const CavePtr& cave) {
  // Tested before anything is fetched, so a pinned cave costs no request to the service.
  if (cave->Pinned) {
    consumer.Statf("Cave is pinned, skipping");
    return nullptr;
  }
  CaveCheck check{.params = params, .rc = *params.rc, .consumer = consumer, .c = &consumer, .cave = cave};
  // The order matters: Connect provides the client, EnsureGame and EnsureUpload fill the pointers
  // that later steps dereference, and FollowReceipt may replace the upload that the listing is
  // compared with.
  check.Connect();
  check.EnsureGame();
  check.EnsureUpload();
  check.FollowReceipt();
  check.LogCheck();
  const ListedUploads listed = check.ListUploads();
  // A newer build of the same upload wins; other uploads are considered only when there is none.
  if (auto update = check.DirectUpdate(listed.fresh_installed)) return update;
  if (auto update = check.FuzzyUpdate(listed.candidates)) return update;
  consumer.Infof("No update found (no candidates)");
  return nullptr;
}

// The request's shared state; every member behind `mu` (the result lock).
struct Shared {
  std::mutex mu;
  bolvind::CheckUpdateResult result;
  int64_t doneCaves = 0;
  int64_t numCaves = 0;
  bool verbose = false;
};

void AppendWarning(Shared& s, std::string text) {
  // The list is created with its first entry, so a request without warnings leaves it unset. The
  // caller must hold s.mu, which cannot be taken again here because std::mutex is not recursive.
  if (!s.result.Warnings) s.result.Warnings.emplace();
  s.result.Warnings->push_back(std::move(text));
}

void ProcessOne(const CheckUpdateCaveParams& params, Shared& s, const CavePtr& cave) {
  bolvind::RequestContext& rc = *params.rc;
  try {
    // Each check logs into its own buffer, since several run at once. The buffer is copied out
    // under the lock, so logs of different caves do not mix, and is dropped when the check
    // succeeds and verbose is off.
    cmd::operate::memorylogger::MemoryLogger memlog;
    std::shared_ptr<bolvind::GameUpdate> update;
    // The error is carried out of the inner try, so that success and failure share the counting
    // and the lock below.
    std::optional<core::Error> failure;
    try {
      update = CheckUpdateCave(params, memlog.Consumer(), cave);
    } catch (const core::Error& e) {
      failure = e;
    }
    std::lock_guard<std::mutex> lock(s.mu);
    s.doneCaves++;
    // numCaves is at least 1 here, because this runs only for a cave from the list; 3 done out of
    // 4 gives 0.75. Reporting under the lock keeps the values rising.
    rc.Consumer.Progress(double(s.doneCaves) / double(s.numCaves));
    if (failure) {
      AppendWarning(s, failure->Message());
      rc.Consumer.Warnf("An update check failed: {:+}", *failure);
      rc.Consumer.Warnf("Log follows ====================");
      memlog.Copy(rc.Consumer);
      rc.Consumer.Warnf("Log ends here ==================");
      return;
    }
    if (s.verbose) memlog.Copy(rc.Consumer);
    if (update) {
      if (!s.result.Updates) s.result.Updates.emplace();
      s.result.Updates->push_back(update);
      try {
        // The update is already in the result, so a notification that fails with a core::Error
        // costs only a warning.
        bolvind::messages::GameUpdateAvailable.Notify(rc, {update});
      } catch (const core::Error& e) {
        rc.Consumer.Warnf("Could not send GameUpdateAvailable notification: {}", e.Message());
      }
    }
  } catch (...) {
    // Takes whatever the inner handlers let through, since an exception leaving a thread's
    // function would end the process. Unwinding has released the lock above, so it can be taken
    // again below.
    core::Error err = core::FromCurrentException();
    std::string text = err.Verbose();
    rc.Consumer.Error(text);
    std::lock_guard<std::mutex> lock(s.mu);
    AppendWarning(s, std::move(text));
  }
}

bolvind::CheckUpdateResult CheckUpdate(bolvind::RequestContext& rc, const bolvind::CheckUpdateParams& params) {
  auto start = core::Time::Now();
  const vaska::Runtime& runtime = vaska::CurrentRuntime();

  std::vector<CavePtr> caves;
  // An empty list of ids counts as no list: the condition below then stays empty.
  bool named = params.CaveIDs && !params.CaveIDs->empty();
  rc.WithConn([&](database::Conn& conn) {
    orvane::Cond cond;
    if (named) {
      std::vector<orvane::SqlValue> ids;
      for (const auto& id : *params.CaveIDs) ids.emplace_back(id);
      cond = orvane::In("caves.id", std::move(ids));
    }
    models::MustSelect(conn, &caves, cond, orvane::Search().OrderBy("caves.last_touched_at DESC"));
    models::PreloadCaves(conn, caves);
  });

  rc.Consumer.Infof("Looking for updates to {} items...", caves.size());
  rc.Consumer.Infof("...for runtime {}", runtime.String());
  rc.StartProgress();

  Shared s;
  s.numCaves = int64_t(caves.size());
  s.verbose = params.Verbose;
  // Caves asked for by id are checked without regard to their snooze.
  CheckUpdateCaveParams cp{named, &rc, &runtime};

  // Declared outside the block below, so that it outlives the threads using it. As Send waits for
  // a free worker, caves not yet handed over are left unchecked once the request ends.
  core::Channel<CavePtr> tasks;  // a hand-over: no buffer
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 4; ++i) {
      // Each cave reaches one worker, which may therefore change it without a lock. An empty
      // Receive after Close ends the loop.
      workers.emplace_back([&] {
        while (auto cave = tasks.Receive()) ProcessOne(cp, s, *cave);
      });
    }
    std::jthread producer([&] {
      for (const auto& cave : caves) {
        try {
          tasks.Send(rc.Ctx, cave);
        } catch (const core::Error&) {
          break;  // the request ended: answer with what was found
        }
      }
      // Runs after a break too: without it the workers would wait for ever and the join would
      // hang.
      tasks.Close();
    });
  }  // joins the producer, then the workers

  rc.EndProgress();
  rc.Consumer.Statf("Checked {} entries in {}", caves.size(), core::Time::Now().Sub(start).String());
  // All threads are joined by now, so the result needs no lock. A member is not moved implicitly
  // on return, hence the explicit move.
  return std::move(s.result);
}

bolvind::SnoozeCaveResult SnoozeCave(bolvind::RequestContext& rc, const bolvind::SnoozeCaveParams& params) {
  rc.WithConn([&](database::Conn& conn) { Snooze(conn, params.CaveID, *core::SystemClock()); });
  return {};
}

}  // namespace

// Counts the insertions, deletions and replacements that turn one text into the other, by code
// point, so an accented letter stored as one code point counts once. One row of the table is kept
// and overwritten for each character of `a`.
int64_t Levenshtein(std::string_view a_text, std::string_view b_text) {
  std::u32string a = CodePoints(a_text);
  std::u32string b = CodePoints(b_text);
  std::vector<int64_t> row(b.size() + 1);
  // Turning an empty text into the first j characters of `b` takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) row[j] = int64_t(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the value up and to the left, which the single row has already overwritten by the time
    // it is needed.
    int64_t diag = row[0];
    row[0] = int64_t(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      int64_t up = row[j];
      // The smallest of a deletion, an insertion and a replacement, which is free for equal
      // characters. For "ab" and "b" the row goes from 0 1 to 1 1 to 2 1, so the distance is 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Falls from 1 towards 0 as the distance grows, without reaching it: 0 gives 1, 10 gives 0.5 and
// 30 gives 0.25.
double Confidence(int64_t distance) { return 1.0 / (1.0 + double(distance) / 10.0); }

// Stores the clock's current time as the cave's snooze date, replacing an earlier one; an unknown
// id throws and stores nothing. ListUploads then passes over other uploads that are not newer than
// this date.
void Snooze(orvane::Conn& conn, std::string_view cave_id, const core::Clock& clock) {
  auto cave = models::CaveByID(conn, cave_id);
  if (!cave) throw core::New(fmt::format("No such cave ({})", cave_id));
  cave->SnoozedAt = clock.Now().UTC();
  cave->Save(conn);
}

void Register(bolvind::messages::router& r) {
  bolvind::messages::CheckUpdate.Register(r, &CheckUpdate);
  bolvind::messages::SnoozeCave.Register(r, &SnoozeCave);
}

}  // namespace endpoints::update
