// The download driver's parts, open to this package's tests.
//
// Thread safety: a DriveState belongs to one drive request; ProgressRelay
// is guarded by its own lock (one interceptor call at a time).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bolvind/types_downloads.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace bolvind {
struct RequestContext;
}  // namespace bolvind

namespace endpoints::downloads {

// What the driver calls outside itself; tests put fakes here.
struct DriveOps {
  std::function<void(const core::Context& ctx, bolvind::RequestContext& rc, const std::string& download_id,
                     const std::string& staging_folder)>
      Install;
  std::function<void(const core::Context& ctx, bolvind::RequestContext& rc, const std::string& cave_id, bool hard,
                     const std::string& keep_download_id)>
      Uninstall;
  // One connectivity probe under ctx: the first 4 KiB of the body of any
  // answer, whatever its status. Throws when no answer came.
  std::function<std::string(const core::Context& ctx)> Ping;
  std::function<bool()> PeerNodeEnabled;
};

// The real operations: InstallPerform, UninstallPerform, a GET of the web
// address's "/static/ping.txt" over a client with 30 s connect and 60 s
// idle time-outs, and the peer node's Enabled.
DriveOps DefaultDriveOps(bolvind::RequestContext& rc);

struct DriveState {
  bolvind::RequestContext& rc;
  core::Context ctx;  // the drive's own: ends with Drive.Cancel or the request
  DriveOps ops;
  bool online = true;
  bool unsavedWarned = false;  // a failed write of a kept outcome was logged
};

// Runs the drive loop with `ops` until rc.Ctx ends or the drive is
// cancelled; a drive already running is cancelled and waited for first.
void RunDrive(bolvind::RequestContext& rc, DriveOps ops);

// Wipes and deletes the discarded rows. Throws database errors.
void cleanDiscarded(DriveState& d);
// Writes the download ends kept in memory into their rows, where the
// database takes them now. Throws when no connection can be had.
void flushUnsaved(DriveState& d);
// Runs the first pending download. Returns the code 9000 error when it
// failed for want of a network; throws database errors.
std::optional<core::Error> performOne(DriveState& d);
// Notifies "offline" and probes until an answer comes (then "online"),
// 120 tries, or the drive ends.
void waitForInternet(DriveState& d);

// Driver notifications are best effort: a client gone away must not change
// what happens to the queue.
template <class W, class N>
void NotifyQuietly(bolvind::RequestContext& rc, const W& wrapper, const N& notification) {
  try {
    wrapper.Notify(rc, notification);
  } catch (const core::Error&) {
    // The client has gone away; the queue goes on as it would.
  }
}

// Credentials in error texts (signed download URLs) never leave the driver.
std::string Redacted(std::string_view text);

// Turns the operation's Progress and TaskStarted notifications into
// "Downloads.Drive.Progress", at most one every half second.
class ProgressRelay {
 public:
  static constexpr size_t kHistory = 60;

  ProgressRelay(bolvind::RequestContext& rc, const core::Clock& clock, std::shared_ptr<bolvind::Download> download);

  void OnProgress(double progress, double eta, double bps);
  void OnTaskStarted(std::string type);

 private:
  void sendProgress();  // call only while holding mu_

  bolvind::RequestContext& rc_;
  const core::Clock& clock_;
  std::shared_ptr<bolvind::Download> download_;
  std::mutex mu_;
  std::string stage_ = "prepare";
  double progress_ = 0, eta_ = 0, bps_ = 0;
  std::deque<double> speedHistory_ = std::deque<double>(kHistory, 0.0);
  core::Clock::MonoTime lastProgress_;
};

}  // namespace endpoints::downloads
