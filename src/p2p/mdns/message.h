// DNS messages as mDNS carries them (RFC 1035 framing, RFC 6762 bits):
// parsing of untrusted packets and writing of our own. Private to the
// package, apart from the fuzz target.
//
// Thread safety: plain values and functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::mdns {

enum RRType : uint16_t { kA = 1, kPTR = 12, kTXT = 16, kAAAA = 28, kSRV = 33, kNSEC = 47, kANY = 255 };
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kCacheFlush = 0x8000;  // in a record's class
inline constexpr uint16_t kUnicastResponse = 0x8000;  // in a question's class
inline constexpr uint16_t kFlagResponse = 0x8400;     // QR and AA

inline constexpr size_t kMaxName = 255;  // wire bytes of a name, RFC 1035 2.3.4

struct Question {
  std::string Name;  // dotted, with the trailing dot ("_vestoria._tcp.local.")
  uint16_t Type = 0;
  uint16_t Class = kClassIN;
};

struct Record {
  std::string Name{};
  uint16_t Type = 0;
  uint16_t Class = kClassIN;
  uint32_t TTL = 0;
  // By type: PTR the target name; SRV priority, weight, port and target;
  // TXT the strings; A and AAAA the 4 or 16 address bytes. Other types keep
  // only Data (their raw rdata).
  std::string Target{};
  uint16_t Priority = 0, Weight = 0, Port = 0;
  std::vector<std::string> Text{};
  std::string Data{};
};

struct Message {
  uint16_t ID = 0;
  uint16_t Flags = 0;
  std::vector<Question> Questions;
  std::vector<Record> Answers;
  std::vector<Record> Authorities;
  std::vector<Record> Additionals;
};

// Parses one packet. Throws core::Error ("mdns: ...") for anything that is
// not a well-formed message: truncation, counts that cannot fit the packet,
// a name longer than 255 bytes, a label of a reserved kind, a compression
// pointer that does not point backwards (which also rules out loops), rdata
// that does not match its type.
Message Parse(std::span<const std::byte> packet);

// The packet of `m`, names uncompressed. Throws core::Error for a name that
// cannot be written (a label over 63 bytes, a name over 255 bytes).
std::vector<std::byte> Encode(const Message& m);

// Case-insensitive (ASCII) comparison of dotted names, a missing trailing
// dot allowed.
bool SameName(std::string_view a, std::string_view b);

}  // namespace p2p::mdns
