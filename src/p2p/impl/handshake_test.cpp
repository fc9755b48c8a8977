/*
 * Runs real handshakes between two threads joined by in-memory pipes and checks the error texts
 * and the peer stores afterwards. A Side holds one node's id, keys, store and last error; RunEnd
 * drives one end of the stream with either a real side or a scripted fake one. The threads write
 * into objects owned by the test, so they must be joined before the results are read or the ends
 * destroyed.
 */
#include "p2p/impl/handshake.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/error.h"
#include "core/io/pipe.h"
#include "p2p/p2p.h"

namespace p2p::impl::handshake_test {
namespace {

// One end of an in-memory stream pair.
struct End final : core::io::ReadWriter {
  End(core::io::PipeReader r, core::io::PipeWriter w) : in(std::move(r)), out(std::move(w)) {}
  size_t Read(core::io::ByteSpan buf) override { return in.Read(buf); }
  void Write(core::io::ConstByteSpan data) override { out.Write(data); }
  // Closes both directions, so a peer waiting on this end is woken instead of blocking for good.
  void Shut() {
    in.Close();
    out.Close();
  }
  core::io::PipeReader in;
  core::io::PipeWriter out;
};

// The pipes are crossed: the first end reads pipe 1 and writes pipe 2, the second reads pipe 2 and
// writes pipe 1.
std::pair<std::unique_ptr<End>, std::unique_ptr<End>> StreamPair() {
  auto [r1, w1] = core::io::Pipe();
  auto [r2, w2] = core::io::Pipe();
  return {std::make_unique<End>(std::move(r1), std::move(w2)), std::make_unique<End>(std::move(r2), std::move(w1))};
}

// The digit repeated 64 times makes a 32-byte scalar, so '1' gives 0x11...11. Digits 1 to 9 all
// stay within the P-256 range, and different digits make different keys.
vestapi::ECDSAKey K(int64_t id, char digit) { return vestapi::ECDSAKey{id, 1, std::string(64, digit), {}}; }

struct Side {
  Side(std::string i, std::vector<vestapi::ECDSAKey> k) : id(std::move(i)), keys(std::move(k)) {}
  std::string id;
  std::vector<vestapi::ECDSAKey> keys;
  std::shared_ptr<peerstates::Store> store = peerstates::Store::New(core::Background());
  std::string error;  // of the last exchange; empty on success
};

using Exchange = std::function<void(bufpool::ReadWriter&, const ChannelEnds&)>;

// Runs `fn` on `end` in a thread; a failure shuts the end, as a reset would.
std::jthread RunEnd(End& end, ChannelEnds ends, Exchange fn, std::string& error) {
  // `ends` and `fn` are copied into the thread, while `end` and `error` are references that must
  // outlive it.
  return std::jthread([&end, ends, fn, &error] {
    auto rw = bufpool::GetReadWriter(end);
    try {
      fn(*rw, ends);
    } catch (const core::Error& e) {
      // Only a failure assigns the text, so a Side used for a second exchange keeps its earlier
      // error if that one succeeds.
      error = e.Message();
    }
    // Runs after success as well as failure; without it the other side could wait forever for a
    // message that never comes.
    end.Shut();
  });
}

Exchange Initiator(Side& s) {
  return [&s](bufpool::ReadWriter& rw, const ChannelEnds& e) { InitiateHandshake(rw, e, s.keys, *s.store); };
}
Exchange Answerer(Side& s) {
  return [&s](bufpool::ReadWriter& rw, const ChannelEnds& e) { AnswerHandshake(rw, e, s.keys, *s.store); };
}

const std::vector<std::byte> kExporter(32, std::byte{0x5a});

void Handshake(Side& a, Side& b) {
  // Declared before the threads and so destroyed after them: the jthreads join on leaving the
  // function, and both results are settled when it returns.
  auto [ea, eb] = StreamPair();
  auto ta = RunEnd(*ea, {a.id, b.id, kExporter}, Initiator(a), a.error);
  auto tb = RunEnd(*eb, {b.id, a.id, kExporter}, Answerer(b), b.error);
}

TEST(Handshake, KeyChoices) {
  struct Case {
    std::vector<vestapi::ECDSAKey> a, b;
    bool ok;
    std::string b_error;  // the initiator just sees the stream end
  };
  // In the third case the offer is ids 1 and 0, so B skips its key 9 and takes key 1. In the last
  // one the id matches but "zz" is no scalar, which gives the same error as no match at all.
  const Case cases[] = {
      {{K(1, '1')}, {K(1, '1')}, true, ""},
      {{K(1, '1'), K(2, '2')}, {K(2, '2')}, true, ""},      // B holds only A's second key
      {{K(1, '1')}, {K(9, '9'), K(1, '1')}, true, ""},      // B walks its own list
      {{K(1, '1')}, {K(2, '2')}, false, "cannot select shared key"},
      {{K(1, '1')}, {}, false, "no keys"},
      {{K(1, '1')}, {vestapi::ECDSAKey{1, 1, "zz", {}}}, false, "cannot select shared key"},
  };
  for (const Case& c : cases) {
    Side a{"A", c.a}, b{"B", c.b};
    Handshake(a, b);
    EXPECT_EQ(a.error.empty(), c.ok) << a.error;
    EXPECT_EQ(b.error, c.b_error);
    EXPECT_EQ(a.store->IsAuthed("B"), c.ok);
    EXPECT_EQ(b.store->IsAuthed("A"), c.ok);
  }
}

// Keys are agreed by id alone, so both sides settle on id 1 and only the signature shows the
// difference: B signs with 0x33...33 and A verifies with 0x11...11. A throws before its Ok, so B
// never gets as far as checking A.
TEST(Handshake, OtherScalarUnderTheSameIdIsBlacklisted) {
  Side a{"A", {K(1, '1')}}, b{"B", {K(1, '3')}};
  Handshake(a, b);
  EXPECT_EQ(a.error, "peer blacklisted");
  EXPECT_TRUE(a.store->IsBlacklisted("B"));
  EXPECT_FALSE(b.store->IsAuthed("A"));
  // And the other way round, B initiating.
  Handshake(b, a);
  EXPECT_EQ(b.error, "peer blacklisted");
  EXPECT_TRUE(b.store->IsBlacklisted("A"));
}

TEST(Handshake, SignatureIsBoundToTheChannel) {
  // Same key, but the two ends derived different exporters: not one channel.
  Side a{"A", {K(1, '1')}}, b{"B", {K(1, '1')}};
  auto [ea, eb] = StreamPair();
  {
    auto ta = RunEnd(*ea, {"A", "B", kExporter}, Initiator(a), a.error);
    // B hashes 32 zero bytes where A hashes 32 bytes of 0x5a, so B's signature does not verify at
    // A although the key and ids agree.
    auto tb = RunEnd(*eb, {"B", "A", std::vector<std::byte>(32)}, Answerer(b), b.error);
  }
  // The block above has joined both threads, so the error and the stores can be read.
  EXPECT_EQ(a.error, "peer blacklisted");
  EXPECT_FALSE(b.store->IsAuthed("A"));
}

// A keyless node M in the middle passes every byte between A (which it
// dialled as itself) and B (which it also dialled as itself).
TEST(Handshake, KeylessRelayFails) {
  // Both honest nodes hold the same key, so the key choice passes through M unchanged. B then
  // signs as B for M with exporter 2, while A expects M signing for A with exporter 1.
  Side a{"A", {K(1, '1')}}, b{"B", {K(1, '1')}};
  auto [ea, ma] = StreamPair();
  auto [mb, eb] = StreamPair();
  auto pump = [](End& from, End& to) {
    return std::jthread([&from, &to] {
      std::array<std::byte, 512> buf;
      try {
        while (size_t n = from.Read(buf)) to.Write(std::span(buf).first(n));
      } catch (const core::Error&) {
        // The pipe ends when either side closes.
      }
      // Closing both ends passes a shutdown on to the far side and to the other pump, so all four
      // threads can finish.
      to.Shut();
      from.Shut();
    });
  };
  {
    auto p1 = pump(*ma, *mb);
    auto p2 = pump(*mb, *ma);
    auto ta = RunEnd(*ea, {"A", "M", std::vector<std::byte>(32, std::byte{1})}, Initiator(a), a.error);
    auto tb = RunEnd(*eb, {"B", "M", std::vector<std::byte>(32, std::byte{2})}, Answerer(b), b.error);
  }
  // A blacklists M, the id its own channel proved, and not B, whose signature it received.
  EXPECT_EQ(a.error, "peer blacklisted");
  EXPECT_FALSE(a.store->IsAuthed("M"));
  EXPECT_FALSE(b.store->IsAuthed("M"));
}

TEST(Handshake, WrongMessages) {
  // The answering side's Key says "second" to a one-key initiator.
  {
    // The offer is ids 1 and 0, so a Key with First false points at a key that A never had.
    Side a{"A", {K(1, '1')}};
    auto [ea, eb] = StreamPair();
    std::string fake_error;
    auto ta = RunEnd(*ea, {"A", "B", kExporter}, Initiator(a), a.error);
    auto tb = RunEnd(
        *eb, {"B", "A", kExporter},
        [](bufpool::ReadWriter& rw, const ChannelEnds&) {
          ReadAny(rw);
          Write(rw.Writer(), Key{false});
          // Keeps the fake end open until A has given up and shut its side. The resulting error
          // goes to fake_error, which is not checked.
          ReadAny(rw);
        },
        fake_error);
    // a.error is written by the thread, so it may be read only after the join.
    ta.join();
    EXPECT_EQ(a.error, "cannot select key, not first and no second");
  }
  // A Ping instead of a Key.
  {
    Side a{"A", {K(1, '1')}};
    auto [ea, eb] = StreamPair();
    std::string fake_error;
    auto ta = RunEnd(*ea, {"A", "B", kExporter}, Initiator(a), a.error);
    auto tb = RunEnd(
        *eb, {"B", "A", kExporter},
        [](bufpool::ReadWriter& rw, const ChannelEnds&) {
          ReadAny(rw);
          Write(rw.Writer(), Ping{});
        },
        fake_error);
    ta.join();
    // Describe renders the fieldless Ping as "&{}", which ends the message.
    EXPECT_EQ(a.error, "cannot select key, wrong msg: &{}");
  }
  // The initiator's step 4 gets a Ping instead of the answerer's nonce.
  {
    Side a{"A", {K(1, '1')}};
    // The same scalar as A's key 1, so the fake answerer can give a good signature and get past
    // the first check.
    auto key = convKey(std::string(64, '1'));
    auto [ea, eb] = StreamPair();
    std::string fake_error;
    auto ta = RunEnd(*ea, {"A", "B", kExporter}, Initiator(a), a.error);
    auto tb = RunEnd(
        *eb, {"B", "A", kExporter},
        [&key](bufpool::ReadWriter& rw, const ChannelEnds& e) {
          ReadAny(rw);
          Write(rw.Writer(), Key{true});
          Message m = ReadAny(rw);
          // Self is "B" here, so the fake signs as B for A, just as SignNonce would.
          auto digest = HandshakeDigest(std::get<Nonce>(m).Bytes, e.Self, e.Peer, e.Exporter);
          Write(rw.Writer(), SignDigest(key, digest));
          ReadOk(rw);
          Write(rw.Writer(), Ping{});
          ReadAny(rw);
        },
        fake_error);
    ta.join();
    EXPECT_EQ(a.error, "unexpected message type");
    // B's signature was good, yet A stores nothing until the final Ok, which never came.
    EXPECT_FALSE(a.store->IsAuthed("B"));
  }
}

TEST(Handshake, ScalarRange) {
  // The cases are zero, the group order n, an odd number of digits, and an even number with
  // letters outside a to f. The exact match on the text also shows that the scalar is not quoted
  // in it.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(64, '0'), "invalid key scalar: out of range"},
      {"FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551", "invalid key scalar: out of range"},
      {"abc", "invalid key scalar: not hexadecimal"},
      {"secretzz", "invalid key scalar: not hexadecimal"},
  };
  for (const auto& [d, want] : cases) {
    try {
      convKey(d);
      ADD_FAILURE() << d;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.Message(), want);
    }
  }
  auto key = convKey("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550");  // n-1
  std::array<std::byte, 32> digest{};
  EXPECT_TRUE(VerifyDigest(key, digest, SignDigest(key, digest)));
  Signature bad = SignDigest(key, digest);
  // Flips the lowest bit of S, which changes the number by one. S is never empty here, as a
  // signature's s is not zero.
  bad.S.back() ^= 1;
  EXPECT_FALSE(VerifyDigest(key, digest, bad));
}

}  // namespace
}  // namespace p2p::impl::handshake_test
