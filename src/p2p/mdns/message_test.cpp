/*
 * Tests the mDNS codec from both ends: messages go through Encode and back through Parse, and
 * packets written by hand reach forms Encode does not produce, such as compressed names. Most
 * failure cases change one place in a packet and compare the exact error text, which pins down the
 * check that refused it. Offsets count from the packet's first byte, so the first question, after
 * the 12-byte header, is at 12.
 */
#include "p2p/mdns/message.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace p2p::mdns {
namespace {

std::vector<std::byte> B(std::initializer_list<int> bytes) {
  std::vector<std::byte> out;
  for (int b : bytes) out.push_back(std::byte(b));
  return out;
}

// Gives the error's message, or "parsed" when nothing was thrown, so a packet accepted by mistake
// shows up as a readable mismatch in EXPECT_EQ.
std::string ParseError(const std::vector<std::byte>& p) {
  try {
    Parse(p);
  } catch (const core::Error& e) {
    return e.Message();
  }
  return "parsed";
}

Message Sample() {
  Message m;
  m.Flags = kFlagResponse;
  m.Questions.push_back({"_vestoria._tcp.local.", kPTR, kClassIN | kUnicastResponse});
  Record ptr{.Name = "_vestoria._tcp.local.", .Type = kPTR, .TTL = 4500, .Target = "QmX._vestoria._tcp.local."};
  Record srv{.Name = "QmX._vestoria._tcp.local.", .Type = kSRV, .Class = kClassIN | kCacheFlush, .TTL = 120,
             .Target = "QmX.local.", .Port = 3987};
  Record txt{.Name = "QmX._vestoria._tcp.local.", .Type = kTXT, .TTL = 4500, .Text = {"version=0.1.0", ""}};
  // The length is given because the address holds zero bytes: from the literal alone the string
  // would end after its first byte.
  Record a{.Name = "QmX.local.", .Type = kA, .TTL = 120, .Data = std::string("\x0a\x00\x00\x07", 4)};
  Record nsec{.Name = "QmX.local.", .Type = kNSEC, .TTL = 120, .Data = "opaque"};
  m.Answers = {ptr, srv};
  m.Authorities = {nsec};
  m.Additionals = {txt, a};
  return m;
}

TEST(MessageTest, RoundTripsEveryField) {
  Message m = Sample();
  Message got = Parse(Encode(m));
  EXPECT_EQ(got.Flags, m.Flags);
  ASSERT_EQ(got.Questions.size(), 1u);
  EXPECT_EQ(got.Questions[0].Name, "_vestoria._tcp.local.");
  EXPECT_EQ(got.Questions[0].Class, kClassIN | kUnicastResponse);
  ASSERT_EQ(got.Answers.size(), 2u);
  EXPECT_EQ(got.Answers[0].Target, "QmX._vestoria._tcp.local.");
  EXPECT_EQ(got.Answers[1].Port, 3987);
  EXPECT_EQ(got.Answers[1].Target, "QmX.local.");
  EXPECT_EQ(got.Answers[1].Class, kClassIN | kCacheFlush);
  EXPECT_EQ(got.Authorities.at(0).Data, "opaque");
  EXPECT_EQ(got.Additionals.at(0).Text, (std::vector<std::string>{"version=0.1.0", ""}));
  EXPECT_EQ(got.Additionals.at(1).Data, std::string("\x0a\x00\x00\x07", 4));
  EXPECT_EQ(got.Additionals.at(1).TTL, 120u);
}

TEST(MessageTest, EveryTruncationFails) {
  auto packet = Encode(Sample());
  // Tries each proper prefix, from the empty packet to one byte short. The header's counts still
  // promise all the records, so a cut between two records must fail too.
  for (size_t n = 0; n < packet.size(); ++n) {
    std::vector<std::byte> cut(packet.begin(), packet.begin() + ptrdiff_t(n));
    EXPECT_THROW(Parse(cut), core::Error) << n;
  }
}

TEST(MessageTest, CompressedNamesFollowBackwardPointersOnly) {
  // One question "a.local." and one PTR answer whose name points at it and
  // whose target is "b" + pointer to "local." inside the question.
  auto ok = B({0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0,
               1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1,   // question at 12
               0xc0, 12, 0, 12, 0, 1, 0, 0, 0, 10, 0, 4,             // answer name -> 12
               1, 'b', 0xc0, 14});                                   // target "b" + -> "local."
  Message m = Parse(ok);
  EXPECT_EQ(m.Answers.at(0).Name, "a.local.");
  EXPECT_EQ(m.Answers.at(0).Target, "b.local.");

  auto forward = ok;
  // Byte 26 is the low half of the pointer at 25. Offset 40 is still inside the 41-byte packet, so
  // it is the direction that is refused, not the range.
  forward[26] = std::byte(40);  // the answer's name points ahead
  EXPECT_EQ(ParseError(forward), "mdns: name pointer at offset 25 does not point backwards");
  auto self = ok;
  self[26] = std::byte(25);  // points at itself: a loop
  EXPECT_EQ(ParseError(self), "mdns: name pointer at offset 25 does not point backwards");
  auto reserved = ok;
  // 0x41 has the top bits 01, which mark neither a plain length (00) nor a pointer (11).
  reserved[12] = std::byte(0x41);
  EXPECT_EQ(ParseError(reserved), "mdns: reserved label kind at offset 12");
}

TEST(MessageTest, NamesAndCountsAreBounded) {
  // Exactly 255 bytes of name on the wire: labels of 50, 50, 50, 50 and 49
  // with their lengths, and the root.
  std::vector<std::byte> p = B({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  for (int n : {50, 50, 50, 50, 49}) {
    p.push_back(std::byte(n));
    p.insert(p.end(), size_t(n), std::byte('x'));
  }
  p.push_back(std::byte(0));
  p.insert(p.end(), {std::byte(0), std::byte(1), std::byte(0), std::byte(1)});
  // 249 letters and a dot after each of the five labels: 254 characters for 255 wire bytes.
  EXPECT_EQ(Parse(p).Questions.at(0).Name.size(), 254u);
  // Brings the name to 259 wire bytes while each label stays under 63, so only the total can be
  // refused.
  p.insert(p.begin() + 12, {std::byte(3), std::byte('y'), std::byte('y'), std::byte('y')});
  EXPECT_EQ(ParseError(p), "mdns: name longer than 255 bytes");

  // Claims 65535 questions, while the 5 bytes after the header hold just one of the smallest kind:
  // root name, type and class.
  auto counts = B({0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1});
  EXPECT_EQ(ParseError(counts), "mdns: counts do not fit the packet");

  Message long_label;
  long_label.Questions.push_back({std::string(64, 'z') + ".local.", kPTR, kClassIN});
  EXPECT_THROW(Encode(long_label), core::Error);
}

TEST(MessageTest, RdataMustMatchItsType) {
  Message m;
  m.Answers.push_back(Record{.Name = "h.local.", .Type = kA, .TTL = 1, .Data = "abc"});
  EXPECT_EQ(ParseError(Encode(m)), "mdns: address record of 3 bytes");
  Message t;
  t.Answers.push_back(Record{.Name = "h.local.", .Type = kTXT, .TTL = 1, .Text = {"abc"}});
  auto p = Encode(t);
  // The rdata is the last four bytes, a length of 3 and "abc". The record's own length stays 4, so
  // a string of 9 cannot fit.
  p[p.size() - 4] = std::byte(9);  // string length past the record
  EXPECT_EQ(ParseError(p), "mdns: txt string runs past its record");
}

TEST(MessageTest, NamesCompareWithoutCaseOrTrailingDot) {
  EXPECT_TRUE(SameName("_Vestoria._TCP.local.", "_vestoria._tcp.local"));
  EXPECT_FALSE(SameName("a.local.", "b.local."));
}

}  // namespace
}  // namespace p2p::mdns
