// The download driver: one loop per daemon that works through the queue.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bolvind/errors.h"
#include "bolvind/messages/downloads.h"
#include "bolvind/request_context.h"
#include "cavelocks/cavelocks.h"
#include "cmd/operate/operate.h"
#include "cmd/wipe/wipe.h"
#include "core/log.h"
#include "core/record/json.h"
#include "core/scope_exit.h"
#include "core/select.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "endpoints/downloads/downloads_impl.h"
#include "endpoints/downloads/drive_impl.h"
#include "p2p/p2p.h"
#include "quarn/werrors/werrors.h"
#include "vestapi/redact.h"
#include "webrig/neterr/neterr.h"

namespace endpoints::downloads {

namespace {

namespace msg = bolvind::messages;

constexpr core::Duration kPassPause = core::kSecond;
constexpr core::Duration kWatchdogInterval = core::kSecond * 5;
constexpr core::Duration kPeerDelay = core::kSecond * 60;
constexpr core::Duration kProgressInterval = core::kMillisecond * 500;

orvane::Cond Pending() { return orvane::Expr("finished_at IS NULL AND NOT discarded"); }

// Changes the row as it is stored now rather than the copy the driver took
// at the start, so a concurrent discard, reordering or re-queue is not
// undone. Returns the row as saved; null when it has gone meanwhile.
std::shared_ptr<models::Download> UpdateRow(orvane::Conn& conn, const std::string& id,
                                            const std::function<void(models::Download&)>& change) {
  auto row = models::DownloadByID(conn, id);
  if (!row) return nullptr;
  change(*row);
  row->Save(conn);
  row->Preload(conn);
  return row;
}

template <class T>
bool DecodeNotification(const core::record::Value& params, T* out) {
  if (params.IsRecord() && params.AsRecord().desc == &core::record::Describe<T>()) {
    *out = *static_cast<const T*>(params.AsRecord().ptr.get());
    return true;
  }
  try {
    core::record::DecodeJSON(core::record::ToJSON(params), out);
    return true;
  } catch (const core::Error&) {
    return false;
  }
}

// The one drive loop of the process and how a newer one takes over.
struct DriveSlot {
  std::mutex mu;
  uint64_t generation = 0;  // of the running drive; 0 when none runs
  uint64_t last = 0;
  core::CancelFunc cancel;
  core::Signal ended;  // closes when that drive has left its loop
};

DriveSlot& Slot() {
  static DriveSlot* slot = new DriveSlot();  // never destroyed: drives may outlive main's statics
  return *slot;
}

// The download the driver performs now, so that a discard stops it at
// once and is refused once it has begun to commit.
struct RunningDownload {
  std::mutex mu;
  std::string id;  // empty while none runs
  core::CancelFunc cancel;
  bool committing = false;  // past its commit gate; an uninstall from its start
  bool discarded = false;
};

RunningDownload& Running() {
  static RunningDownload* running = new RunningDownload();  // never destroyed, as the slot
  return *running;
}

// Registers a download as the running one for the scope's life.
class RunningScope {
 public:
  RunningScope(const std::string& id, core::CancelFunc cancel, bool committing) {
    auto& r = Running();
    std::lock_guard lock(r.mu);
    r.id = id;
    r.cancel = std::move(cancel);
    r.committing = committing;
    r.discarded = false;
  }
  ~RunningScope() {
    auto& r = Running();
    std::lock_guard lock(r.mu);
    r.id.clear();
    r.cancel = nullptr;
  }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;
};

// The commit gate of the running download `id`: closed once it was
// discarded, and no discard passes after it opened.
bool PassGate(const std::string& id) {
  auto& r = Running();
  std::lock_guard lock(r.mu);
  if (r.id != id) return true;
  if (r.discarded) return false;
  r.committing = true;
  return true;
}

// Stops the running download `id` unless it is committing, which it must
// be left to finish.
void StopUnlessCommitting(const std::string& id) {
  auto& r = Running();
  core::CancelFunc cancel;
  {
    std::lock_guard lock(r.mu);
    if (r.id != id || r.committing) return;
    cancel = r.cancel;
  }
  if (cancel) cancel();
}

struct UnsavedStore {
  std::mutex mu;
  std::map<std::string, UnsavedOutcome> rows;
};

UnsavedStore& Unsaved() {
  static UnsavedStore* store = new UnsavedStore();  // never destroyed, as the slot
  return *store;
}

}  // namespace

std::string Redacted(std::string_view text) { return vestapi::RedactURL(text); }

// --- what could not be saved, and discards

UnsavedLock::UnsavedLock() : lock_(Unsaved().mu), rows_(&Unsaved().rows) {}

const UnsavedOutcome* UnsavedLock::Find(const std::string& id) const {
  auto it = rows_->find(id);
  return it == rows_->end() ? nullptr : &it->second;
}

void UnsavedLock::Keep(const std::string& id, UnsavedOutcome outcome) { (*rows_)[id] = std::move(outcome); }

void UnsavedLock::Drop(const std::string& id) { rows_->erase(id); }

void ApplyOutcome(const UnsavedOutcome& outcome, models::Download& row) {
  row.FinishedAt = outcome.FinishedAt;
  row.Error = outcome.Error;
  row.ErrorCode = outcome.ErrorCode;
  row.ErrorMessage = outcome.ErrorMessage;
}

void ApplyUnsaved(models::Download& row) {
  UnsavedLock held;
  if (const auto* kept = held.Find(row.ID)) ApplyOutcome(*kept, row);
}

void DiscardDownload(const models::Download& row, const std::function<void()>& save) {
  auto& r = Running();
  core::CancelFunc cancel;
  {
    std::lock_guard lock(r.mu);
    const bool running = !r.id.empty() && r.id == row.ID;
    if (running && r.committing) {
      throw core::Errorf("download for {} can no longer be discarded: it is being applied", GameText(row));
    }
    save();
    if (running) {
      r.discarded = true;
      cancel = r.cancel;
    }
  }
  if (cancel) cancel();
}

// --- progress relay

ProgressRelay::ProgressRelay(bolvind::RequestContext& rc, const core::Clock& clock,
                             std::shared_ptr<bolvind::Download> download)
    : rc_(rc), clock_(clock), download_(std::move(download)), lastProgress_(clock.MonotonicNow()) {}

void ProgressRelay::OnProgress(double progress, double eta, double bps) {
  std::lock_guard lock(mu_);
  progress_ = progress;
  eta_ = eta;
  bps_ = bps;
  sendProgress();
}

void ProgressRelay::OnTaskStarted(std::string type) {
  std::lock_guard lock(mu_);
  stage_ = std::move(type);
  sendProgress();
}

void ProgressRelay::sendProgress() {
  auto now = clock_.MonotonicNow();
  if (now - lastProgress_ < kProgressInterval.Chrono()) return;
  lastProgress_ = now;
  speedHistory_.push_back(bps_);
  while (speedHistory_.size() > kHistory) speedHistory_.pop_front();
  bolvind::DownloadsDriveProgressNotification n;
  n.Download = download_;
  n.Progress = std::make_shared<bolvind::DownloadProgress>(
      bolvind::DownloadProgress{.Stage = stage_, .Progress = progress_, .ETA = eta_, .BPS = bps_});
  n.SpeedHistory.assign(speedHistory_.begin(), speedHistory_.end());
  msg::DownloadsDriveProgress.Notify(rc_, n);
}

// --- cleaning

void cleanDiscarded(DriveState& d) {
  auto& rc = d.rc;
  std::vector<std::shared_ptr<models::Download>> rows;
  rc.WithConn([&](database::Conn& conn) {
    models::MustSelect(conn, &rows, orvane::Expr("discarded"));
    models::PreloadDownloads(conn, rows);
  });
  for (const auto& row : rows) {
    ApplyUnsaved(*row);
    rc.Consumer.Opf("Cleaning up download for {}", GameText(*row));
    bool uninstall = row->Reason == bolvind::kDownloadReasonUninstall;
    // A failed wipe is reported and the row goes all the same.
    auto wipe = [&](const std::string& folder, std::string_view what) {
      if (folder.empty()) {
        if (!uninstall) rc.Consumer.Warnf("No {} specified, can't wipe", what);
        return;
      }
      rc.Consumer.Opf("Wiping {}...", what);
      try {
        cmd::wipe::Do(&rc.Consumer, folder);
      } catch (const core::Error& e) {
        rc.Consumer.Warnf("While wiping {}: {}", what, e.Message());
      }
    };
    wipe(row->StagingFolder, "staging folder");
    // A fresh folder is the download's own unless it ended well; a folder
    // that was there before, or that a cave row describes, is never wiped
    // here.
    if (row->Fresh && (!row->FinishedAt || row->Error)) {
      bool described = !row->CaveID.empty() && rc.WithConnBool([&](database::Conn& conn) {
        return models::CaveByID(conn, row->CaveID) != nullptr;
      });
      if (described) {
        rc.Consumer.Infof("Keeping install folder: cave {} describes it", row->CaveID);
      } else {
        wipe(row->InstallFolder, "(fresh) install folder");
      }
    }
    rc.WithConn([&](database::Conn& conn) {
      models::MustDelete<models::Download>(conn, orvane::Eq({{"id", orvane::SqlValue(row->ID)}}));
      UnsavedLock held;
      held.Drop(row->ID);
    });
    NotifyQuietly(rc, msg::DownloadsDriveDiscarded, bolvind::DownloadsDriveDiscardedNotification{formatDownload(*row)});
  }
}

// --- performing

namespace {

// The first pending row (preloaded) and how many are pending; null when
// none is.
std::pair<std::shared_ptr<models::Download>, size_t> firstPending(bolvind::RequestContext& rc) {
  std::shared_ptr<models::Download> row;
  size_t pending = 0;
  rc.WithConn([&](database::Conn& conn) {
    std::vector<std::shared_ptr<models::Download>> rows;
    models::MustSelect(conn, &rows, Pending(), orvane::Search().OrderBy("position ASC"));
    {
      // A row whose end is only kept in memory has ended.
      UnsavedLock held;
      std::erase_if(rows, [&](const auto& r) { return held.Find(r->ID) != nullptr; });
    }
    pending = rows.size();
    if (rows.empty()) return;
    row = rows.front();
    row->Preload(conn);
  });
  return {row, pending};
}

// Whether the row was discarded or another one went before it meanwhile:
// either way this pass is no longer its turn.
bool wasDiscarded(bolvind::RequestContext& rc, const std::string& id) {
  return rc.WithConnBool([&](database::Conn& conn) {
    bool discarded = false;
    models::MustExecRaw(
        conn, "SELECT discarded FROM downloads WHERE id = ?",
        [&](orvane::Stmt& r) { discarded = r.ColumnInt64(0) == 1; }, id);
    if (discarded) {
      rc.Consumer.Infof("Download was cancelled from under us, bailing out!");
      return true;
    }
    std::string first;
    UnsavedLock held;  // rows whose end is only kept in memory have ended
    models::MustExecRaw(conn,
                        "SELECT id FROM downloads WHERE finished_at IS NULL AND NOT discarded "
                        "ORDER BY position ASC",
                        [&](orvane::Stmt& r) {
                          if (!first.empty()) return;
                          std::string pending = r.ColumnText(0);
                          if (!held.Find(pending)) first = std::move(pending);
                        });
    if (first == id) return false;
    rc.Consumer.Infof("{} deprioritized (for {}), bailing out!", id, first);
    return true;
  });
}

// A row asked to wait gives peers the first chance; the wait is stored as
// done. False when the drive ended meanwhile or the row has gone.
bool waitOutDelay(DriveState& d, models::Download& row) {
  if (d.ops.PeerNodeEnabled && d.ops.PeerNodeEnabled()) {
    if (!d.ctx.GetClock().Sleep(d.ctx, kPeerDelay)) return false;
  }
  auto saved = d.rc.WithConnBool([&](database::Conn& conn) {
    return UpdateRow(conn, row.ID, [](models::Download& r) { r.WithDelay = false; }) != nullptr;
  });
  if (!saved) return false;
  row.WithDelay = false;
  return true;
}

// Stops the download, unless it is committing, once every few seconds
// finds its row discarded behind the driver's back or deprioritized (a
// discard through the driver stops it at once); ends with `ctx`.
std::jthread watchForDiscard(bolvind::RequestContext& rc, const std::string& id, const core::Context& ctx) {
  return std::jthread([&rc, id, ctx] {
    while (ctx.GetClock().Sleep(ctx, kWatchdogInterval)) {
      try {
        if (wasDiscarded(rc, id)) StopUnlessCommitting(id);
      } catch (const core::Error& e) {
        rc.Consumer.Warnf("Could not check the download's state, will try again: {}", e.Message());
      } catch (const core::Panic& p) {
        rc.Consumer.Warnf("Could not check the download's state, will try again: {}", p.AsError().Message());
      }
    }
  });
}

// Passes the operation's progress notifications on to the relay while it
// lives.
class RelayedNotifications {
 public:
  RelayedNotifications(bolvind::RequestContext& rc, ProgressRelay& relay) : rc_(rc) {
    rc.InterceptNotification("Progress", [&relay](std::string_view, const core::record::Value& params) {
      bolvind::ProgressNotification n;
      if (DecodeNotification(params, &n)) relay.OnProgress(n.Progress, n.ETA, n.BPS);
    });
    rc.InterceptNotification("TaskStarted", [&relay](std::string_view, const core::record::Value& params) {
      bolvind::TaskStartedNotification n;
      if (DecodeNotification(params, &n)) relay.OnTaskStarted(n.Type);
    });
    rc.InterceptNotification("TaskSucceeded", [](std::string_view, const core::record::Value&) {});
  }
  ~RelayedNotifications() {
    rc_.StopInterceptingNotification("TaskSucceeded");
    rc_.StopInterceptingNotification("TaskStarted");
    rc_.StopInterceptingNotification("Progress");
  }
  RelayedNotifications(const RelayedNotifications&) = delete;
  RelayedNotifications& operator=(const RelayedNotifications&) = delete;

 private:
  bolvind::RequestContext& rc_;
};

// Installs or uninstalls the row; whatever it throws comes back as the
// error (a panic is logged as recovered).
std::optional<core::Error> runOperation(DriveState& d, const models::Download& row, const core::Context& dl_ctx,
                                        const std::shared_ptr<bolvind::Download>& formatted) {
  auto& rc = d.rc;
  try {
    NotifyQuietly(rc, msg::DownloadsDriveStarted, bolvind::DownloadsDriveStartedNotification{formatted});
    if (row.Reason == bolvind::kDownloadReasonUninstall) {
      d.ops.Uninstall(rc.Ctx, rc, row.CaveID, false, row.ID);
    } else {
      d.ops.Install(dl_ctx, rc, row.ID, row.StagingFolder);
    }
    return std::nullopt;
  } catch (const core::Error& e) {
    return e;
  } catch (const core::Panic& p) {
    rc.Consumer.Warnf("Recovered from panic!");
    return p.HoldsError() ? p.AsError() : core::New(p.Value());
  } catch (const std::exception& e) {
    rc.Consumer.Warnf("Recovered from panic!");
    return core::New(e.what());
  } catch (...) {
    rc.Consumer.Warnf("Recovered from panic!");
    return core::New("panic: unknown exception");
  }
}

// Writes how the download ended into its row. Where the database takes no
// write, the outcome is kept in memory for a later pass and the row shown
// with it. Returns the row as shown; null when it has gone.
std::shared_ptr<models::Download> recordOutcome(DriveState& d, const models::Download& row,
                                                const UnsavedOutcome& outcome) {
  auto& rc = d.rc;
  std::optional<core::Error> failed;
  try {
    std::shared_ptr<models::Download> saved;
    rc.WithConn([&](database::Conn& conn) {
      saved = UpdateRow(conn, row.ID, [&](models::Download& r) { ApplyOutcome(outcome, r); });
    });
    return saved;
  } catch (const core::Error& e) {
    failed = e;
  } catch (const core::Panic& p) {
    failed = p.AsError();
  } catch (const std::exception& e) {
    failed = core::New(e.what());
  }
  rc.Consumer.Warnf("Could not record the end of the download, keeping it until the database takes it: {}",
                    failed->Message());
  {
    UnsavedLock held;
    held.Keep(row.ID, outcome);
  }
  auto shown = std::make_shared<models::Download>(row);
  ApplyOutcome(outcome, *shown);
  return shown;
}

// Warned once until a write goes through again: every pass tries.
void couldNotFlush(DriveState& d, const std::string& id, const core::Error& err) {
  if (!d.unsavedWarned) d.rc.Consumer.Warnf("Could not record the end of download {} yet: {}", id, err.Message());
  d.unsavedWarned = true;
}

}  // namespace

void flushUnsaved(DriveState& d) {
  {
    UnsavedLock held;
    if (held.All().empty()) return;
  }
  d.rc.WithConn([&](database::Conn& conn) {
    UnsavedLock held;
    auto& rows = held.All();
    for (auto it = rows.begin(); it != rows.end();) {
      try {
        UpdateRow(conn, it->first, [&](models::Download& r) { ApplyOutcome(it->second, r); });
        d.rc.Consumer.Infof("Recorded the end of download {}", it->first);
        it = rows.erase(it);
        d.unsavedWarned = false;
      } catch (const core::Error& e) {
        couldNotFlush(d, it->first, e);
        ++it;
      } catch (const core::Panic& p) {
        couldNotFlush(d, it->first, p.AsError());
        ++it;
      }
    }
  });
}

namespace {

void markFinished(DriveState& d, const models::Download& row) {
  auto& rc = d.rc;
  rc.Consumer.Infof("Download finished!");
  auto now = d.ctx.GetClock().Now().UTC();
  std::shared_ptr<models::Download> saved =
      recordOutcome(d, row, {.FinishedAt = now, .Error = {}, .ErrorCode = {}, .ErrorMessage = {}});
  if (saved) {
    NotifyQuietly(rc, msg::DownloadsDriveFinished, bolvind::DownloadsDriveFinishedNotification{formatDownload(*saved)});
  }
}

// Whether the operation was stopped on purpose, so its row stays as it is:
// the download's own context ended (drive cancelled, cave taken, watchdog;
// whatever the operation made of that), the daemon's "cancelled" code, or
// a lower layer's ErrCancelled.
bool stoppedOnPurpose(const core::Error& err, const bolvind::BolvindError* coded, const core::Context& dl_ctx) {
  if (dl_ctx.Err()) return true;
  if (coded) return coded->Code == bolvind::CodeOperationCancelled.Value;
  return core::Is(err, quarn::werrors::ErrCancelled());
}

void markErrored(DriveState& d, const models::Download& row, const core::Error& err, int64_t code,
                 const std::string& message) {
  auto& rc = d.rc;
  std::string detail = Redacted(err.Verbose());
  rc.Consumer.Warnf("Download errored: {}", detail);
  auto now = d.ctx.GetClock().Now().UTC();
  std::shared_ptr<models::Download> saved = recordOutcome(
      d, row, {.FinishedAt = now, .Error = detail, .ErrorCode = code, .ErrorMessage = Redacted(message)});
  if (saved) {
    NotifyQuietly(rc, msg::DownloadsDriveErrored, bolvind::DownloadsDriveErroredNotification{formatDownload(*saved)});
  }
}

// What the operation's failure makes of the row: back of the queue (busy
// peers), gone (aborted), untouched (stopped on purpose, or offline: then
// the error tells the loop to wait for the network), or errored.
std::optional<core::Error> settleFailure(DriveState& d, const models::Download& row, const core::Error& err,
                                         const core::Context& dl_ctx) {
  auto& rc = d.rc;
  if (err.RootCause().SameAs(p2p::ErrPresentBusy())) {
    rc.WithConn([&](database::Conn& conn) { models::BackOfQueue(conn, row.ID); });
    rc.Consumer.Infof("The game is currently available among peers, but they are not idle.");
    return std::nullopt;
  }
  if (wasDiscarded(rc, row.ID)) return std::nullopt;

  auto coded = bolvind::AsBolvindError(err);
  if (coded && coded->Code == bolvind::CodeOperationAborted.Value) {
    rc.Consumer.Warnf("Download aborted, cleaning it out.");
    rc.WithConn([&](database::Conn& conn) {
      models::MustDelete<models::Download>(conn, orvane::Eq({{"id", orvane::SqlValue(row.ID)}}));
    });
    return std::nullopt;
  }
  if (coded ? coded->Code == bolvind::CodeNoInternet.Value : webrig::neterr::IsNetworkError(err)) {
    return bolvind::NewError(bolvind::CodeNoInternet);
  }
  if (stoppedOnPurpose(err, coded ? &*coded : nullptr, dl_ctx)) return std::nullopt;
  if (coded) {
    markErrored(d, row, err, coded->Code, coded->Message);
  } else {
    markErrored(d, row, err, bolvind::kCodeInternalError, err.Message());
  }
  return std::nullopt;
}

}  // namespace

std::optional<core::Error> performOne(DriveState& d) {
  auto& rc = d.rc;
  auto [row, pending] = firstPending(rc);
  if (!row) return std::nullopt;

  // A change of the cave's files: launches are refused until it ends.
  auto hold = cavelocks::LockToChange(
      row->CaveID, fmt::format("its queued {} (download {})", row->Reason.empty() ? "install" : row->Reason, row->ID));
  if (!hold) {
    rc.WithConn([&, &row = row](database::Conn& conn) { models::BackOfQueue(conn, row->ID); });
    rc.Consumer.Infof("cave is locked, delaying the download");
    return std::nullopt;
  }

  // The helpers below stop on dl_ctx or the lock's end; the ScopeExit after
  // them ends both, so they are joined last.
  auto [dl_ctx, dl_cancel] = core::WithCancel(d.ctx);
  std::jthread lock_watcher;
  std::jthread watchdog;
  core::ScopeExit release([&, cancel = dl_cancel, unlock = hold->unlock] {
    cancel();
    unlock();
  });
  lock_watcher = std::jthread([lost = hold->lost, drive_ctx = d.ctx, cancel = dl_cancel] {
    if (core::Select(core::Recv(lost), core::Recv(drive_ctx.Done())) == 0) cancel();
  });

  if (row->WithDelay && !waitOutDelay(d, *row)) return std::nullopt;

  // From here a discard stops the download at once (an uninstall cannot
  // stop halfway: it refuses discards); one that came before is seen here.
  RunningScope running(row->ID, dl_cancel, row->Reason == bolvind::kDownloadReasonUninstall);
  if (wasDiscarded(rc, row->ID)) return std::nullopt;

  rc.Consumer.Infof("{} pending downloads, performing for {}", pending, GameText(*row));
  watchdog = watchForDiscard(rc, row->ID, dl_ctx);

  auto formatted = formatDownload(*row);
  ProgressRelay relay(rc, d.ctx.GetClock(), formatted);
  RelayedNotifications relayed(rc, relay);

  core::Context op_ctx = cmd::operate::WithCommitGate(dl_ctx, [id = row->ID] { return PassGate(id); });
  std::optional<core::Error> err = runOperation(d, *row, op_ctx, formatted);
  if (!err) {
    markFinished(d, *row);
    return std::nullopt;
  }
  return settleFailure(d, *row, *err, dl_ctx);
}

// --- the loop

namespace {

// Runs one step of a pass: whatever it throws is logged, and the loop goes
// on (a database that takes no write must not end the drive).
template <class F>
void Guarded(bolvind::RequestContext& rc, const std::string& what, F&& step) {
  std::optional<core::Error> err;
  try {
    step();
    return;
  } catch (const core::Error& e) {
    err = e;
  } catch (const core::Panic& p) {
    rc.Consumer.Warnf("Recovered from panic!");
    err = p.HoldsError() ? p.AsError() : core::New(p.Value());
  } catch (const std::exception& e) {
    rc.Consumer.Warnf("Recovered from panic!");
    err = core::New(e.what());
  } catch (...) {
    rc.Consumer.Warnf("Recovered from panic!");
    err = core::New("panic: unknown exception");
  }
  rc.Consumer.Warnf("{}", Redacted(core::Wrap(*err, what).Verbose()));
}

}  // namespace

void RunDrive(bolvind::RequestContext& rc, DriveOps ops) {
  rc.Consumer.Infof("Now driving downloads...");
  auto [ctx, cancel] = core::WithCancel(rc.Ctx);
  const std::string cancel_id(downloadsDriveCancelID);

  // Never two loops over one queue: a newer drive cancels the running one
  // and starts once that one has left its loop.
  DriveSlot& slot = Slot();
  uint64_t generation = 0;
  core::Signal ended;
  std::optional<core::Signal> previous;
  {
    std::lock_guard lock(slot.mu);
    if (slot.generation != 0) {
      previous = slot.ended;
      slot.cancel();
    }
    generation = slot.generation = ++slot.last;
    slot.cancel = cancel;
    slot.ended = ended;
    if (rc.CancelFuncs) rc.CancelFuncs->Add(cancel_id, cancel);
  }
  core::ScopeExit leave([&, cancel = cancel] {
    {
      std::lock_guard lock(slot.mu);
      if (slot.generation == generation) {
        slot.generation = 0;
        slot.cancel = nullptr;
        if (rc.CancelFuncs) rc.CancelFuncs->Remove(cancel_id);
      }
    }
    cancel();
    ended.Close();
  });
  if (previous) previous->Wait();

  DriveState d{.rc = rc, .ctx = ctx, .ops = std::move(ops)};
  core::Clock& clock = ctx.GetClock();
  while (!ctx.Err()) {
    Guarded(rc, "while recording download ends", [&] { flushUnsaved(d); });
    Guarded(rc, "while cleaning discarded", [&] { cleanDiscarded(d); });
    std::optional<core::Error> err;
    Guarded(rc, "while performing download", [&] { err = performOne(d); });
    if (err) {
      if (bolvind::IsCode(*err, bolvind::CodeNoInternet)) {
        try {
          waitForInternet(d);
        } catch (const core::Error& e) {
          rc.Consumer.Warnf("{}", core::Wrap(e, "while waiting for internet").Verbose());
        }
      } else {
        rc.Consumer.Warnf("{}", Redacted(core::Wrap(*err, "while performing download").Verbose()));
      }
    }
    if (!clock.Sleep(ctx, kPassPause)) break;
  }
  core::log::Printf("Downloads drive context is done");
  rc.Consumer.Infof("Drive cancelled, bye!");
}

bolvind::DownloadsDriveResult Drive(bolvind::RequestContext& rc, const bolvind::DownloadsDriveParams&) {
  RunDrive(rc, DefaultDriveOps(rc));
  return {};
}

}  // namespace endpoints::downloads
