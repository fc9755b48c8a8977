// The peer-to-peer host: one identity, a TCP listener, one mutually
// authenticated TLS 1.3 connection per peer, and many small streams on
// each connection, each opened for one protocol id.
//
//   auto host = host::New({.ListenAddrs = {"/ip4/0.0.0.0/tcp/3987"}});
//   host->SetStreamHandler("/0.1.0/ping", [](std::shared_ptr<host::Stream> s) { ... });
//   host->Connect(ctx, peer, {"/ip4/10.0.0.7/tcp/3987"});
//   auto s = host->NewStream(ctx, peer, "/0.1.0/ping");
//
// The wire (frames, identify, keep-alive) is in docs/formats/p2p-host.md.
//
// Thread safety: Host and Stream are thread-safe. One I/O thread serves
// every socket; each incoming stream's handler runs in a thread of its own
// and may block as long as it likes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io/io.h"
#include "core/time.h"
#include "p2p/host/peer_id.h"

namespace p2p::host {

// Failures of streams and connections (compared by identity after
// unwrapping with core::Is).
const core::Error& ErrStreamReset();           // "stream reset": the stream was reset (either end) or its connection died
const core::Error& ErrStreamClosed();          // "stream closed": this end already closed the direction used
const core::Error& ErrProtocolNotSupported();  // "protocol not supported": the peer has no handler for the id
const core::Error& ErrPeerIDMismatch();        // "peer id mismatch": the dialled address answered with another identity
const core::Error& ErrHostClosed();            // "host closed"
const core::Error& ErrNoAddresses();           // "no addresses": nothing known to dial for the peer

class Host;

// One stream of a connection. Read and Write follow core::io: Read returns
// 0 once the peer has closed its direction; Write blocks while the peer's
// window (256 KiB, growing to 4 MiB while the peer's reader keeps up) is
// used up. Both throw ErrStreamReset() after a reset
// of either end or the loss of the connection.
//
// Close half-closes: our direction ends (the peer reads 0 after what was
// written), and whatever the peer still sends is dropped unread. Read after
// Close, and Write after Close, throw ErrStreamClosed(). Reset ends both
// directions at once, tells the peer, and wakes blocked readers and writers
// (also from another thread); bytes that arrived before the peer's reset
// are still read first. Close and Reset are idempotent; Reset after
// Close still resets. Dropping the last reference of a stream that is
// neither closed nor reset resets it.
class Stream final : public core::io::ReadWriteCloser {
 public:
  struct Rep;
  explicit Stream(std::shared_ptr<Rep> rep);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  size_t Read(core::io::ByteSpan buf) override;
  void Write(core::io::ConstByteSpan data) override;
  void Close() override;
  void Reset();

  // The protocol id named when the stream was opened.
  const std::string& Protocol() const;
  // The identity the connection's TLS handshake proved for the other end.
  const PeerID& RemotePeer() const;
  // The other end's address as a multiaddress text ("/ip4/A/tcp/P").
  std::string RemoteAddr() const;
  // 32 bytes both ends of the connection derive from its TLS session (RFC
  // 8446 exporter, label "EXPORTER-vestoria-p2p", no context). Equal on
  // both ends of one connection and different for every other connection,
  // so signing it binds a signature to this channel.
  std::vector<std::byte> TLSExporter() const;

 private:
  std::shared_ptr<Rep> rep_;
};

// Runs in its own thread for each incoming stream of its protocol id; the
// stream stays usable after the handler returns (for instance when the
// handler handed it on).
using StreamHandler = std::function<void(std::shared_ptr<Stream> stream)>;

struct Options {
  // Multiaddress texts to listen on ("/ip4/0.0.0.0/tcp/3987"); port 0
  // picks a free port (see Addrs()). Empty: no listener, dial only.
  std::vector<std::string> ListenAddrs;
  // Connection manager: above HighWater connections, the oldest ones
  // beyond their Grace period are closed until LowWater remain.
  int LowWater = 10;
  int HighWater = 50;
  core::Duration Grace = core::kSecond * 90;
  // Keep-alive: a ping per connection every KeepAlive; a connection whose
  // ping goes unanswered for KeepAliveTimeout is closed.
  core::Duration KeepAlive = core::kSecond * 15;
  core::Duration KeepAliveTimeout = core::kSecond * 45;
  // Time limit of the TCP connect plus the TLS handshake of one address.
  core::Duration DialTimeout = core::kSecond * 10;
};

// A new host with a fresh Ed25519 identity (kept in memory only),
// listening on every address of `options`. Throws core::Error when a
// listen address does not parse ("cannot parse multiaddress ...") or
// cannot be bound (the system's text, e.g. "listen /ip4/0.0.0.0/tcp/3987:
// address already in use").
std::shared_ptr<Host> New(const Options& options);

class Host {
 public:
  virtual ~Host() = default;

  // This host's identity.
  virtual const PeerID& ID() const = 0;

  // The addresses peers can reach this host at, as multiaddress texts: each
  // listen address with its bound port, an unspecified IP ("0.0.0.0",
  // "::") replaced by each up interface's addresses of that family.
  virtual std::vector<std::string> Addrs() const = 0;

  // Serves incoming streams for `protocol` with `handler`, replacing an
  // earlier handler for the same id. Streams for an id without a handler
  // are refused; the opener gets ErrProtocolNotSupported().
  virtual void SetStreamHandler(const std::string& protocol, StreamHandler handler) = 0;
  virtual void RemoveStreamHandler(const std::string& protocol) = 0;

  // Makes sure a connection to `peer` exists: returns at once when one
  // does; otherwise adds `addrs` to the peer store and dials them (and the
  // addresses already known) one by one until one answers with `peer`'s
  // identity. Throws the last failure (ErrPeerIDMismatch(), a network
  // error, ErrNoAddresses(), or the context's error).
  virtual void Connect(const core::Context& ctx, const PeerID& peer, const std::vector<std::string>& addrs) = 0;

  // Opens a stream to `peer` for `protocol`, connecting first (as Connect
  // with no new addresses) when there is no connection. Returns once the
  // peer has accepted the stream. Throws ErrProtocolNotSupported() when the
  // peer has no handler for it, ErrStreamReset() when the connection ends
  // first, the context's error when `ctx` ends first. Waits while the
  // connection already carries 64 streams.
  virtual std::shared_ptr<Stream> NewStream(const core::Context& ctx, const PeerID& peer,
                                            std::string_view protocol) = 0;

  // The peer store: every peer that was connected or dialled since the
  // host started (never this host itself), in the order first seen.
  virtual std::vector<PeerID> Peers() const = 0;
  // The peer's addresses as multiaddress texts: those it announced in its
  // identify message, then those given to Connect; empty for an unknown
  // peer.
  virtual std::vector<std::string> PeerAddrs(const PeerID& peer) const = 0;
  // Moving average of the round-trip time of the connection's keep-alive
  // pings to `peer` (0 before the first answer).
  virtual core::Duration LatencyEWMA(const PeerID& peer) const = 0;

  // The peers with an open connection.
  virtual std::vector<PeerID> ConnectedPeers() const = 0;
  virtual bool IsConnected(const PeerID& peer) const = 0;
  // Closes every connection to `peer`: its streams end with
  // ErrStreamReset() on both ends. The peer stays in the peer store.
  virtual void ClosePeer(const PeerID& peer) = 0;

  // Stops listening, closes every connection and waits for the I/O thread
  // to end. Handlers still running keep their streams, which fail from
  // now on. Later calls fail with ErrHostClosed(). Idempotent.
  virtual void Close() = 0;
};

}  // namespace p2p::host
