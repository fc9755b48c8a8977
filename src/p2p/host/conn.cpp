// One connection: the frame reader, the writer, keep-alive, and the
// streams riding on it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "core/random.h"
#include "p2p/host/host_impl.h"

namespace p2p::host {
namespace {

using asio::awaitable;

// Reads big-endian, the reverse of U32 below: the bytes 00 01 00 00 give 65536. The caller must
// pass at least 4 bytes.
uint32_t ReadU32(std::span<const std::byte> p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

std::array<std::byte, 4> U32(uint32_t v) {
  return {std::byte(v >> 24), std::byte(v >> 16), std::byte(v >> 8), std::byte(v)};
}

// Read bytes go back to the sender once a quarter of the window is free,
// so window updates stay rare while the sender never stalls on a reader
// that keeps up.
constexpr uint32_t kGrantDivisor = 4;

awaitable<void> ReadLoop(std::shared_ptr<Conn> c) {
  // A frame has to fit in this buffer whole, because a partial one stays here and is topped up by
  // later reads.
  std::vector<std::byte> buf(256 * 1024);
  size_t have = 0;
  for (;;) {
    auto [ec, n] = co_await c->ssl.async_read_some(asio::buffer(buf.data() + have, buf.size() - have), kTuple);
    if (ec) {
      // A peer that drops the TCP connection without the TLS closing message gives
      // stream_truncated; it is treated like an ordinary end.
      c->Fail(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ? "closed by peer" : ec.message());
      co_return;
    }
    have += n;
    c->last_recv = std::chrono::steady_clock::now();
    size_t at = 0;
    try {
      while (have - at >= kHeaderSize) {
        std::span<const std::byte> rest(buf.data() + at, have - at);
        FrameHeader h = ParseHeader(rest);
        // The rest of this frame has not arrived yet; its bytes stay for the next read.
        if (rest.size() < kHeaderSize + h.Length) break;
        c->OnFrame(h, rest.subspan(kHeaderSize, h.Length));
        at += kHeaderSize + h.Length;
      }
    } catch (const core::Error& e) {
      // A core::Error from parsing or from OnFrame is a protocol violation by the peer and ends
      // the whole connection, not just one stream.
      c->Fail(e.Message());
      co_return;
    }
    {
      std::lock_guard lock(c->mu);
      if (c->dead) co_return;
    }
    // Moves the incomplete frame to the front, so the next read has the rest of the buffer to
    // fill.
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
}

awaitable<void> WriteLoop(std::shared_ptr<Conn> c) {
  std::vector<std::byte> out;
  for (;;) {
    {
      std::lock_guard lock(c->mu);
      if (c->dead) co_return;
      out.clear();
      // Takes the whole queue in one swap, so the network write runs without the lock while
      // senders fill the other buffer.
      out.swap(c->outq);
      // Set under the same lock as the emptiness test: a frame queued after this point sees the
      // flag and posts a wake-up.
      if (out.empty()) c->writer_waiting = true;
    }
    if (out.empty()) {
      // The timer serves as a signal. It has no real deadline and ends when SendLocked or Fail
      // cancels it.
      c->wake.expires_at(SteadyTime::max());
      co_await c->wake.async_wait(kTuple);
      continue;
    }
    auto [ec, n] = co_await asio::async_write(c->ssl, asio::buffer(out), kTuple);
    if (ec) {
      c->Fail(ec.message());
      co_return;
    }
  }
}

// Keep-alive pings, the silence limit and the close of an idle draining
// connection.
awaitable<void> TickLoop(std::shared_ptr<Conn> c) {
  const Options& o = c->host->Opts();
  auto keep_alive = o.KeepAlive.Chrono();
  // A quarter of the keep-alive time, held between 10 ms and 1 s: 2 s gives 500 ms, 20 s gives 1
  // s, and 20 ms gives 10 ms.
  auto period = std::clamp<std::chrono::nanoseconds>(keep_alive / 4, std::chrono::milliseconds(10),
                                                     std::chrono::seconds(1));
  for (bool first = true;; first = false) {
    auto now = std::chrono::steady_clock::now();
    if (now - c->last_recv > o.KeepAliveTimeout.Chrono()) {
      c->Fail("keep-alive timed out");
      co_return;
    }
    // The first pass pings at once, which gives an early latency sample. A new ping replaces the
    // nonce, so a late answer to the previous one no longer matches.
    if (first || now - c->last_ping >= keep_alive) {
      std::lock_guard lock(c->mu);
      if (c->dead) co_return;
      c->ping_nonce = 0;
      core::RandomFill(std::as_writable_bytes(std::span(&c->ping_nonce, 1)));
      c->ping_out = true;
      c->last_ping = now;
      c->SendLocked(FrameType::kPing, 0, std::as_bytes(std::span(&c->ping_nonce, 1)));
    }
    // Called with mu released, as the lock above ends with its block.
    c->host->MaybeCloseDraining(c);
    c->tick.expires_after(period);
    co_await c->tick.async_wait(kTuple);
    {
      std::lock_guard lock(c->mu);
      if (c->dead) co_return;
    }
  }
}

}  // namespace

// The dialer numbers its streams 1, 3, 5 and the other end 2, 4, 6, so both can open streams at
// once without choosing the same id.
Conn::Conn(std::shared_ptr<HostImpl> h, asio::ssl::stream<tcp::socket> s, bool d)
    : host(std::move(h)), ssl(std::move(s)), dialer(d), next_id(d ? 1 : 2), wake(host->IO()), tick(host->IO()) {
  // Window updates and small answers must not wait behind Nagle for an ACK.
  boost::system::error_code ignored;
  ssl.lowest_layer().set_option(tcp::no_delay(true), ignored);
}

// The caller holds mu. Frames leave in the order they are queued here, and on a dead connection
// they are dropped silently.
void Conn::SendLocked(FrameType type, uint32_t stream, std::span<const std::byte> payload) {
  if (dead) return;
  AppendFrame(outq, type, stream, payload);
  if (writer_waiting) {
    writer_waiting = false;
    // Posted so that the timer is touched from the io context and not from the calling thread.
    // Clearing the flag first means one wake-up per sleep, however many frames follow.
    asio::post(host->IO(), [self = shared_from_this()] { self->wake.cancel(); });
  }
}

void Conn::SendLocked(FrameType type, uint32_t stream, std::string_view payload) {
  SendLocked(type, stream, std::as_bytes(std::span(payload.data(), payload.size())));
}

// The caller holds mu and its own reference to the stream, as the erase may drop the table's. The
// removed flag keeps the open counts from being lowered twice when several paths end the same
// stream.
void Conn::RemoveLocked(Stream::Rep& s) {
  if (s.removed) return;
  s.removed = true;
  streams.erase(s.id);
  if (s.outbound) {
    --local_open;
    // Open may be waiting for a free slot.
    slot_cv.notify_all();
  } else {
    --remote_open;
  }
  if (streams.empty()) idle_since = std::chrono::steady_clock::now();
}

// Ends the connection once; later calls return at the dead check. Streams are marked reset and
// removed, so calls blocked on them wake, and later calls neither queue frames nor touch the
// counts.
void Conn::Fail(const std::string& /*why*/) {
  std::map<uint32_t, std::shared_ptr<Stream::Rep>> gone;  // freed after the lock
  {
    std::lock_guard lock(mu);
    if (dead) return;
    dead = true;
    for (auto& [id, s] : streams) {
      s->reset = true;
      s->removed = true;
      // Unread bytes are dropped here, unlike on a reset frame from the peer, after which Read
      // still hands them out.
      s->in.clear();
      s->in_at = 0;
      s->cv.notify_all();
    }
    gone.swap(streams);
    local_open = remote_open = 0;
    slot_cv.notify_all();
  }
  host->Unregister(this);
  // The socket and timers are closed on the io context. This ends the pending reads, writes and
  // waits, and the loops then finish.
  asio::post(host->IO(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->ssl.lowest_layer().cancel(ignored);
    self->ssl.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    self->ssl.lowest_layer().close(ignored);
    self->wake.cancel();
    self->tick.cancel();
  });
}

void Conn::Start() {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu);
    // Queued before the loops start, so it is the first frame the peer receives.
    SendLocked(FrameType::kIdentify, 0, EncodeIdentify(host->Addrs()));
  }
  asio::co_spawn(host->IO(), ReadLoop(self), asio::detached);
  asio::co_spawn(host->IO(), WriteLoop(self), asio::detached);
  asio::co_spawn(host->IO(), TickLoop(self), asio::detached);
}

// Called by ReadLoop without mu held. Frames about the connection and new streams are handled in
// the first switch; the rest need an existing stream and are handled under the lock below.
void Conn::OnFrame(const FrameHeader& h, std::span<const std::byte> payload) {
  switch (h.Type) {
    case FrameType::kPing: {
      std::lock_guard lock(mu);
      SendLocked(FrameType::kPong, 0, payload);
      return;
    }
    case FrameType::kPong: {
      uint64_t nonce = 0;
      if (payload.size() == sizeof nonce) std::memcpy(&nonce, payload.data(), sizeof nonce);
      // Accepts an answer to the latest ping alone, and once, so the measured time belongs to
      // last_ping.
      if (ping_out && nonce == ping_nonce) {
        ping_out = false;
        host->Latency(peer, std::chrono::steady_clock::now() - last_ping);
      }
      return;
    }
    case FrameType::kIdentify: {
      auto addrs = DecodeIdentify(payload);
      std::vector<std::string> good;
      for (auto& a : addrs) {
        try {
          good.push_back(Multiaddr::Parse(a).String());
        } catch (const core::Error&) {
          // Addresses we cannot dial are of no use in the peer store.
        }
      }
      host->Announced(peer, std::move(good));
      return;
    }
    case FrameType::kSyn:
      OnSyn(h.Stream, std::string(reinterpret_cast<const char*>(payload.data()), payload.size()));
      return;
    default: break;
  }

  std::shared_ptr<Stream::Rep> keep;  // outlives the lock: removal may drop the table's reference
  std::lock_guard lock(mu);
  auto it = streams.find(h.Stream);
  if (it == streams.end()) return;  // late frames of a stream this end already forgot
  keep = it->second;
  Stream::Rep& s = *keep;
  switch (h.Type) {
    case FrameType::kData:
      if (s.fin_recv) throw core::Errorf("p2p frame: data after the end of stream {}", s.id);
      // The peer may send no more than it was granted, which bounds the bytes a slow reader can
      // pile up here.
      if (h.Length > s.recv_window) throw core::Errorf("p2p frame: stream {} overran its window", s.id);
      s.recv_window -= h.Length;
      // After a local Close nobody will read this data, so its room is returned at once and the
      // peer's writer can go on.
      if (s.read_closed) {
        s.recv_window += h.Length;
        SendLocked(FrameType::kWindow, s.id, U32(h.Length));
        return;
      }
      if (s.in_at > 0 && s.in_at == s.in.size()) {
        s.in.clear();
        s.in_at = 0;
      }
      s.in.insert(s.in.end(), payload.begin(), payload.end());
      s.Wake();
      return;
    case FrameType::kAck:
      if (!s.outbound) throw core::Errorf("p2p frame: ack of incoming stream {}", s.id);
      s.acked = true;
      s.Wake();
      return;
    case FrameType::kFin:
      s.fin_recv = true;
      // Both directions have ended. If this end has not closed yet, the stream stays in the table
      // until Close removes it.
      if (s.fin_sent) RemoveLocked(s);
      s.Wake();
      return;
    case FrameType::kRst:
      s.reset = true;
      // The first byte says why the peer refused; Open turns it into the matching error.
      if (!payload.empty()) s.refused = RstReason(payload[0]);
      RemoveLocked(s);
      s.Wake();
      return;
    case FrameType::kWindow: {
      // Added in 64 bits so that a huge grant cannot wrap: 65536 + 4294967295 would come out as
      // 65535 in 32 bits and pass the check.
      uint64_t credit = uint64_t(s.send_credit) + ReadU32(payload);
      if (credit > kMaxStreamWindow) throw core::Errorf("p2p frame: stream {} granted more than its window", s.id);
      s.send_credit = static_cast<uint32_t>(credit);
      s.Wake();
      return;
    }
    default: return;
  }
}

void Conn::OnSyn(uint32_t id, std::string protocol) {
  // Each end numbers its streams apart: the dialer odd, the listener even,
  // always upwards.
  bool theirs = (id % 2 == 1) != dialer;
  if (!theirs || id <= last_remote_id) throw core::Errorf("p2p frame: bad stream id {} in a syn", id);
  // Recorded before the stream is accepted, so a refused id cannot be used again either. After 6,
  // both 4 and 6 are rejected and 8 is valid.
  last_remote_id = id;
  auto handler = host->Handler(protocol);
  std::lock_guard lock(mu);
  if (dead) return;
  if (!handler) {
    SendLocked(FrameType::kRst, id, std::string_view("\x01", 1));
    return;
  }
  if (remote_open >= kMaxStreams) {
    SendLocked(FrameType::kRst, id, std::string_view("\x02", 1));
    return;
  }
  auto rep = std::make_shared<Stream::Rep>();
  // The stream keeps its connection alive while the connection's table holds the stream;
  // RemoveLocked or Fail breaks that cycle.
  rep->conn = shared_from_this();
  rep->id = id;
  rep->protocol = std::move(protocol);
  rep->acked = true;
  streams.emplace(id, rep);
  ++remote_open;
  // Queued before the handler starts, so the acknowledgement precedes any data the handler writes.
  SendLocked(FrameType::kAck, id);
  auto stream = std::make_shared<Stream>(rep);
  // The handler gets its own thread because it may block in Read or Write, and blocking here would
  // stop the loop that delivers the frames it waits for.
  std::thread([h = std::move(*handler), stream]() mutable {
    try {
      h(std::move(stream));
    } catch (const core::Error&) {
      // A handler's failure ends only its stream, which the last reference
      // resets.
    }
  }).detach();
}

// Blocks the calling thread, first for a free slot and then for the peer's answer; the end of ctx
// interrupts both waits.
std::shared_ptr<Stream> Conn::Open(const core::Context& ctx, std::string_view protocol) {
  struct Wait {
    bool done = false;
    std::shared_ptr<Stream::Rep> rep;
  };
  // Shared with the callback and not kept on the stack, so it stays valid for whichever side
  // finishes last.
  auto w = std::make_shared<Wait>();
  auto self = shared_from_this();
  auto on_done = core::AfterFunc(ctx, [self, w] {
    std::lock_guard lock(self->mu);
    // Set under mu, so a waiter cannot miss it between testing its condition and going to sleep.
    w->done = true;
    self->slot_cv.notify_all();
    if (w->rep) w->rep->cv.notify_all();
  });
  std::shared_ptr<Stream::Rep> rep;
  {
    std::unique_lock lock(mu);
    slot_cv.wait(lock, [&] { return dead || w->done || local_open < kMaxStreams; });
    if (dead) throw ErrStreamReset();
    if (w->done) throw *ctx.Err();
    rep = std::make_shared<Stream::Rep>();
    rep->conn = self;
    // The id is taken and the syn queued under one hold of the lock. This makes ids reach the peer
    // in rising order, which its OnSyn demands.
    rep->id = next_id;
    next_id += 2;
    rep->protocol = protocol;
    rep->outbound = true;
    w->rep = rep;
    streams.emplace(rep->id, rep);
    ++local_open;
    SendLocked(FrameType::kSyn, rep->id, protocol);
    rep->Wait(lock, [&] { return rep->acked || rep->reset || w->done; });
    if (rep->reset) {
      if (rep->refused == RstReason::kProtocolNotSupported) throw ErrProtocolNotSupported();
      throw ErrStreamReset();
    }
    // The context ended before an answer came. The peer is told to forget the stream and the slot
    // is freed; if the ack did arrive, it wins over the ended context.
    if (!rep->acked) {
      rep->reset = true;
      SendLocked(FrameType::kRst, rep->id);
      RemoveLocked(*rep);
      throw *ctx.Err();
    }
  }
  return std::make_shared<Stream>(rep);
}

// --- Stream ---

Stream::Stream(std::shared_ptr<Rep> rep) : rep_(std::move(rep)) {}

// A stream dropped without Close or Reset is reset, so the peer is not left waiting. The lock is
// released first because Reset takes it again.
Stream::~Stream() {
  bool open;
  {
    std::lock_guard lock(rep_->conn->mu);
    open = !rep_->reset && !rep_->fin_sent;
  }
  if (open) Reset();
}

size_t Stream::Read(core::io::ByteSpan buf) {
  Rep& s = *rep_;
  Conn& c = *s.conn;
  std::unique_lock lock(c.mu);
  if (buf.empty()) return 0;
  // A reset or a local Close counts as ready too, so a blocked reader wakes up and reports it.
  auto ready = [&] { return s.reset || s.read_closed || s.in_at < s.in.size() || s.fin_recv; };
  if (!ready()) {
    s.starved = true;
    s.Wait(lock, ready);
  }
  if (s.read_closed) throw ErrStreamClosed();
  // Bytes the peer sent before its reset are still its message (a "busy"
  // answer, say): they are read first.
  if (s.in_at < s.in.size()) {
    size_t n = std::min(buf.size(), s.in.size() - s.in_at);
    std::memcpy(buf.data(), s.in.data() + s.in_at, n);
    s.in_at += n;
    if (s.in_at == s.in.size()) {
      s.in.clear();
      s.in_at = 0;
    } else if (s.in_at >= s.in.size() / 2) {
      // A reader that never quite catches up would otherwise keep every
      // byte of the stream; moving the rest costs at most what was read.
      s.in.erase(s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(s.in_at));
      s.in_at = 0;
    }
    s.consumed += static_cast<uint32_t>(n);
    // Small reads add up until a quarter of the limit is used: with a limit of 65536, at 16384
    // bytes. If the reader had to wait and the limit may still grow, the grant is 16384 + 65536 =
    // 81920 and the limit becomes 131072. After the peer's end or a reset, credit has no use.
    if (s.consumed >= s.recv_limit / kGrantDivisor && !s.reset && !s.fin_recv) {
      uint32_t grant = s.consumed;
      // A reader that waited for data is held by the window, not by
      // itself: a larger window lets the writer run ahead. A reader that
      // falls behind never waits, so its window stays where it is.
      if (s.starved && s.recv_limit < kMaxStreamWindow) {
        grant += s.recv_limit;
        s.recv_limit *= 2;
      }
      s.starved = false;
      s.recv_window += grant;
      c.SendLocked(FrameType::kWindow, s.id, U32(grant));
      s.consumed = 0;
    }
    return n;
  }
  if (s.reset) throw ErrStreamReset();
  return 0;  // the peer's direction ended
}

// Returns when the data is queued, not when it is sent. The peer's credit limits how much one
// stream can queue: with a credit of 10 and 25 bytes to write, 10 go out and the other 15 wait for
// a window frame.
void Stream::Write(core::io::ConstByteSpan data) {
  Rep& s = *rep_;
  Conn& c = *s.conn;
  std::unique_lock lock(c.mu);
  while (true) {
    // Checked on every pass, since Close or Reset may run on another thread while this one waits
    // for credit.
    if (s.fin_sent) throw ErrStreamClosed();
    if (s.reset) throw ErrStreamReset();
    if (data.empty()) return;
    if (s.send_credit == 0) {
      s.Wait(lock, [&] { return s.reset || s.fin_sent || s.send_credit > 0; });
      continue;
    }
    size_t n = std::min({data.size(), kMaxData, size_t(s.send_credit)});
    s.send_credit -= static_cast<uint32_t>(n);
    c.SendLocked(FrameType::kData, s.id, data.first(n));
    data = data.subspan(n);
  }
}

// Ends both writing and local reading. The stream stays in the table until the peer also finishes,
// so data still on its way finds it and has its room returned.
void Stream::Close() {
  Rep& s = *rep_;
  Conn& c = *s.conn;
  std::lock_guard lock(c.mu);
  if (s.reset || s.fin_sent) return;
  s.fin_sent = true;
  s.read_closed = true;
  // What was received and not read is dropped: its room goes back to the
  // peer so that a writer blocked on it can finish.
  uint32_t unread = static_cast<uint32_t>(s.in.size() - s.in_at) + s.consumed;
  s.in.clear();
  s.in_at = 0;
  s.consumed = 0;
  c.SendLocked(FrameType::kFin, s.id);
  if (unread > 0 && !s.fin_recv) {
    s.recv_window += unread;
    c.SendLocked(FrameType::kWindow, s.id, U32(unread));
  }
  if (s.fin_recv) c.RemoveLocked(s);
  s.cv.notify_all();
}

void Stream::Reset() {
  Rep& s = *rep_;
  Conn& c = *s.conn;
  std::lock_guard lock(c.mu);
  // Our own reset drops what was not read.
  s.in.clear();
  s.in_at = 0;
  if (s.reset) return;
  s.reset = true;
  // A stream that ended in both directions has already left the table, and the peer needs no reset
  // for it.
  if (!s.removed) {
    c.SendLocked(FrameType::kRst, s.id);
    c.RemoveLocked(s);
  }
  s.cv.notify_all();
}

const std::string& Stream::Protocol() const { return rep_->protocol; }
// The reference points into the connection, which the stream keeps alive; it must not outlive the
// stream.
const PeerID& Stream::RemotePeer() const { return rep_->conn->peer; }
std::string Stream::RemoteAddr() const { return rep_->conn->remote_addr; }
std::vector<std::byte> Stream::TLSExporter() const { return rep_->conn->exporter; }

}  // namespace p2p::host
