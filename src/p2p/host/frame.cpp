/*
 * Builds and checks the frame header that goes before a payload, and packs address lists into the
 * identify payload. AppendFrame writes numbers with PutU32 and ParseHeader reads them back with
 * GetU32, both big-endian. Size and stream rules are applied on the reading side only, so a bad
 * frame is refused from its header alone, before its payload is read. DecodeIdentify undoes
 * EncodeIdentify, and no function keeps state.
 */
#include "p2p/host/frame.h"

#include <cassert>
#include <cstring>

#include "core/error.h"

namespace p2p::host {
namespace {

void PutU32(std::byte* p, uint32_t v) {
  p[0] = std::byte(v >> 24);
  p[1] = std::byte(v >> 16);
  p[2] = std::byte(v >> 8);
  p[3] = std::byte(v);
}

uint32_t GetU32(const std::byte* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

void AppendFrame(std::vector<std::byte>& out, FrameType type, uint32_t stream, std::span<const std::byte> payload) {
  size_t at = out.size();
  // Existing bytes stay in front, so several frames can be gathered in one buffer. The resize may
  // move that buffer, so the payload must not point into it.
  out.resize(at + kHeaderSize + payload.size());
  out[at] = std::byte(type);
  PutU32(&out[at + 1], stream);
  PutU32(&out[at + 5], static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(&out[at + kHeaderSize], payload.data(), payload.size());
}

void AppendFrame(std::vector<std::byte>& out, FrameType type, uint32_t stream, std::string_view payload) {
  AppendFrame(out, type, stream, std::as_bytes(std::span(payload.data(), payload.size())));
}

FrameHeader ParseHeader(std::span<const std::byte> in) {
  assert(in.size() >= kHeaderSize);
  FrameHeader h;
  // Kept as a raw number until the switch has accepted it, so that h.Type only ever holds a named
  // frame type.
  auto type = static_cast<uint8_t>(in[0]);
  h.Stream = GetU32(&in[1]);
  h.Length = GetU32(&in[5]);
  size_t max = 0;
  bool on_stream = true;
  switch (type) {
    case uint8_t(FrameType::kData): max = kMaxData; break;
    case uint8_t(FrameType::kSyn): max = kMaxProtocol; break;
    case uint8_t(FrameType::kAck):
    case uint8_t(FrameType::kFin): max = 0; break;
    case uint8_t(FrameType::kRst): max = 1; break;
    case uint8_t(FrameType::kWindow): max = 4; break;
    case uint8_t(FrameType::kPing):
    case uint8_t(FrameType::kPong): max = 8, on_stream = false; break;
    case uint8_t(FrameType::kIdentify): max = kMaxIdentify, on_stream = false; break;
    default: throw core::Errorf("p2p frame: unknown type {}", type);
  }
  h.Type = FrameType(type);
  if (h.Length > max) throw core::Errorf("p2p frame: type {} with {} bytes (at most {})", type, h.Length, max);
  // Longer payloads were refused by the limit of 4 above, so this catches 0 to 3 bytes.
  if (h.Type == FrameType::kWindow && h.Length != 4) throw core::New("p2p frame: window update without its count");
  if (on_stream && h.Stream == 0) throw core::Errorf("p2p frame: type {} on stream 0", type);
  if (!on_stream && h.Stream != 0) throw core::Errorf("p2p frame: type {} on stream {}", type, h.Stream);
  return h;
}

std::string EncodeIdentify(const std::vector<std::string>& addrs) {
  std::string out;
  size_t n = 0;
  std::string body;
  for (const auto& a : addrs) {
    // The first 2 is the count, the second this address's length prefix. A single address of 16380
    // bytes just fits: 2 + 0 + 2 + 16380 = 16384. The first one that does not fit ends the list,
    // and later ones are dropped too.
    if (a.size() > 0xffff || 2 + body.size() + 2 + a.size() > kMaxIdentify) break;
    body += char(a.size() >> 8);
    body += char(a.size() & 0xff);
    body += a;
    ++n;
  }
  out += char(n >> 8);
  out += char(n & 0xff);
  return out + body;
}

std::vector<std::string> DecodeIdentify(std::span<const std::byte> payload) {
  auto u16 = [&](size_t at) { return size_t(payload[at]) << 8 | size_t(payload[at + 1]); };
  if (payload.size() < 2) throw core::New("p2p identify: payload shorter than its count");
  size_t count = u16(0);
  size_t at = 2;
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    // The offset never passes the payload's end, so this subtraction cannot wrap.
    if (payload.size() - at < 2) throw core::Errorf("p2p identify: address {} of {} cut short", i + 1, count);
    size_t n = u16(at);
    at += 2;
    if (payload.size() - at < n) throw core::Errorf("p2p identify: address {} of {} cut short", i + 1, count);
    out.emplace_back(reinterpret_cast<const char*>(payload.data() + at), n);
    at += n;
  }
  if (at != payload.size()) throw core::New("p2p identify: bytes after the last address");
  return out;
}

}  // namespace p2p::host
