// The host's inner parts: the host itself, one connection per peer and the
// state of each stream. Private to the package (includes Asio).
//
// Locking: HostImpl::mu_ guards connections, handlers and the peer store;
// Conn::mu guards everything of a connection and of its streams. Nobody
// holds both at once. Socket operations run on the one I/O thread only.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "p2p/host/frame.h"
#include "p2p/host/host.h"
#include "p2p/host/tls.h"

namespace p2p::host {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;
// Coroutine waits answer with their error code rather than throwing it.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How long a connection that lost the choice of connection to its peer may
// stay idle before it closes: long enough for the peer to learn of the
// preferred one too.
inline constexpr auto kDrainIdle = std::chrono::seconds(2);

class HostImpl;
struct Conn;
struct DialState;

struct Stream::Rep {
  std::shared_ptr<Conn> conn;
  uint32_t id = 0;
  std::string protocol;
  bool outbound = false;

  // Guarded by conn->mu.
  bool acked = false;
  RstReason refused = RstReason::kReset;
  std::vector<std::byte> in;  // received, not yet read (from in_at on)
  size_t in_at = 0;
  uint32_t send_credit = kStreamWindow;  // bytes we may still send
  uint32_t recv_window = kStreamWindow;  // bytes the peer may still send
  uint32_t recv_limit = kStreamWindow;   // the window we grant, doubled while the reader starves
  uint32_t consumed = 0;                 // read but not yet granted back
  bool starved = false;                  // a read found nothing waiting since the last grant
  bool fin_sent = false;
  bool fin_recv = false;
  bool read_closed = false;  // Close was called: drop input
  bool reset = false;
  bool removed = false;
  int waiters = 0;  // threads inside cv.wait: waking nobody costs nothing
  std::condition_variable cv;

  // Waits on cv under `lock` (conn->mu) until pred holds.
  template <class Pred>
  void Wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    ++waiters;
    cv.wait(lock, pred);
    --waiters;
  }
  void Wake() {
    if (waiters > 0) cv.notify_all();
  }
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<HostImpl> host, asio::ssl::stream<tcp::socket> ssl, bool dialer);

  // Queues a frame and wakes the writer. Call only while holding mu.
  void SendLocked(FrameType type, uint32_t stream, std::span<const std::byte> payload = {});
  void SendLocked(FrameType type, uint32_t stream, std::string_view payload);
  // Takes the stream out of the table. Call only while holding mu.
  void RemoveLocked(Stream::Rep& s);
  // Ends the connection: every stream is reset, the host forgets it and the
  // socket closes on the I/O thread. Safe from any thread; idempotent.
  void Fail(const std::string& why);
  // Opens an outgoing stream (Host::NewStream).
  std::shared_ptr<Stream> Open(const core::Context& ctx, std::string_view protocol);
  // Starts the reader, writer and ticker. Runs on the I/O thread.
  void Start();

  // The frame handling of the reader (I/O thread).
  void OnFrame(const FrameHeader& h, std::span<const std::byte> payload);
  void OnSyn(uint32_t id, std::string protocol);

  std::shared_ptr<HostImpl> host;
  asio::ssl::stream<tcp::socket> ssl;
  bool dialer;
  PeerID peer;
  std::string remote_addr;
  std::vector<std::byte> exporter;
  SteadyTime created = std::chrono::steady_clock::now();

  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<Stream::Rep>> streams;
  uint32_t next_id;
  uint32_t last_remote_id = 0;
  int local_open = 0;
  int remote_open = 0;
  std::condition_variable slot_cv;
  std::vector<std::byte> outq;
  bool writer_waiting = false;
  bool dead = false;
  std::atomic<bool> draining{false};  // another connection to the peer is preferred
  SteadyTime idle_since = std::chrono::steady_clock::now();

  // I/O thread only.
  asio::steady_timer wake;
  asio::steady_timer tick;
  SteadyTime last_recv = std::chrono::steady_clock::now();
  SteadyTime last_ping = {};
  uint64_t ping_nonce = 0;
  bool ping_out = false;
};

struct PeerRecord {
  std::vector<std::string> announced;  // from its identify frame
  std::vector<std::string> dialed;     // given to Connect
  double latency_ns = 0;
  std::shared_ptr<std::mutex> dial_mu = std::make_shared<std::mutex>();
};

class HostImpl : public std::enable_shared_from_this<HostImpl> {
 public:
  explicit HostImpl(const Options& options);
  void Listen();  // binds every listen address; throws
  void StartIO();

  const PeerID& ID() const { return identity_->ID; }
  std::vector<std::string> Addrs() const;
  void SetStreamHandler(const std::string& protocol, StreamHandler handler);
  void RemoveStreamHandler(const std::string& protocol);
  std::optional<StreamHandler> Handler(const std::string& protocol);
  void Connect(const core::Context& ctx, const PeerID& peer, const std::vector<std::string>& addrs);
  std::shared_ptr<Stream> NewStream(const core::Context& ctx, const PeerID& peer, std::string_view protocol);
  std::vector<PeerID> Peers() const;
  std::vector<std::string> PeerAddrs(const PeerID& peer) const;
  core::Duration LatencyEWMA(const PeerID& peer) const;
  std::vector<PeerID> ConnectedPeers() const;
  bool IsConnected(const PeerID& peer) const;
  void ClosePeer(const PeerID& peer);
  void Close();

  // For connections.
  void Register(const std::shared_ptr<Conn>& conn);  // I/O thread; may Fail the connection
  void Unregister(const Conn* conn);
  void Announced(const PeerID& peer, std::vector<std::string> addrs);
  void Latency(const PeerID& peer, std::chrono::nanoseconds rtt);
  void Trim();
  // The writer may go idle-close draining connections; called by the ticker.
  void MaybeCloseDraining(const std::shared_ptr<Conn>& conn);

  asio::io_context& IO() { return *io_; }
  asio::ssl::context& TLS() { return *tls_; }
  const Options& Opts() const { return options_; }

 private:
  std::shared_ptr<Conn> Preferred(const PeerID& peer) const;  // call only while holding mu_
  void Prefer(const PeerID& peer);                               // call only while holding mu_
  std::shared_ptr<Conn> Dial(const core::Context& ctx, const PeerID& peer, const std::string& addr);
  void Accept(size_t i);

  Options options_;
  std::unique_ptr<Identity> identity_;
  std::shared_ptr<asio::io_context> io_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<tcp::endpoint> bound_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;  // I/O thread after start
  std::thread io_thread_;
  std::shared_ptr<std::atomic<bool>> io_done_ = std::make_shared<std::atomic<bool>>(false);

  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<std::string, StreamHandler> handlers_;
  std::unordered_map<PeerID, std::vector<std::shared_ptr<Conn>>> conns_;
  std::unordered_map<PeerID, PeerRecord> peers_;
  std::vector<PeerID> order_;
  std::vector<std::shared_ptr<DialState>> dials_;
};

}  // namespace p2p::host
