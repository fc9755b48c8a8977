// The frames a host connection carries inside TLS (docs/formats/p2p-host.md).
// Private to the package.
//
// Thread safety: plain functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::host {

enum class FrameType : uint8_t {
  kData = 0,      // stream bytes
  kSyn = 1,       // opens a stream; payload: the protocol id
  kAck = 2,       // accepts a stream
  kFin = 3,       // the sender's direction ends
  kRst = 4,       // both directions end; payload: one RstReason byte (optional)
  kWindow = 5,    // payload: u32 more bytes the receiver may take on the stream
  kPing = 6,      // stream 0; payload: 8 opaque bytes
  kPong = 7,      // stream 0; payload: the ping's 8 bytes
  kIdentify = 8,  // stream 0; payload: the sender's listen addresses
};

enum class RstReason : uint8_t { kReset = 0, kProtocolNotSupported = 1, kTooManyStreams = 2 };

inline constexpr size_t kHeaderSize = 9;  // type, stream id (u32 BE), payload length (u32 BE)
inline constexpr size_t kMaxData = 16 * 1024;
inline constexpr size_t kMaxProtocol = 512;
inline constexpr size_t kMaxIdentify = 16 * 1024;
// Every stream starts with kStreamWindow of credit each way; a reader that
// keeps finding nothing to read doubles its window up to kMaxStreamWindow,
// so one bulk stream is not held to a window per round trip.
inline constexpr uint32_t kStreamWindow = 256 * 1024;
inline constexpr uint32_t kMaxStreamWindow = 4 * 1024 * 1024;
inline constexpr int kMaxStreams = 64;  // live streams opened by each end of a connection

struct FrameHeader {
  FrameType Type = FrameType::kData;
  uint32_t Stream = 0;
  uint32_t Length = 0;
};

// Appends one frame (header and payload) to `out`.
void AppendFrame(std::vector<std::byte>& out, FrameType type, uint32_t stream, std::span<const std::byte> payload);
void AppendFrame(std::vector<std::byte>& out, FrameType type, uint32_t stream, std::string_view payload = {});

// Reads the header at the start of `in` (REQUIRES: in.size() >= kHeaderSize).
// Throws core::Error ("p2p frame: ...") for an unknown type, a payload
// longer than its type allows, or a stream id of 0 on a stream frame (or
// not 0 on a connection frame).
FrameHeader ParseHeader(std::span<const std::byte> in);

// The identify payload: a u16 count, then each address as u16 length and text.
std::string EncodeIdentify(const std::vector<std::string>& addrs);
// Throws core::Error ("p2p identify: ...") when counts or lengths run past the payload.
std::vector<std::string> DecodeIdentify(std::span<const std::byte> payload);

}  // namespace p2p::host
