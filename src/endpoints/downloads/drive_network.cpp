// The download driver's ties to the outside: the real operations and the
// network they need, which the loop waits for when it is gone.
#include <string>

#include "bolvind/messages/downloads.h"
#include "bolvind/request_context.h"
#include "cmd/operate/operate.h"
#include "endpoints/downloads/drive_impl.h"
#include "endpoints/downloads/staging_lock.h"
#include "p2p/p2p.h"
#include "ruruvud/context.h"
#include "shardstreamer/shardstreamer.h"
#include "webrig/neterr/neterr.h"
#include "webrig/timeout/client.h"

namespace endpoints::downloads {

namespace {

namespace msg = bolvind::messages;

// The pause follows each failed probe, so kPingTries probes a second apart give up after about two
// minutes, plus the time the probes themselves take.
constexpr core::Duration kPingPause = core::kSecond;
constexpr int kPingTries = 120;
constexpr size_t kPingBodyLimit = 4096;
constexpr std::string_view kPingPath = "/static/ping.txt";

// Cuts by position: "  pong\n" has b = 2 and e = 5, so four characters are kept. Text of nothing
// but white space has no first position and gives the empty string.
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
  // The empty address makes Ping throw before it asks the client for anything.
  if (!rc.RuruvudWrapper || !rc.RuruvudWrapper->Ruruvud) return "";
  std::string web = rc.RuruvudWrapper->Ruruvud->WebAddress();
  while (!web.empty() && web.back() == '/') web.pop_back();
  return web + std::string(kPingPath);
}

}  // namespace

// --- the real operations

DriveOps DefaultDriveOps(bolvind::RequestContext& rc) {
  DriveOps ops;
  ops.Install = [](const core::Context& ctx, bolvind::RequestContext& r, const std::string& id,
                   const std::string& staging) {
    // Held until InstallPerform returns or throws, so the staging folder stays locked for the
    // whole install.
    StagingLock lock(staging);
    cmd::operate::InstallPerform(ctx, r, id, staging);
  };
  ops.Uninstall = [](const core::Context& ctx, bolvind::RequestContext& r, const std::string& cave, bool hard,
                     const std::string& keep) { cmd::operate::UninstallPerform(ctx, r, cave, hard, keep); };
  auto client = webrig::timeout::NewClient(core::kSecond * 30, core::kSecond * 60);
  // The address is worked out once, here; a web address changed later is not seen by these
  // operations.
  ops.Ping = [client, url = PingAddress(rc)](const core::Context& ctx) {
    if (url.empty()) throw core::New("no web address to check the connection with");
    webrig::timeout::Response resp = client->Get(url, ctx);
    std::string body;
    if (resp.Body) {
      body.resize(kPingBodyLimit);
      size_t got = 0;
      try {
        // One Read may bring less than asked for, so reading goes on until the buffer is full or a
        // Read brings nothing.
        while (got < body.size()) {
          size_t n = resp.Body->Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(body.data()) + got,
                                                        body.size() - got));
          if (n == 0) break;
          got += n;
        }
      } catch (const core::Error&) {
        // An answer came; a body cut short still means we are online.
      }
      // Drops the part of the buffer that no Read filled.
      body.resize(got);
      resp.Close();
    }
    return body;
  };
  // The node pointer is copied now; a request context without a node counts as not enabled.
  ops.PeerNodeEnabled = [node = rc.P2PNode] { return node && node->Enabled(); };
  return ops;
}

// --- waiting for the network

void waitForInternet(DriveState& d) {
  auto& rc = d.rc;
  NotifyQuietly(rc, msg::DownloadsDriveNetworkStatus,
                bolvind::DownloadsDriveNetworkStatusNotification{std::string(bolvind::kNetworkStatusOffline)});
  // Guards the log line alone: a second call after 120 failed tries notifies "offline" again but
  // does not log it again.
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
      // A network error is what being offline looks like, and an ended drive makes probes fail
      // too, so neither is worth a warning.
      if (!webrig::neterr::IsNetworkError(e) && !d.ctx.Err()) {
        rc.Consumer.Warnf("Got non-network error while pinging: {}", Redacted(e.Verbose()));
      }
    }
    // Sleep gives false when the drive ends during the pause; d.online then stays false.
    if (!clock.Sleep(d.ctx, kPingPause)) return;
  }
}

}  // namespace endpoints::downloads
