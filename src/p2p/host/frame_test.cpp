/*
 * Tests header checks and the identify encoding without any network. The first test runs a table
 * of type, stream and length through Header and ParseHeader and compares either the fields or the
 * exact error text. The second encodes a list, decodes it, and then damages the bytes in ways that
 * must throw.
 */
#include "p2p/host/frame.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace p2p::host {
namespace {

// Writes an empty frame with AppendFrame, then overwrites its length field, so a header can claim
// a payload that is not there. The cast lets through numbers with no enumerator, such as 9.
std::vector<std::byte> Header(uint8_t type, uint32_t stream, uint32_t length) {
  std::vector<std::byte> out;
  AppendFrame(out, FrameType(type), stream, std::string(0, '\0'));
  out[5] = std::byte(length >> 24), out[6] = std::byte(length >> 16), out[7] = std::byte(length >> 8);
  out[8] = std::byte(length);
  return out;
}

TEST(FrameTest, HeadersAreCheckedAgainstTheirType) {
  struct Case {
    uint8_t type;
    uint32_t stream, length;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {0, 1, 16384, nullptr},
      {0, 1, 16385, "p2p frame: type 0 with 16385 bytes (at most 16384)"},
      {0, 0, 1, "p2p frame: type 0 on stream 0"},
      {1, 3, 512, nullptr},
      {1, 3, 513, "p2p frame: type 1 with 513 bytes (at most 512)"},
      {2, 3, 1, "p2p frame: type 2 with 1 bytes (at most 0)"},
      {4, 3, 1, nullptr},
      {5, 3, 3, "p2p frame: window update without its count"},
      {6, 0, 8, nullptr},
      {6, 1, 8, "p2p frame: type 6 on stream 1"},
      {8, 0, 16384, nullptr},
      {9, 1, 0, "p2p frame: unknown type 9"},
  };
  for (const auto& c : cases) {
    auto h = Header(c.type, c.stream, c.length);
    if (c.error == nullptr) {
      FrameHeader got = ParseHeader(h);
      EXPECT_EQ(uint8_t(got.Type), c.type);
      EXPECT_EQ(got.Stream, c.stream);
      EXPECT_EQ(got.Length, c.length);
    } else {
      try {
        ParseHeader(h);
        // Reached only when ParseHeader did not throw, which would otherwise pass unnoticed.
        ADD_FAILURE() << "accepted " << c.error;
      } catch (const core::Error& e) {
        EXPECT_EQ(e.Message(), c.error);
      }
    }
  }
}

TEST(FrameTest, IdentifyRoundTripsAndRefusesEveryTruncation) {
  // The empty middle address checks that a zero length survives the round trip.
  std::vector<std::string> addrs = {"/ip4/10.0.0.7/tcp/3987", "", "/ip6/fe80::1/tcp/1"};
  std::string payload = EncodeIdentify(addrs);
  auto bytes = std::as_bytes(std::span(payload.data(), payload.size()));
  EXPECT_EQ(DecodeIdentify(bytes), addrs);
  // The payload is 2 + 24 + 2 + 20 = 48 bytes, so lengths 0 to 47 are tried, including cuts inside
  // the count.
  for (size_t n = 0; n < payload.size(); ++n) {
    EXPECT_THROW(DecodeIdentify(bytes.first(n)), core::Error) << n;
  }
  std::string longer = payload + "x";
  EXPECT_THROW(DecodeIdentify(std::as_bytes(std::span(longer.data(), longer.size()))), core::Error);
  // A count that promises more than the payload holds.
  std::string lying = "\xff\xff";
  EXPECT_THROW(DecodeIdentify(std::as_bytes(std::span(lying.data(), lying.size()))), core::Error);
}

}  // namespace
}  // namespace p2p::host
