// The download driver: one loop per daemon that works through the queue.
#include <fmt/format.h>

#include <thread>

#include "bolvind/errors.h"
#include "bolvind/messages/downloads.h"
#include "bolvind/request_context.h"
#include "cavelocks/cavelocks.h"
#include "cmd/operate/operate.h"
#include "cmd/wipe/wipe.h"
#include "core/log.h"
#include "core/record/json.h"
#include "core/select.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "endpoints/downloads/downloads_impl.h"
#include "endpoints/downloads/drive_impl.h"
#include "endpoints/downloads/staging_lock.h"
#include "p2p/p2p.h"
#include "quarn/werrors/werrors.h"
#include "ruruvud/context.h"
#include "shardstreamer/shardstreamer.h"
#include "vestapi/redact.h"
#include "webrig/neterr/neterr.h"
#include "webrig/timeout/client.h"

namespace endpoints::downloads {

namespace {

namespace msg = bolvind::messages;

constexpr core::Duration kPassPause = core::kSecond;
constexpr core::Duration kWatchdogInterval = core::kSecond * 5;
constexpr core::Duration kPeerDelay = core::kSecond * 60;
constexpr core::Duration kProgressInterval = core::kMillisecond * 500;
constexpr core::Duration kPingPause = core::kSecond;
constexpr int kPingTries = 120;
constexpr size_t kPingBodyLimit = 4096;
constexpr std::string_view kPingPath = "/static/ping.txt";

// Runs `fn` when the scope ends, however it ends.
template <class F>
class Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() { fn_(); }

 private:
  F fn_;
};

// Driver notifications are best effort: a client gone away must not change
// what happens to the queue.
template <class W, class N>
void NotifyQuietly(bolvind::RequestContext& rc, const W& wrapper, const N& notification) {
  try {
    wrapper.Notify(rc, notification);
  } catch (const core::Error&) {
  }
}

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

// Credentials in error texts (signed download URLs) never leave the driver.
std::string Redacted(std::string_view text) { return vestapi::RedactURL(text); }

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

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The web address of the command context (so --address moves it), empty
// when there is none.
std::string PingAddress(bolvind::RequestContext& rc) {
  if (!rc.RuruvudWrapper || !rc.RuruvudWrapper->Ruruvud) return "";
  std::string web = rc.RuruvudWrapper->Ruruvud->WebAddress();
  while (!web.empty() && web.back() == '/') web.pop_back();
  return web + std::string(kPingPath);
}

}  // namespace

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

// --- the real operations

DriveOps DefaultDriveOps(bolvind::RequestContext& rc) {
  DriveOps ops;
  ops.Install = [](const core::Context& ctx, bolvind::RequestContext& r, const std::string& id,
                   const std::string& staging) {
    StagingLock lock(staging);
    cmd::operate::InstallPerform(ctx, r, id, staging);
  };
  ops.Uninstall = [](const core::Context& ctx, bolvind::RequestContext& r, const std::string& cave, bool hard,
                     const std::string& keep) { cmd::operate::UninstallPerform(ctx, r, cave, hard, keep); };
  auto client = webrig::timeout::NewClient(core::kSecond * 30, core::kSecond * 60);
  ops.Ping = [client, url = PingAddress(rc)](const core::Context& ctx) {
    if (url.empty()) throw core::New("no web address to check the connection with");
    webrig::timeout::Response resp = client->Get(url, ctx);
    std::string body;
    if (resp.Body) {
      body.resize(kPingBodyLimit);
      size_t got = 0;
      try {
        while (got < body.size()) {
          size_t n = resp.Body->Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(body.data()) + got,
                                                        body.size() - got));
          if (n == 0) break;
          got += n;
        }
      } catch (const core::Error&) {
        // An answer came; a body cut short still means we are online.
      }
      body.resize(got);
      resp.Close();
    }
    return body;
  };
  ops.PeerNodeEnabled = [node = rc.P2PNode] { return node && node->Enabled(); };
  return ops;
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
    // that was there before is never wiped here.
    if (row->Fresh && (!row->FinishedAt || row->Error)) wipe(row->InstallFolder, "(fresh) install folder");
    rc.WithConn([&](database::Conn& conn) {
      models::MustDelete<models::Download>(conn, orvane::Eq({{"id", orvane::SqlValue(row->ID)}}));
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
    models::MustExecRaw(conn,
                        "SELECT id FROM downloads WHERE finished_at IS NULL AND NOT discarded "
                        "ORDER BY position ASC LIMIT 1",
                        [&](orvane::Stmt& r) { first = r.ColumnText(0); });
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

// Cancels the download every few seconds once its row was discarded or
// deprioritized; ends with `ctx`.
std::jthread watchForDiscard(bolvind::RequestContext& rc, const std::string& id, const core::Context& ctx,
                             core::CancelFunc cancel) {
  return std::jthread([&rc, id, ctx, cancel] {
    while (ctx.GetClock().Sleep(ctx, kWatchdogInterval)) {
      try {
        if (wasDiscarded(rc, id)) cancel();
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

void markFinished(DriveState& d, const models::Download& row) {
  auto& rc = d.rc;
  rc.Consumer.Infof("Download finished!");
  auto now = d.ctx.GetClock().Now().UTC();
  std::shared_ptr<models::Download> saved;
  rc.WithConn([&](database::Conn& conn) {
    saved = UpdateRow(conn, row.ID, [&](models::Download& r) { r.FinishedAt = now; });
  });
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
  std::shared_ptr<models::Download> saved;
  rc.WithConn([&](database::Conn& conn) {
    saved = UpdateRow(conn, row.ID, [&](models::Download& r) {
      r.Error = detail;
      r.ErrorCode = code;
      r.ErrorMessage = Redacted(message);
      r.FinishedAt = now;
    });
  });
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
    rc.WithConn([&](database::Conn& conn) { models::BackOfQueue(conn, row->ID); });
    rc.Consumer.Infof("cave is locked, delaying the download");
    return std::nullopt;
  }

  // The helpers below stop on dl_ctx or the lock's end; the Defer after
  // them ends both, so they are joined last.
  auto [dl_ctx, dl_cancel] = core::WithCancel(d.ctx);
  std::jthread lock_watcher;
  std::jthread watchdog;
  Defer release([&, cancel = dl_cancel, unlock = hold->unlock] {
    cancel();
    unlock();
  });
  lock_watcher = std::jthread([lost = hold->lost, drive_ctx = d.ctx, cancel = dl_cancel] {
    if (core::Select(core::Recv(lost), core::Recv(drive_ctx.Done())) == 0) cancel();
  });

  if (row->WithDelay && !waitOutDelay(d, *row)) return std::nullopt;

  rc.Consumer.Infof("{} pending downloads, performing for {}", pending, GameText(*row));
  watchdog = watchForDiscard(rc, row->ID, dl_ctx, dl_cancel);

  auto formatted = formatDownload(*row);
  ProgressRelay relay(rc, d.ctx.GetClock(), formatted);
  RelayedNotifications relayed(rc, relay);

  std::optional<core::Error> err = runOperation(d, *row, dl_ctx, formatted);
  if (!err) {
    markFinished(d, *row);
    return std::nullopt;
  }
  return settleFailure(d, *row, *err, dl_ctx);
}

// --- waiting for the network

void waitForInternet(DriveState& d) {
  auto& rc = d.rc;
  NotifyQuietly(rc, msg::DownloadsDriveNetworkStatus,
                bolvind::DownloadsDriveNetworkStatusNotification{std::string(bolvind::kNetworkStatusOffline)});
  if (d.online) {
    d.online = false;
    rc.Consumer.Opf("Looks like we're offline! Waiting for an internet connection...");
  }
  core::Clock& clock = d.ctx.GetClock();
  for (int i = 0; i < kPingTries; ++i) {
    if (d.ctx.Err()) return;
    try {
      std::string body = d.ops.Ping(d.ctx);
      rc.Consumer.Statf("Looks like we're back online! ({})", TrimSpace(body));
      NotifyQuietly(rc, msg::DownloadsDriveNetworkStatus,
                    bolvind::DownloadsDriveNetworkStatusNotification{std::string(bolvind::kNetworkStatusOnline)});
      d.online = true;
      return;
    } catch (const core::Error& e) {
      if (!webrig::neterr::IsNetworkError(e) && !d.ctx.Err()) {
        rc.Consumer.Warnf("Got non-network error while pinging: {}", Redacted(e.Verbose()));
      }
    }
    if (!clock.Sleep(d.ctx, kPingPause)) return;
  }
}

// --- the loop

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
  Defer leave([&, cancel = cancel] {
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
    try {
      cleanDiscarded(d);
    } catch (const core::Error& e) {
      rc.Consumer.Warnf("{}", core::Wrap(e, "while cleaning discarded").Verbose());
    }
    std::optional<core::Error> err;
    try {
      err = performOne(d);
    } catch (const core::Error& e) {
      rc.Consumer.Warnf("{}", Redacted(core::Wrap(e, "while performing download").Verbose()));
    }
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
