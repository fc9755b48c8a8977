// The host: listeners, dialling, the TLS handshake that names the peer, the
// peer store and the connection manager.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "p2p/host/host_impl.h"

namespace p2p::host {

// Like the other error functions below, this builds its object on first use. That is thread-safe,
// and does not depend on the order in which source files initialise their globals.
const core::Error& ErrStreamReset() {
  static const core::Error e = core::Sentinel("stream reset");
  return e;
}
const core::Error& ErrStreamClosed() {
  static const core::Error e = core::Sentinel("stream closed");
  return e;
}
const core::Error& ErrProtocolNotSupported() {
  static const core::Error e = core::Sentinel("protocol not supported");
  return e;
}
const core::Error& ErrPeerIDMismatch() {
  static const core::Error e = core::Sentinel("peer id mismatch");
  return e;
}
const core::Error& ErrHostClosed() {
  static const core::Error e = core::Sentinel("host closed");
  return e;
}
const core::Error& ErrNoAddresses() {
  static const core::Error e = core::Sentinel("no addresses");
  return e;
}

namespace {

using asio::awaitable;

std::string AddrText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return Multiaddr{.IPv6 = a.is_v6(), .IP = a.to_string(), .Port = ep.port()}.String();
}

// The addresses of the up interfaces of one family, loopback ones last;
// IPv6 link-local ones are left out (they need a zone to be dialled).
std::vector<asio::ip::address> InterfaceAddrs(bool v6) {
  std::vector<asio::ip::address> out, loop;
  ifaddrs* list = nullptr;
  // A failure here is not reported; the caller just gets no addresses.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before its family is
    // read.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    asio::ip::address a;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      a = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      asio::ip::address_v6 a6(b);
      if (a6.is_link_local()) continue;
      a = a6;
    } else {
      continue;
    }
    (a.is_loopback() ? loop : out).push_back(a);
  }
  freeifaddrs(list);
  out.insert(out.end(), loop.begin(), loop.end());
  return out;
}

void AddUnique(std::vector<std::string>& to, const std::string& s) {
  if (std::find(to.begin(), to.end(), s) == to.end()) to.push_back(s);
}

// The public face: the host closes when its last owner lets go.
class HostHandle final : public Host {
 public:
  explicit HostHandle(std::shared_ptr<HostImpl> impl) : impl_(std::move(impl)) {}
  // Coroutines on the I/O thread hold their own references to the HostImpl, so dropping this one
  // would not stop them. Closing explicitly does.
  ~HostHandle() override { impl_->Close(); }
  const PeerID& ID() const override { return impl_->ID(); }
  std::vector<std::string> Addrs() const override { return impl_->Addrs(); }
  void SetStreamHandler(const std::string& p, StreamHandler h) override { impl_->SetStreamHandler(p, std::move(h)); }
  void RemoveStreamHandler(const std::string& p) override { impl_->RemoveStreamHandler(p); }
  void Connect(const core::Context& ctx, const PeerID& peer, const std::vector<std::string>& addrs) override {
    impl_->Connect(ctx, peer, addrs);
  }
  std::shared_ptr<Stream> NewStream(const core::Context& ctx, const PeerID& peer, std::string_view p) override {
    return impl_->NewStream(ctx, peer, p);
  }
  std::vector<PeerID> Peers() const override { return impl_->Peers(); }
  std::vector<std::string> PeerAddrs(const PeerID& peer) const override { return impl_->PeerAddrs(peer); }
  core::Duration LatencyEWMA(const PeerID& peer) const override { return impl_->LatencyEWMA(peer); }
  std::vector<PeerID> ConnectedPeers() const override { return impl_->ConnectedPeers(); }
  bool IsConnected(const PeerID& peer) const override { return impl_->IsConnected(peer); }
  void ClosePeer(const PeerID& peer) override { impl_->ClosePeer(peer); }
  void Close() override { impl_->Close(); }

 private:
  std::shared_ptr<HostImpl> impl_;
};

}  // namespace

// One dial in flight: the socket lives here until the handshake is done.
struct DialState {
  DialState(asio::io_context& io, asio::ssl::context& tls) : ssl(tcp::socket(io), tls), timer(io) {}
  asio::ssl::stream<tcp::socket> ssl;
  asio::steady_timer timer;
  bool finished = false;  // I/O thread only
  bool timed_out = false;
  std::promise<std::shared_ptr<Conn>> result;

  // Closing the socket makes a pending connect or handshake complete with an error, which wakes
  // DialCo. Once finished is set the stream may have been moved into a Conn, so it is left alone.
  // Runs on the I/O thread, because finished has no lock.
  void Abort() {
    if (finished) return;
    boost::system::error_code ignored;
    ssl.lowest_layer().close(ignored);
  }
};

namespace {

awaitable<void> DialCo(std::shared_ptr<HostImpl> host, std::shared_ptr<DialState> st, tcp::endpoint ep,
                       PeerID want) {
  // One deadline covers both the TCP connect and the TLS handshake.
  st->timer.expires_after(host->Opts().DialTimeout.Chrono());
  st->timer.async_wait([st](boost::system::error_code ec) {
    // Cancelling the timer also calls this handler, with an error; only a real expiry counts as a
    // timeout.
    if (ec) return;
    st->timed_out = true;
    st->Abort();
  });
  auto fail = [&](const core::Error& e) {
    st->finished = true;
    st->timer.cancel();
    st->result.set_exception(std::make_exception_ptr(e));
  };
  auto [ec] = co_await st->ssl.lowest_layer().async_connect(ep, kTuple);
  if (!ec) std::tie(ec) = co_await st->ssl.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (ec) {
    // After a timeout the error code only tells of the closed socket, so the flag supplies the
    // true cause.
    fail(core::New(st->timed_out ? "i/o timeout" : ec.message()));
    co_return;
  }
  PeerID got;
  std::vector<std::byte> exporter;
  try {
    got = VerifiedPeer(st->ssl.native_handle());
    exporter = ExportKeyingMaterial(st->ssl.native_handle());
  } catch (const core::Error& e) {
    fail(e);
    co_return;
  }
  if (got != want) {
    fail(core::Wrapf(ErrPeerIDMismatch(), "{} answered as {}", want.String(), got.String()));
    // The fail helper has set finished, which would turn Abort into a no-op. The flag is cleared
    // so that the socket to the wrong peer is closed now.
    st->finished = false;
    st->Abort();
    co_return;
  }
  // Set before the stream is moved out below, so an Abort already queued by the timer or by a
  // cancelled context does nothing.
  st->finished = true;
  st->timer.cancel();
  auto conn = std::make_shared<Conn>(host, std::move(st->ssl), true);
  conn->peer = got;
  conn->exporter = std::move(exporter);
  conn->remote_addr = AddrText(ep);
  host->Register(conn);
  // Register returns nothing, so the outcome is read from the connection itself. One that is
  // already dead is reported to the dialler as ErrHostClosed.
  bool ok;
  {
    std::lock_guard lock(conn->mu);
    ok = !conn->dead;
  }
  if (ok) {
    st->result.set_value(conn);
  } else {
    st->result.set_exception(std::make_exception_ptr(ErrHostClosed()));
  }
}

awaitable<void> ServeInbound(std::shared_ptr<HostImpl> host, tcp::socket socket) {
  boost::system::error_code ignored;
  // Read before the socket is moved into the TLS stream, and with an error code, since the remote
  // end may already have gone.
  tcp::endpoint remote = socket.remote_endpoint(ignored);
  // Shared with the timer's handler, which can still be waiting to run after this coroutine has
  // returned.
  auto ssl = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), host->TLS());
  asio::steady_timer timer(host->IO());
  timer.expires_after(host->Opts().DialTimeout.Chrono());
  timer.async_wait([ssl](boost::system::error_code ec) {
    if (!ec) ssl->lowest_layer().close(ec);
  });
  auto [ec] = co_await ssl->async_handshake(asio::ssl::stream_base::server, kTuple);
  timer.cancel();
  if (ec) co_return;  // not one of ours: plain TCP, no certificate, another protocol
  PeerID peer;
  std::vector<std::byte> exporter;
  try {
    peer = VerifiedPeer(ssl->native_handle());
    exporter = ExportKeyingMaterial(ssl->native_handle());
  } catch (const core::Error&) {
    co_return;
  }
  // Connect refuses our own id as well; this covers a connection that reaches us from ourselves
  // anyway.
  if (peer == host->ID()) co_return;
  auto conn = std::make_shared<Conn>(host, std::move(*ssl), false);
  conn->peer = peer;
  conn->exporter = std::move(exporter);
  conn->remote_addr = AddrText(remote);
  host->Register(conn);
}

awaitable<void> AcceptLoop(std::shared_ptr<HostImpl> host, tcp::acceptor* acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    // Close shuts the acceptors, and this is how the loop ends. The raw pointer stays valid
    // because the host reference held by this coroutine keeps the acceptor's owner alive.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      asio::steady_timer t(host->IO(), std::chrono::milliseconds(20));
      co_await t.async_wait(kTuple);
      continue;
    }
    // Each handshake gets its own coroutine, so a slow client does not hold up the next accept.
    asio::co_spawn(host->IO(), ServeInbound(host, std::move(socket)), asio::detached);
  }
}

}  // namespace

// The context's concurrency hint of 1 matches the single thread that StartIO runs it on. The TLS
// context is made from the identity, so the identity must exist first.
HostImpl::HostImpl(const Options& options)
    : options_(options), identity_(NewIdentity()), io_(std::make_shared<asio::io_context>(1)) {
  tls_ = std::make_unique<asio::ssl::context>(NewTLSContext(*identity_));
}

void HostImpl::Listen() {
  for (const auto& text : options_.ListenAddrs) {
    Multiaddr m = Multiaddr::Parse(text);
    tcp::endpoint ep(asio::ip::make_address(m.IP), m.Port);
    auto acceptor = std::make_unique<tcp::acceptor>(*io_);
    boost::system::error_code ec;
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    // Limits the socket to IPv6, so that a wildcard listener of each family can share one port.
    if (!ec && m.IPv6) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw core::Errorf("listen {}: {}", text, ec.message());
    // Asked from the socket rather than copied from the option, so that a requested port 0 shows
    // up as the port the system picked.
    bound_.push_back(acceptor->local_endpoint());
    acceptors_.push_back(std::move(acceptor));
  }
}

// Must follow Listen, as it starts one accept loop for each acceptor present. The loops and the
// work guard are in place before the thread starts; without the guard, run() would return at once
// on a host with no listeners.
void HostImpl::StartIO() {
  auto self = shared_from_this();
  for (auto& a : acceptors_) asio::co_spawn(*io_, AcceptLoop(self, a.get()), asio::detached);
  // The thread owns the I/O context only, never the host, so the host is
  // never freed on its own thread.
  work_.emplace(io_->get_executor());
  io_thread_ = std::thread([io = io_, done = io_done_] {
    io->run();
    done->store(true);
  });
}

std::vector<std::string> HostImpl::Addrs() const {
  std::vector<std::string> out;
  for (const auto& ep : bound_) {
    if (ep.address().is_unspecified()) {
      for (const auto& a : InterfaceAddrs(ep.address().is_v6())) AddUnique(out, AddrText(tcp::endpoint(a, ep.port())));
    } else {
      AddUnique(out, AddrText(ep));
    }
  }
  return out;
}

void HostImpl::SetStreamHandler(const std::string& protocol, StreamHandler handler) {
  std::lock_guard lock(mu_);
  handlers_[protocol] = std::move(handler);
}

void HostImpl::RemoveStreamHandler(const std::string& protocol) {
  std::lock_guard lock(mu_);
  handlers_.erase(protocol);
}

std::optional<StreamHandler> HostImpl::Handler(const std::string& protocol) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  auto it = handlers_.find(protocol);
  if (it == handlers_.end()) return std::nullopt;
  // Returns a copy, so the caller can run the handler without holding mu_ and a concurrent removal
  // does not pull it away.
  return it->second;
}

// Takes no lock itself: the caller must hold mu_. The result is null when the peer has no
// connection.
std::shared_ptr<Conn> HostImpl::Preferred(const PeerID& peer) const {
  auto it = conns_.find(peer);
  if (it == conns_.end() || it->second.empty()) return nullptr;
  // Both ends must pick the same connection: the one dialled by the lower
  // id wins, the oldest among equals.
  bool want_ours = ID() < peer;
  for (const auto& c : it->second) {
    if (c->dialer == want_ours) return c;
  }
  return it->second.front();
}

// Needs mu_ held and an existing entry for the peer, because the subscript would otherwise create
// an empty one and make IsConnected true. The losers are only marked; MaybeCloseDraining closes
// them once idle, so their open streams can end normally.
void HostImpl::Prefer(const PeerID& peer) {
  auto best = Preferred(peer);
  for (const auto& c : conns_[peer]) c->draining = c != best;
}

void HostImpl::Register(const std::shared_ptr<Conn>& conn) {
  bool refuse;
  {
    std::lock_guard lock(mu_);
    refuse = closed_;
    if (!refuse) {
      conns_[conn->peer].push_back(conn);
      // Tested before the next line creates the record, so order_ holds each peer once, in the
      // order first seen.
      if (peers_.find(conn->peer) == peers_.end()) order_.push_back(conn->peer);
      peers_[conn->peer];
      Prefer(conn->peer);
    }
  }
  if (refuse) {
    // Called with mu_ released, as in Trim, ClosePeer and Close, because ending a connection may
    // need that lock, as Unregister does.
    conn->Fail("host closed");
    return;
  }
  conn->Start();
  Trim();
}

void HostImpl::Unregister(const Conn* conn) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(conn->peer);
  if (it == conns_.end()) return;
  std::erase_if(it->second, [&](const auto& c) { return c.get() == conn; });
  if (it->second.empty()) {
    // The entry must go with its last connection, since IsConnected and ConnectedPeers only test
    // that it exists. The record in peers_ stays, so the peer can be dialled again by its known
    // addresses.
    conns_.erase(it);
  } else {
    // The preferred connection may be the one that went, so a draining one can be put back in use
    // here.
    Prefer(conn->peer);
  }
}

void HostImpl::MaybeCloseDraining(const std::shared_ptr<Conn>& conn) {
  if (!conn->draining) return;
  bool idle;
  {
    std::lock_guard lock(conn->mu);
    // Having no streams is not enough; the connection must also have been idle for kDrainIdle,
    // which leaves time for a stream just about to open.
    idle = conn->streams.empty() && std::chrono::steady_clock::now() - conn->idle_since >= kDrainIdle;
  }
  if (idle) conn->Fail("duplicate connection");
}

// Does nothing up to HighWater, then closes the oldest connections until LowWater are left. With
// marks 3 and 2, a fourth connection makes the two oldest go. Those younger than Grace are spared
// but still counted, so more than LowWater can remain.
void HostImpl::Trim() {
  std::vector<std::shared_ptr<Conn>> victims;
  {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Conn>> all;
    for (const auto& [peer, list] : conns_) all.insert(all.end(), list.begin(), list.end());
    if (static_cast<int>(all.size()) <= options_.HighWater) return;
    auto now = std::chrono::steady_clock::now();
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->created < b->created; });
    size_t keep = static_cast<size_t>(std::max(options_.LowWater, 0));
    size_t left = all.size();
    for (const auto& c : all) {
      if (left <= keep) break;
      if (now - c->created < options_.Grace.Chrono()) continue;
      victims.push_back(c);
      --left;
    }
  }
  for (const auto& c : victims) c->Fail("trimmed by the connection manager");
}

void HostImpl::Announced(const PeerID& peer, std::vector<std::string> addrs) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  // Replaces the whole earlier announcement. Dialled addresses are kept apart, so a peer cannot
  // erase those by announcing others. Unknown peers are ignored.
  if (it != peers_.end()) it->second.announced = std::move(addrs);
}

void HostImpl::Latency(const PeerID& peer, std::chrono::nanoseconds rtt) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  double& avg = it->second.latency_ns;
  // The same smoothing as the usual peer stores: one tenth of each sample.
  avg = avg == 0 ? double(rtt.count()) : 0.9 * avg + 0.1 * double(rtt.count());
  // Zero stands for "no sample yet", so a measured zero is stored as 1 ns. The first sample is
  // taken whole; after that an average of 10 ms and a sample of 20 ms give 11 ms.
  if (avg == 0) avg = 1;
}

// Blocks the calling thread until DialCo, which runs on the I/O thread, has set the promise. It
// must therefore not be called from the I/O thread, where it would wait for itself.
std::shared_ptr<Conn> HostImpl::Dial(const core::Context& ctx, const PeerID& peer, const std::string& addr) {
  Multiaddr m = Multiaddr::Parse(addr);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(m.IP, ec), m.Port);
  if (ec) throw core::Errorf("dial {}: {}", addr, ec.message());
  auto st = std::make_shared<DialState>(*io_, *tls_);
  auto future = st->result.get_future();
  {
    std::lock_guard lock(mu_);
    if (closed_) throw ErrHostClosed();
    dials_.push_back(st);
    // Started under the lock, so that Close's clean-up runs after it.
    asio::co_spawn(*io_, DialCo(shared_from_this(), st, ep, peer), asio::detached);
  }
  {
    // Abort is posted rather than called, because the socket and the finished flag belong to the
    // I/O thread.
    auto stop = core::AfterFunc(ctx, [st, io = io_] { asio::post(*io, [st] { st->Abort(); }); });
    // Waits in short slices, because once the I/O thread has ended nobody is left to set the
    // promise and a plain wait could hang.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (io_done_->load()) {
        std::lock_guard lock(mu_);
        std::erase(dials_, st);
        throw ErrHostClosed();
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    std::erase(dials_, st);
  }
  try {
    return future.get();
  } catch (const core::Error& e) {
    // A cancelled context shows up here as an ordinary socket error, so the context's own error
    // takes precedence.
    if (auto err = ctx.Err()) throw *err;
    throw core::Wrapf(e, "dial {}", addr);
  }
}

void HostImpl::Connect(const core::Context& ctx, const PeerID& peer, const std::vector<std::string>& addrs) {
  if (peer == ID()) throw core::New("cannot dial ourselves");
  if (peer.Empty()) throw core::New("cannot dial the empty peer id");
  std::shared_ptr<std::mutex> dial_mu;
  {
    std::lock_guard lock(mu_);
    if (closed_) throw ErrHostClosed();
    if (peers_.find(peer) == peers_.end()) order_.push_back(peer);
    PeerRecord& rec = peers_[peer];
    // Addresses are remembered even when a connection already exists, for use in later dials.
    for (const auto& a : addrs) AddUnique(rec.dialed, a);
    if (Preferred(peer)) return;
    dial_mu = rec.dial_mu;
  }
  // One dial per peer at a time: a second caller finds the first one's
  // connection.
  std::lock_guard dialing(*dial_mu);
  if (IsConnected(peer)) return;
  std::vector<std::string> candidates = PeerAddrs(peer);
  if (candidates.empty()) throw ErrNoAddresses();
  std::optional<core::Error> last;
  for (const auto& a : candidates) {
    if (auto err = ctx.Err()) throw *err;
    try {
      Dial(ctx, peer, a);
      return;
    } catch (const core::Error& e) {
      if (auto err = ctx.Err()) throw *err;
      last = e;
    }
  }
  // Set whenever this is reached: there was at least one candidate, and each failed pass either
  // threw or stored its error.
  throw *last;
}

std::shared_ptr<Stream> HostImpl::NewStream(const core::Context& ctx, const PeerID& peer, std::string_view protocol) {
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(mu_);
      if (closed_) throw ErrHostClosed();
      conn = Preferred(peer);
    }
    if (!conn) {
      // Only one dial is tried. If the connection it made is already gone on the second pass, the
      // caller gets a stream reset instead of an endless loop.
      if (attempt > 0) throw ErrStreamReset();
      Connect(ctx, peer, {});
      continue;
    }
    return conn->Open(ctx, protocol);
  }
}

std::vector<PeerID> HostImpl::Peers() const {
  std::lock_guard lock(mu_);
  return order_;
}

std::vector<std::string> HostImpl::PeerAddrs(const PeerID& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return {};
  // Announced addresses come before dialled ones, and Connect tries them in this order.
  std::vector<std::string> out = it->second.announced;
  for (const auto& a : it->second.dialed) AddUnique(out, a);
  return out;
}

core::Duration HostImpl::LatencyEWMA(const PeerID& peer) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  // An unknown peer and one without samples both give a zero duration.
  return it == peers_.end() ? core::Duration() : core::Duration(static_cast<int64_t>(it->second.latency_ns));
}

std::vector<PeerID> HostImpl::ConnectedPeers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerID> out;
  for (const auto& p : order_) {
    if (conns_.count(p) != 0) out.push_back(p);
  }
  return out;
}

bool HostImpl::IsConnected(const PeerID& peer) const {
  std::lock_guard lock(mu_);
  return conns_.count(peer) != 0;
}

void HostImpl::ClosePeer(const PeerID& peer) {
  std::vector<std::shared_ptr<Conn>> list;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(peer);
    // Copied so that the loop below runs without the lock and is not disturbed when connections
    // leave the map.
    if (it != conns_.end()) list = it->second;
  }
  for (const auto& c : list) c->Fail("closed");
}

void HostImpl::Close() {
  std::vector<std::shared_ptr<Conn>> all;
  std::vector<std::shared_ptr<DialState>> dials;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set in the same locked section as the snapshots below. Register and Dial test it under this
    // lock, so a connection or dial is either in the snapshot or refused.
    closed_ = true;
    handlers_.clear();  // they may own streams, which own the host
    for (const auto& [peer, list] : conns_) all.insert(all.end(), list.begin(), list.end());
    dials = dials_;
  }
  for (const auto& c : all) c->Fail("host closed");
  // Acceptors and dials are used by coroutines on the I/O thread, so they are closed there.
  // Dropping the work guard lets run() return once the remaining tasks have ended.
  asio::post(*io_, [this, dials] {
    for (auto& a : acceptors_) {
      boost::system::error_code ignored;
      a->close(ignored);
    }
    for (const auto& d : dials) d->Abort();
    work_.reset();
  });
  if (!io_thread_.joinable()) return;
  // Closed sockets end every task of the I/O thread; give them a moment,
  // then stop it whatever is left.
  for (int i = 0; i < 500 && !io_done_->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!io_done_->load()) {
    io_->stop();
    // Tasks left in the context own connections that own the host: the
    // context must not be torn down from under them, so it is kept.
    new std::shared_ptr<asio::io_context>(io_);
  }
  io_thread_.join();
}

std::shared_ptr<Host> New(const Options& options) {
  auto impl = std::make_shared<HostImpl>(options);
  // Listening comes first, so a bad or busy address throws before any thread exists. The HostImpl
  // must already be in a shared_ptr, because StartIO calls shared_from_this.
  impl->Listen();
  impl->StartIO();
  return std::make_shared<HostHandle>(std::move(impl));
}

}  // namespace p2p::host
