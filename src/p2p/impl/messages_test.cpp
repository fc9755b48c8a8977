/*
 * Pins the byte layout of peer messages and the errors a reader gives for malformed ones. The
 * tests encode a message into memory, compare the bytes or read them back, and check how much
 * input is left. A message is one tag byte, equal to the variant index, followed by its fields,
 * with integers as eight little-endian bytes.
 */
#include "p2p/impl/messages.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "p2p/p2p.h"
#include "testing/error_of_test.h"

namespace p2p::impl::messages_test {
namespace {

std::vector<std::byte> Encode(const Message& m) {
  core::io::BufferWriter sink;
  core::io::BufferedWriter w(&sink);
  Write(w, m);
  // No Flush is called here, so Write itself has to leave the whole message in the sink.
  return sink.Take();
}

std::vector<std::byte> Bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int c : v) out.push_back(std::byte(c));
  return out;
}

std::string ErrorOf(const std::function<void()>& fn) { return testing_support::ErrorOf(fn, ""); }

Hash32 SomeHash() {
  Hash32 h;
  // Gives 1, 8, 15 and so on, so a lost or repeated byte changes the hash.
  for (size_t i = 0; i < h.size(); i++) h[i] = std::byte(i * 7 + 1);
  return h;
}

std::vector<Message> AllKinds() {
  return {KeyList{5, 0},
          Key{true},
          Nonce{std::vector<std::byte>(32, std::byte{0xab})},
          Signature{{}, {0x01, 0xff}},
          ShardStateReq{SomeHash()},
          ShardStateResp{3, 1234},
          TransferReq{SomeHash()},
          TransferResp{int64_t(1) << 40},
          BroadcastShard{SomeHash(), 77},
          Ok{},
          Ping{},
          Pong{99},
          BuildStateReq{42},
          BuildStateResp{2},
          BuildTransReq{43},
          BuildTransResp{0}};
}

TEST(Messages, RoundTripEveryKindAndEveryTruncation) {
  for (const Message& m : AllKinds()) {
    std::vector<std::byte> wire = Encode(m);
    // The tag is the variant index, so reordering the alternatives of Message changes the wire
    // format.
    EXPECT_EQ(uint8_t(wire[0]), m.index());
    core::io::BytesReader r{std::vector<std::byte>(wire)};
    EXPECT_EQ(ReadAny(r), m) << Describe(m);
    EXPECT_EQ(r.Len(), 0);
    // A cut anywhere inside the message is the reader's end-of-stream error.
    for (size_t n = 0; n < wire.size(); n++) {
      core::io::BytesReader cut{std::vector<std::byte>(wire.begin(), wire.begin() + long(n))};
      try {
        ReadAny(cut);
        ADD_FAILURE() << "cut at " << n << " of " << Describe(m);
      } catch (const core::Error& e) {
        // A cut before the tag is a plain end of stream, since no message has begun; from one byte
        // on, it is an unexpected end.
        EXPECT_TRUE(core::Is(e, n == 0 ? core::ErrEOF() : core::ErrUnexpectedEOF())) << e.Message();
      }
    }
  }
}

TEST(Messages, ExactLayout) {
  EXPECT_EQ(Encode(KeyList{5, 0}), Bytes({0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Encode(Key{false}), Bytes({1, 0}));
  // Leading zero bytes are dropped: {0, 0, 0x12, 0x34} is written as length 2 and then 0x12, 0x34.
  // The empty first number is just a zero length.
  EXPECT_EQ(Encode(Signature{{}, {0, 0, 0x12, 0x34}}),
            Bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}));
  EXPECT_EQ(Encode(Pong{0x0102}), Bytes({11, 2, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Encode(Ok{}), Bytes({9}));
}

TEST(Messages, ReadEdgeCases) {
  struct Case {
    std::vector<std::byte> wire;
    std::string error;  // empty: reads
  };
  std::vector<std::byte> long_big = Bytes({3, 33, 0, 0, 0, 0, 0, 0, 0});
  // Lengths are read as unsigned: 1 in the lowest byte and 0x80 in the highest make 2^63 + 1,
  // which must be refused, not wrapped to a negative number.
  std::vector<std::byte> top_bit = Bytes({3, 1, 0, 0, 0, 0, 0, 0, 0x80});
  std::vector<std::byte> negative = Bytes({7, 1, 0, 0, 0, 0, 0, 0, 0x80});
  const Case cases[] = {
      {Bytes({16}), "unknown message type"},
      {Bytes({255, 1, 2}), "unknown message type"},
      {long_big, "big integer of 33 bytes is too long"},
      {top_bit, "big integer of 9223372036854775809 bytes is too long"},
      {negative, "negative value in message"},
      {Bytes({}), "EOF"},
  };
  for (const Case& c : cases) {
    core::io::BytesReader r{std::vector<std::byte>(c.wire)};
    EXPECT_EQ(ErrorOf([&] { ReadAny(r); }), c.error);
  }
  core::io::BytesReader unknown(Bytes({16, 9}));
  try {
    ReadAny(unknown);
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, p2p::ErrUnknownMSGType()));
  }
  EXPECT_EQ(unknown.Len(), 1);  // nothing read past the tag
  // A bool byte other than 0 or 1 still reads as true.
  core::io::BytesReader seven(Bytes({1, 7}));
  EXPECT_EQ(ReadAny(seven), Message(Key{true}));
  core::io::BytesReader zero_r(Bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(ReadAny(zero_r), Message(Signature{{}, {5}}));
}

TEST(Messages, ShortNonceWritesNothing) {
  core::io::BufferWriter sink;
  core::io::BufferedWriter w(&sink);
  EXPECT_EQ(ErrorOf([&] { Write(w, Nonce{std::vector<std::byte>(31)}); }), "nonce is incorrect length");
  // Pushes out whatever the writer buffered, so a tag written before the length check would show
  // up in the sink.
  w.Flush();
  EXPECT_EQ(sink.Size(), 0u);
}

TEST(Messages, ReadOk) {
  core::io::BytesReader ok(Bytes({9, 10}));
  ReadOk(ok);
  // The refused message is consumed too, which is why nothing is left afterwards.
  EXPECT_EQ(ErrorOf([&] { ReadOk(ok); }), "not ok");  // a Ping
  EXPECT_EQ(ok.Len(), 0);
}

}  // namespace
}  // namespace p2p::impl::messages_test
