/*
 * Runs real hosts against each other over loopback TCP and TLS, and checks peer ids,
 * multiaddresses, streams, flow control, limits, keep-alive and the peer store. Most tests
 * register a handler, connect, open a stream on one host and take its other end out of an Inbox,
 * which passes streams from handler threads to the test thread. A handler has to be set before
 * streams are opened, or the opener is refused. Effects that reach the other host through its own
 * threads are polled with Eventually or awaited by a blocking Read. RawPeer replaces one host with
 * hand-made frames where a test needs input a normal host does not produce.
 */
#include "p2p/host/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "core/io/io.h"
#include "p2p/host/frame.h"
#include "p2p/host/tls.h"

namespace p2p::host {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Port 0 lets the system pick a free port, so hosts in one process or in parallel test runs don't
// collide; Addrs() then gives the bound port. Any ListenAddrs in `o` are overwritten, the other
// options are kept.
std::shared_ptr<Host> Loopback(Options o = {}) {
  o.ListenAddrs = {"/ip4/127.0.0.1/tcp/0"};
  return New(o);
}

// The result only views the characters of `s`, which must outlive its use.
core::io::ConstByteSpan Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Ends only when the peer closes its direction, so it blocks on a stream left open and throws on a
// reset one.
std::string ReadAll(Stream& s) {
  std::string out;
  // An odd size, so that reads don't line up with the sizes written: 100000 bytes need at least 15
  // reads.
  char buf[7000];
  while (size_t n = s.Read(std::as_writable_bytes(std::span(buf)))) out.append(buf, n);
  return out;
}

// Returning a text for the case without an error lets one EXPECT_EQ check both that `fn` throws
// and what it says. Exceptions other than core::Error pass through and fail the test.
std::string ErrorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.Message();
  }
  return "no error";
}

// Waits up to 5 s for `pred`; the tests check outcomes, not speed.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last sleep, so a change during those final 10 ms still counts.
  return pred();
}

// Hands incoming streams to the test thread. Shared with the handlers,
// which may still run when a test ends.
struct Inbox : std::enable_shared_from_this<Inbox> {
  // Guards `streams`, which handler threads fill while the test thread takes from it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Stream>> streams;

  StreamHandler Handler() {
    // The handler owns a reference to the inbox, so a late one still finds it alive. This needs an
    // Inbox made with std::make_shared; shared_from_this throws on any other.
    return [self = shared_from_this()](std::shared_ptr<Stream> s) {
      std::lock_guard lock(self->mu);
      self->streams.push_back(std::move(s));
      self->cv.notify_all();
    };
  }
  size_t Waiting() {
    std::lock_guard lock(mu);
    return streams.size();
  }
  // Takes the stream whose handler ran first, which need not be the one opened first, as each
  // handler has its own thread.
  std::shared_ptr<Stream> Take() {
    std::unique_lock lock(mu);
    // The predicate also covers a stream that came before the call. gtest's ASSERT macros work
    // only in functions returning void, so a timeout records a failure here and returns null,
    // which callers check.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !streams.empty(); }));
    if (streams.empty()) return nullptr;
    auto s = streams.front();
    streams.erase(streams.begin());
    return s;
  }
};

// Two hosts on loopback, `a` connected to `b`, whose incoming streams of
// kProto land in `inbox`.
class HostPairTest : public testing::Test {
 protected:
  static constexpr const char* kProto = "/t/x";
  void SetUp() override {
    // Set before connecting, so no stream of a test can arrive while `b` lacks the handler.
    b->SetStreamHandler(kProto, inbox->Handler());
    a->Connect(ctx, b->ID(), b->Addrs());
  }
  // gtest builds a new fixture for each test, so identities, ports and connections are not shared
  // between tests.
  std::shared_ptr<Host> a = Loopback(), b = Loopback();
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  core::Context ctx;
};

// Each leading zero byte becomes a "1", the digit for zero: 00 00 01 gives "11" and then "2", the
// digit for one. FF FF is 65535 = 19*58*58 + 27*58 + 53, and those digits are L, U and v. Strings
// holding zero bytes need an explicit length, since a plain literal would end at the first one.
TEST(PeerIDTest, Base58MatchesTheBitcoinAlphabet) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"hello world", "StV1DL6CwTryKyV"},
      {std::string("\0\0\x01", 3), "112"},
      {std::string("\0", 1), "1"},
      {"\xff\xff", "LUv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base58Encode(c.bytes), c.text);
    EXPECT_EQ(Base58Decode(c.text), c.bytes);
  }
  EXPECT_EQ(ErrorText([] { Base58Decode("abc0"); }), "invalid base58 character \"0\" at offset 3");
}

TEST(PeerIDTest, DecodeChecksTheMultihash) {
  auto host = New({});
  PeerID id = host->ID();
  // Two prefix bytes and the 32 bytes of a SHA-256 digest.
  EXPECT_EQ(id.Bytes().size(), 34u);
  EXPECT_EQ(id.String().substr(0, 2), "Qm");  // 0x12 0x20 prefix
  EXPECT_EQ(PeerID::Decode(id.String()), id);
  EXPECT_NE(New({})->ID(), id) << "every host gets a new identity";
  // This is valid base58 for the 11 bytes of "hello world", so only the length check can reject
  // it.
  EXPECT_EQ(ErrorText([] { PeerID::Decode("StV1DL6CwTryKyV"); }),
            "invalid peer id: want a 34-byte SHA-256 multihash, got 11 bytes");
  EXPECT_EQ(ErrorText([] { PeerID::Decode("Qm0"); }), "invalid peer id: invalid base58 character \"0\" at offset 2");
  EXPECT_EQ(ErrorText([] { PeerID::Decode(""); }), "invalid peer id: empty");
}

TEST(MultiaddrTest, ParsesTCPAddressesOnly) {
  EXPECT_EQ(Multiaddr::Parse("/ip4/192.168.1.20/tcp/3987"), (Multiaddr{false, "192.168.1.20", 3987}));
  // String() gives the shortened form of an IPv6 address, not the text that was parsed.
  EXPECT_EQ(Multiaddr::Parse("/ip6/fe80:0:0::1/tcp/0").String(), "/ip6/fe80::1/tcp/0");
  // Among these are a missing port, another transport, an address of the wrong family, a port one
  // above 65535, a trailing slash, a missing leading slash, a DNS name and trailing characters.
  for (const char* bad : {"", "/ip4/1.2.3.4/tcp", "/ip4/1.2.3.4/udp/1", "/ip4/::1/tcp/1", "/ip6/1.2.3.4/tcp/1",
                          "/ip4/1.2.3.4/tcp/65536", "/ip4/1.2.3.4/tcp/-1", "/ip4/1.2.3.4/tcp/1/", "ip4/1.2.3.4/tcp/1",
                          "/dns/example/tcp/1", "/ip4/1.2.3.4/tcp/1x"}) {
    EXPECT_NE(ErrorText([&] { Multiaddr::Parse(bad); }).find("cannot parse multiaddress"), std::string::npos) << bad;
  }
}

TEST_F(HostPairTest, StreamsCarryBytesBothWaysAndNameTheProvedPeer) {
  auto s = a->NewStream(ctx, b->ID(), kProto);
  std::string big(100000, 'x');
  // A repeating alphabet instead of one letter, so that a lost or swapped piece shows up unless it
  // shifts the text by a multiple of 26.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  // Writing in a second thread keeps the test free to read, whatever the size of `big` compared
  // with the window.
  std::thread writer([&] {
    s->Write(Bytes(big));
    s->Close();
  });
  auto in = inbox->Take();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Protocol(), kProto);
  EXPECT_EQ(in->RemotePeer(), a->ID());
  EXPECT_EQ(s->RemotePeer(), b->ID());
  EXPECT_EQ(ReadAll(*in), big);
  writer.join();
  EXPECT_EQ(in->TLSExporter().size(), 32u);
  EXPECT_EQ(in->TLSExporter(), s->TLSExporter());
  // The first 15 characters end just after the IP; the port that follows is chosen by the system
  // and differs from run to run.
  EXPECT_EQ(in->RemoteAddr().substr(0, 15), "/ip4/127.0.0.1/");

  // A second connection (after closing the first) has another exporter.
  auto old = s->TLSExporter();
  a->ClosePeer(b->ID());
  // NewStream dials again by itself, using the addresses of `b` that Connect stored in SetUp.
  auto s2 = a->NewStream(ctx, b->ID(), kProto);
  EXPECT_NE(s2->TLSExporter(), old);
}

TEST_F(HostPairTest, UnknownProtocolIsRefused) {
  try {
    a->NewStream(ctx, b->ID(), "/t/none");
    FAIL() << "opened";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, ErrProtocolNotSupported()));
    // The exact text also shows that nothing was put in front of the error on its way to the
    // caller.
    EXPECT_EQ(e.Message(), "protocol not supported");
  }
}

TEST(HostTest, DialReachingAnotherIdentityFails) {
  auto a = Loopback(), b = Loopback(), c = Loopback();
  core::Context ctx;
  try {
    // Asks for `c` at the address of `b`, so TCP and TLS can succeed and only the identity is
    // wrong.
    a->Connect(ctx, c->ID(), b->Addrs());
    FAIL() << "connected";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, ErrPeerIDMismatch())) << e.Message();
  }
  EXPECT_FALSE(a->IsConnected(c->ID()));
  // The connection must not be kept under the identity that did answer either.
  EXPECT_FALSE(a->IsConnected(b->ID()));
}

TEST_F(HostPairTest, SlowReaderHoldsTheWriterAtTheWindow) {
  auto s = a->NewStream(ctx, b->ID(), kProto);
  std::atomic<size_t> sent{0};
  std::string chunk(8192, 'z');
  std::thread writer([&] {
    for (int i = 0; i < 128; ++i) {  // 1 MiB
      s->Write(Bytes(chunk));
      // Counted only after Write returns. The window of 262144 bytes holds exactly 32 chunks of
      // 8192, so the 33rd Write blocks and `sent` stays at 262144.
      sent += chunk.size();
    }
    s->Close();
  });
  auto in = inbox->Take();
  ASSERT_TRUE(in);
  ASSERT_TRUE(Eventually([&] { return sent >= 256 * 1024; }));
  // Gives a writer that ignores the window time to run past it before the exact check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sent.load(), 256u * 1024) << "the writer must stop at the window while nobody reads";
  // Reading returns credit to the writer, which can then send the rest and close; that close ends
  // ReadAll.
  EXPECT_EQ(ReadAll(*in).size(), 1024u * 1024);
  writer.join();
}

TEST_F(HostPairTest, AReaderThatKeepsUpGrowsItsWindow) {
  auto s = a->NewStream(ctx, b->ID(), kProto);
  std::atomic<size_t> sent{0};
  std::thread writer([&] {
    std::string chunk(64 * 1024, 'w');
    try {
      // The test reads a little over 3 MiB at most and the window ends at 4 MiB, so the writer
      // cannot finish and is sure to be blocked when `sent` is measured.
      for (int i = 0; i < 256; ++i) {  // 16 MiB, far more than is read
        s->Write(Bytes(chunk));
        sent += chunk.size();
      }
    } catch (const core::Error&) {
      // The reset at the end.
    }
  });
  auto in = inbox->Take();
  ASSERT_TRUE(in);
  // Read eagerly, so the reader keeps waiting for data, then stop.
  std::vector<std::byte> buf(1 << 20);
  size_t got = 0;
  while (got < 3u * 1024 * 1024) got += in->Read(buf);
  size_t last = 0;
  // Stops once two samples 100 ms apart agree, meaning the writer is blocked, or after about 5 s.
  for (int i = 0; i < 50 && sent.load() != last; ++i) {
    last = sent.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // What was written but not read, which is the window now granted. A chunk still blocked halfway
  // is not in `sent`, so the true figure can be up to 64 KiB higher.
  size_t ahead = sent.load() - got;
  EXPECT_GT(ahead, size_t(kStreamWindow)) << "the window should have grown";
  EXPECT_LE(ahead, size_t(kMaxStreamWindow));
  // Wakes the blocked Write with an error; without it join() would wait forever.
  s->Reset();
  writer.join();
}

TEST_F(HostPairTest, AtMost64StreamsPerConnection) {
  std::vector<std::shared_ptr<Stream>> open;
  for (int i = 0; i < 64; ++i) open.push_back(a->NewStream(ctx, b->ID(), kProto));
  auto [short_ctx, cancel] = core::WithTimeout(ctx, core::kMillisecond * 200);
  // The 65th open waits for a free place instead of failing at once, so the deadline is what ends
  // it.
  EXPECT_EQ(ErrorText([&, &short_ctx = short_ctx] { a->NewStream(short_ctx, b->ID(), kProto); }), "context deadline exceeded");
  cancel();
  // A reset frees its place at once.
  open[0]->Reset();
  EXPECT_NO_THROW(open[0] = a->NewStream(ctx, b->ID(), kProto));
  // A closed one once the other end has closed too.
  open[1]->Close();
  auto [short2, cancel2] = core::WithTimeout(ctx, core::kMillisecond * 200);
  // A half-closed stream still holds its place, so this open has to time out as well.
  EXPECT_EQ(ErrorText([&, &short2 = short2] { a->NewStream(short2, b->ID(), kProto); }), "context deadline exceeded");
  cancel2();
  // 64 streams from the first loop and the one that replaced open[0]. The inbox order doesn't tell
  // which belongs to open[1], so all are closed; only open[1] is then closed on both ends, and its
  // place serves the last open.
  for (int i = 0; i < 65; ++i) {
    auto in = inbox->Take();
    ASSERT_TRUE(in);
    in->Close();
  }
  EXPECT_NO_THROW(a->NewStream(ctx, b->ID(), kProto));
}

TEST_F(HostPairTest, ResetAndCloseGiveTheirTexts) {

  auto s = a->NewStream(ctx, b->ID(), "/t/x");
  auto in = inbox->Take();
  ASSERT_TRUE(in);
  in->Reset();
  char buf[16];
  // No polling needed: Read blocks until the reset arrives.
  EXPECT_EQ(ErrorText([&] { s->Read(std::as_writable_bytes(std::span(buf))); }), "stream reset");
  EXPECT_TRUE(Eventually([&] { return ErrorText([&] { s->Write(Bytes("x")); }) == "stream reset"; }));

  // What the peer wrote before its reset is read first.
  auto s4 = a->NewStream(ctx, b->ID(), "/t/x");
  auto in4 = inbox->Take();
  ASSERT_TRUE(in4);
  in4->Write(Bytes("busy"));
  in4->Reset();
  // Writes succeed until the reset reaches this end. Waiting for the first failure proves that the
  // reset is already known when the next Read still returns the four bytes.
  ASSERT_TRUE(Eventually([&] { return ErrorText([&] { s4->Write(Bytes("x")); }) == "stream reset"; }));
  EXPECT_EQ(s4->Read(std::as_writable_bytes(std::span(buf))), 4u);
  EXPECT_EQ(std::string_view(buf, 4), "busy");
  EXPECT_EQ(ErrorText([&] { s4->Read(std::as_writable_bytes(std::span(buf))); }), "stream reset");
  // Our own reset drops what was not read.
  auto s5 = a->NewStream(ctx, b->ID(), "/t/x");
  auto in5 = inbox->Take();
  ASSERT_TRUE(in5);
  in5->Write(Bytes("late"));
  in5->Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it arrive
  s5->Reset();
  // Unlike a reset by the peer, a local one discards "late" even though it had arrived and its
  // sender had closed properly.
  EXPECT_EQ(ErrorText([&] { s5->Read(std::as_writable_bytes(std::span(buf))); }), "stream reset");

  // Half-close: the closing end's bytes arrive before its end, the other
  // end may still answer, and the answer is dropped without a reset.
  auto s2 = a->NewStream(ctx, b->ID(), "/t/x");
  auto in2 = inbox->Take();
  ASSERT_TRUE(in2);
  in2->Write(Bytes("pong"));
  in2->Close();
  EXPECT_EQ(ErrorText([&] { in2->Write(Bytes("more")); }), "stream closed");
  // Close gives up the reading side too, so Read reports the local close and not the end of the
  // stream.
  EXPECT_EQ(ErrorText([&] { in2->Read(std::as_writable_bytes(std::span(buf))); }), "stream closed");
  EXPECT_EQ(ReadAll(*s2), "pong");
  EXPECT_NO_THROW(s2->Write(Bytes("ok")));
  EXPECT_NO_THROW(s2->Close());

  // Closing the peer's connections resets the streams on both ends.
  auto s3 = a->NewStream(ctx, b->ID(), "/t/x");
  auto in3 = inbox->Take();
  ASSERT_TRUE(in3);
  b->ClosePeer(a->ID());
  EXPECT_EQ(ErrorText([&] { in3->Read(std::as_writable_bytes(std::span(buf))); }), "stream reset");
  // This end learns of it from the lost connection; the blocking Read waits for that.
  EXPECT_EQ(ErrorText([&] { s3->Read(std::as_writable_bytes(std::span(buf))); }), "stream reset");
  EXPECT_FALSE(b->IsConnected(a->ID()));
}

TEST(HostTest, PeerStoreLearnsAddressesAndLatency) {
  Options quick;
  // With the default of 15 s, no ping would be answered within the 5 s that Eventually waits.
  quick.KeepAlive = core::kMillisecond * 50;
  auto a = Loopback(quick), b = Loopback(quick);
  core::Context ctx;
  a->Connect(ctx, b->ID(), b->Addrs());
  EXPECT_EQ(a->Peers(), std::vector<PeerID>{b->ID()});
  // `b` did not dial `a`, so it can know this address only from the identify message, which may
  // arrive after Connect has returned.
  ASSERT_TRUE(Eventually([&] { return b->PeerAddrs(a->ID()) == a->Addrs(); })) << "b learns a's listen address";
  EXPECT_TRUE(Eventually([&] { return a->LatencyEWMA(b->ID()) > core::Duration(); }));
  EXPECT_TRUE(Eventually([&] { return b->ConnectedPeers() == std::vector<PeerID>{a->ID()}; }));
  a->Close();
  EXPECT_TRUE(Eventually([&] { return !b->IsConnected(a->ID()); }));
  EXPECT_EQ(b->Peers(), std::vector<PeerID>{a->ID()}) << "the peer store keeps a closed peer";
  EXPECT_EQ(ErrorText([&] { a->NewStream(ctx, b->ID(), "/x"); }), "host closed");
}

TEST(HostTest, ConnectionManagerTrimsAboveHighWater) {
  Options o;
  o.LowWater = 1;
  o.HighWater = 2;
  // Without a grace period even connections made a moment ago may be closed; the default of 90 s
  // would protect all three.
  o.Grace = core::Duration();
  auto hub = Loopback(o);
  std::vector<std::shared_ptr<Host>> others;
  core::Context ctx;
  for (int i = 0; i < 3; ++i) {
    others.push_back(Loopback());
    others.back()->Connect(ctx, hub->ID(), hub->Addrs());
  }
  // The third connection exceeds HighWater 2, so the oldest are closed until LowWater 1 remains.
  EXPECT_TRUE(Eventually([&] { return hub->ConnectedPeers().size() == 1; }));
}

TEST(HostTest, SimultaneousDialsStillCarryStreams) {
  auto a = Loopback(), b = Loopback();
  auto ia = std::make_shared<Inbox>(), ib = std::make_shared<Inbox>();
  a->SetStreamHandler("/t/x", ia->Handler());
  b->SetStreamHandler("/t/x", ib->Handler());
  core::Context ctx;
  // Both sides dial at about the same time, which can leave two connections between them, of which
  // one is preferred and the other drains.
  std::thread t([&] { b->Connect(ctx, a->ID(), a->Addrs()); });
  a->Connect(ctx, b->ID(), b->Addrs());
  t.join();
  // The two sleeps add up to 3 s, longer than the 2 s of kDrainIdle, so streams are opened both
  // early on and after a spare connection has had time to go idle.
  for (int round = 0; round < 2; ++round) {
    auto s = a->NewStream(ctx, b->ID(), "/t/x");
    s->Write(Bytes("hi"));
    s->Close();
    auto in = ib->Take();
    ASSERT_TRUE(in);
    EXPECT_EQ(ReadAll(*in), "hi");
    in->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the close of a duplicate
  }
  // Each stream was delivered once, and none turned up at `a`, which only opened streams.
  EXPECT_EQ(ib->Waiting(), 0u);
  EXPECT_EQ(ia->Waiting(), 0u);
}

// A peer that speaks the frames by hand, for what our own host never
// sends. Used from one thread at a time.
struct RawPeer {
  // Needs a host with a listener, since it dials the first address. TCP connects on the lowest
  // layer before the TLS handshake runs over it; both calls block and throw on failure.
  explicit RawPeer(const Host& h) {
    auto addr = Multiaddr::Parse(h.Addrs().at(0));
    ssl.lowest_layer().connect(tcp::endpoint(asio::ip::make_address(addr.IP), addr.Port));
    ssl.handshake(asio::ssl::stream_base::client);
  }
  void Send(FrameType type, uint32_t stream, std::string_view payload = {}) {
    std::vector<std::byte> out;
    AppendFrame(out, type, stream, payload);
    asio::write(ssl, asio::buffer(out));
  }
  struct Frame {
    FrameHeader h;
    std::string payload;
  };
  // The next frame; nothing once the host has hung up.
  std::optional<Frame> Next() {
    std::array<std::byte, kHeaderSize> head;
    boost::system::error_code ec;
    // Reads exactly one header, then as many bytes as its Length says, so the stream stays aligned
    // on frame borders. An error in either read counts as a hang-up.
    asio::read(ssl, asio::buffer(head), ec);
    if (ec) return std::nullopt;
    Frame f{ParseHeader(head), {}};
    f.payload.resize(f.h.Length);
    asio::read(ssl, asio::buffer(f.payload), ec);
    if (ec) return std::nullopt;
    return f;
  }

  // Members are built in this order: the TLS context needs the identity, and the socket needs both
  // `io` and `tls`. Reordering them would use members before they exist.
  std::unique_ptr<Identity> id = NewIdentity();
  asio::io_context io;
  asio::ssl::context tls{NewTLSContext(*id)};
  asio::ssl::stream<tcp::socket> ssl{io, tls};
};

TEST(HostTest, ListenerResetsA65thStreamOfThePeer) {
  auto b = Loopback();
  auto inbox = std::make_shared<Inbox>();
  // The inbox keeps every accepted stream alive. If a handler dropped its stream, that would reset
  // it and free a place, and the 65th would no longer be one too many.
  b->SetStreamHandler("/t/x", inbox->Handler());
  RawPeer raw(*b);
  // Ids are the odd numbers 1, 3, 5 and so on; i = 64 gives 129, the one over the limit.
  for (uint32_t i = 0; i < 65; ++i) raw.Send(FrameType::kSyn, 1 + 2 * i, "/t/x");
  std::map<uint32_t, FrameType> answer;
  std::string reason;
  while (answer.size() < 65) {
    auto f = raw.Next();
    ASSERT_TRUE(f) << "the host hung up after " << answer.size() << " answers";
    // Other frames of the host, such as identify and pings, come in between and are skipped.
    if (f->h.Type == FrameType::kAck || f->h.Type == FrameType::kRst) answer[f->h.Stream] = f->h.Type;
    if (f->h.Type == FrameType::kRst) reason = f->payload;
  }
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(answer[1 + 2 * i], FrameType::kAck) << i;
  EXPECT_EQ(answer[129], FrameType::kRst);
  EXPECT_EQ(reason, std::string("\x02", 1)) << "too many streams";
  EXPECT_TRUE(b->IsConnected(raw.id->ID)) << "a refused stream leaves the connection up";
  // Once one ends, the next stream is taken again.
  raw.Send(FrameType::kRst, 1);
  // Frames are sent in order on one connection, so the reset of stream 1 goes ahead of this
  // request. The new id continues above 129, the highest used so far.
  raw.Send(FrameType::kSyn, 131, "/t/x");
  for (;;) {
    auto f = raw.Next();
    ASSERT_TRUE(f);
    if (f->h.Stream != 131) continue;
    EXPECT_EQ(f->h.Type, FrameType::kAck);
    break;
  }
}

TEST(HostTest, SilenceClosesTheConnection) {
  Options o;
  o.KeepAlive = core::kMillisecond * 100;
  o.KeepAliveTimeout = core::kMillisecond * 400;
  auto b = Loopback(o);
  RawPeer raw(*b);
  std::atomic<bool> answer{true};
  std::atomic<bool> hung_up{false};
  std::atomic<int> pings{0};
  std::thread reader([&] {
    while (auto f = raw.Next()) {
      if (f->h.Type != FrameType::kPing) continue;
      ++pings;
      // The pong returns the ping's payload. The reader thread does both the reading and the
      // sending, as a RawPeer serves one thread at a time; the test thread only flips `answer`.
      if (answer) raw.Send(FrameType::kPong, 0, f->payload);
    }
    hung_up = true;
  });
  // Pongs are traffic: well past the limit the connection stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(hung_up.load());
  EXPECT_TRUE(b->IsConnected(raw.id->ID));
  // About 12 pings fit into 1200 ms; asking for 5 leaves room for a slow machine.
  EXPECT_GE(pings.load(), 5);
  // Silence: closed after the limit.
  answer = false;
  EXPECT_TRUE(Eventually([&] { return hung_up.load(); }));
  EXPECT_FALSE(b->IsConnected(raw.id->ID));
  reader.join();
}

TEST(HostTest, CreditBeyondTheLargestWindowEndsTheConnection) {
  auto b = Loopback();
  auto inbox = std::make_shared<Inbox>();
  b->SetStreamHandler("/t/x", inbox->Handler());
  RawPeer raw(*b);
  raw.Send(FrameType::kSyn, 1, "/t/x");
  auto in = inbox->Take();
  ASSERT_TRUE(in);
  // The host's credit on the stream starts at kStreamWindow.
  auto grant = [](uint32_t v) {
    // Four bytes, highest first: a grant of 1 is 00 00 00 01.
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // 4 MiB less 256 KiB is 3932160, which raises the host's credit to exactly the maximum. The next
  // grant of a single byte then goes over it.
  raw.Send(FrameType::kWindow, 1, grant(kMaxStreamWindow - kStreamWindow));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(b->IsConnected(raw.id->ID)) << "up to the largest window is fine";
  raw.Send(FrameType::kWindow, 1, grant(1));
  EXPECT_TRUE(Eventually([&] { return !b->IsConnected(raw.id->ID); }));
  char c;
  EXPECT_EQ(ErrorText([&] { in->Read(std::as_writable_bytes(std::span(&c, 1))); }), "stream reset");
}

TEST(HostTest, ClientsWithoutOurChannelAreRefused) {
  auto b = Loopback();
  auto inbox = std::make_shared<Inbox>();
  b->SetStreamHandler("/t/x", inbox->Handler());
  auto addr = Multiaddr::Parse(b->Addrs().at(0));
  asio::io_context io;
  tcp::endpoint ep(asio::ip::make_address(addr.IP), addr.Port);

  // Plain TCP: garbage instead of a TLS hello.
  tcp::socket plain(io);
  plain.connect(ep);
  static constexpr char kGarbage[] = "\x01\x00\x00\x00\x01\x00\x00\x00\x07/t/x\r\n\r\n";
  // The text contains zero bytes, so its length comes from sizeof, less the terminating zero.
  asio::write(plain, asio::buffer(kGarbage, sizeof kGarbage - 1));
  char c;
  boost::system::error_code ec;
  asio::read(plain, asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec) << "the host must hang up";

  // TLS 1.3 with the right ALPN but no client certificate.
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // ALPN lists each name behind a length byte: 0x0e is 14, the length of the name, which makes 15
  // bytes in all.
  SSL_CTX_set_alpn_protos(tls.native_handle(), reinterpret_cast<const unsigned char*>("\x0evestoria-p2p/1"), 15);
  asio::ssl::stream<tcp::socket> client(io, tls);
  client.lowest_layer().connect(ep);
  client.handshake(asio::ssl::stream_base::client, ec);
  // In TLS 1.3 the client can finish its handshake before the server has checked for a
  // certificate, so the refusal may show only at the first read.
  if (!ec) asio::read(client, asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec) << "the host must refuse a client without a certificate";
  EXPECT_TRUE(b->ConnectedPeers().empty());
}

}  // namespace
}  // namespace p2p::host
