/*
 * Converts the peer messages to and from their byte form and renders them as log text. Write picks
 * the fields by type, collects the whole message in an Out and sends it in one go; ReadAny reads
 * the tag and then exactly the fields that tag calls for. Both directions lean on the order of the
 * Message variant, so the type list, the case numbers and the 9 in ReadOk have to change together.
 */
#include "p2p/impl/messages.h"

#include <fmt/format.h>

#include "core/error.h"
#include "p2p/p2p.h"

namespace p2p::impl {

namespace {

// Every component of a P-256 signature fits in 32 bytes.
constexpr uint64_t kMaxBigInt = 32;

// Collects one message in memory, starting with its tag. Nothing reaches the stream before Send,
// so a throw while fields are being added leaves the stream untouched.
class Out {
 public:
  explicit Out(uint8_t tag) { buf_.push_back(std::byte{tag}); }
  void I64(int64_t v) {
    auto u = static_cast<uint64_t>(v);
    // Lowest byte first: 258 becomes 02 01 and six zero bytes. The shift works on the unsigned
    // copy, so a negative value keeps its two's complement bits.
    for (int i = 0; i < 8; i++) buf_.push_back(std::byte(uint8_t(u >> (8 * i))));
  }
  void U8(uint8_t v) { buf_.push_back(std::byte{v}); }
  void Bytes(std::span<const std::byte> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  // An 8-byte length and then the trimmed magnitude: {0, 5} is sent as length 1 and the byte 05,
  // and zero as length 0 alone.
  void Big(const BigInt& v) {
    BigInt m = TrimBigInt(v);
    I64(int64_t(m.size()));
    for (uint8_t c : m) buf_.push_back(std::byte{c});
  }
  void Send(core::io::BufferedWriter& w) {
    w.Write(buf_);
    // The peer answers only what it has received, so a message left in the buffer would stall both
    // sides.
    w.Flush();
  }

 private:
  std::vector<std::byte> buf_;
};

// A field after the tag: the stream ending before it is a cut message.
void ReadField(core::io::Reader& r, core::io::ByteSpan buf) {
  try {
    core::io::ReadFull(r, buf);
  } catch (const core::Error& e) {
    if (e.SameAs(core::ErrEOF())) throw core::ErrUnexpectedEOF();
    throw;
  }
}

uint64_t ReadU64(core::io::Reader& r) {
  std::array<std::byte, 8> b;
  ReadField(r, b);
  uint64_t u = 0;
  // Starts at the last byte, the most significant one, and so undoes Out::I64: 02 01 and six zeros
  // give 258 again.
  for (int i = 7; i >= 0; i--) u = (u << 8) | uint64_t(b[size_t(i)]);
  return u;
}

int64_t ReadInt64(core::io::Reader& r) {
  uint64_t u = ReadU64(r);
  // A set top bit means the sender wrote a negative number. Out::I64 does not refuse one, so such
  // a value can be written but not read back.
  if (u > uint64_t(INT64_MAX)) throw core::New("negative value in message");
  return int64_t(u);
}

uint8_t ReadU8(core::io::Reader& r) {
  std::array<std::byte, 1> b;
  ReadField(r, b);
  return uint8_t(b[0]);
}

// Uses ReadFull directly and not ReadField, so a stream that ends between messages reports a plain
// end and not a cut message.
uint8_t ReadTag(core::io::Reader& r) {
  std::array<std::byte, 1> b;
  core::io::ReadFull(r, b);
  return uint8_t(b[0]);
}

Hash32 ReadHash(core::io::Reader& r) {
  Hash32 h;
  ReadField(r, h);
  return h;
}

BigInt ReadBigInt(core::io::Reader& r) {
  uint64_t n = ReadU64(r);
  // Checked before the vector is made, so a huge length from the peer costs no memory. 32 passes
  // and 33 throws.
  if (n > kMaxBigInt) throw core::Errorf("big integer of {} bytes is too long", n);
  BigInt v(n);
  ReadField(r, std::as_writable_bytes(std::span(v)));
  // A sender may pad with zero bytes; trimming makes equal numbers compare equal as vectors.
  return TrimBigInt(std::move(v));
}

std::string Hex(std::span<const std::byte> b) {
  std::string s;
  for (std::byte c : b) s += fmt::format("{:02x}", uint8_t(c));
  return s;
}

std::string HexBig(const BigInt& v) {
  // Zero has no bytes, which would otherwise leave a bare "0x". Other values keep two digits for
  // each byte, so {1, 15} shows as 0x010f.
  if (v.empty()) return "0";
  std::string s = "0x";
  for (uint8_t c : v) s += fmt::format("{:02x}", c);
  return s;
}

}  // namespace

// Drops only the leading zeros: {0, 0, 7} becomes {7}, {1, 0} stays as it is, and all zeros become
// empty.
BigInt TrimBigInt(std::vector<uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size() && bytes[i] == 0) i++;
  bytes.erase(bytes.begin(), bytes.begin() + long(i));
  return bytes;
}

void Write(core::io::BufferedWriter& w, const Message& m) {
  // Reordering the variant would change the tags on the wire.
  Out o(uint8_t(m.index()));
  // Ok and Ping match no branch and go out as the tag alone. A new message type without a branch
  // would compile and be sent the same way, without its fields.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, KeyList>) {
          o.I64(v.Key0);
          o.I64(v.Key1);
        } else if constexpr (std::is_same_v<T, Key>) {
          o.U8(v.First ? 1 : 0);
        } else if constexpr (std::is_same_v<T, Nonce>) {
          if (v.Bytes.size() != 32) throw core::New("nonce is incorrect length");
          o.Bytes(v.Bytes);
        } else if constexpr (std::is_same_v<T, Signature>) {
          o.Big(v.R);
          o.Big(v.S);
        } else if constexpr (std::is_same_v<T, ShardStateReq> || std::is_same_v<T, TransferReq>) {
          o.Bytes(v.ShardID);
        } else if constexpr (std::is_same_v<T, ShardStateResp>) {
          o.U8(v.State);
          o.I64(v.CacheRemain);
        } else if constexpr (std::is_same_v<T, TransferResp>) {
          o.I64(v.Size);
        } else if constexpr (std::is_same_v<T, BroadcastShard>) {
          o.Bytes(v.ShardID);
          o.I64(v.Size);
        } else if constexpr (std::is_same_v<T, Pong>) {
          o.I64(v.CacheFree);
        } else if constexpr (std::is_same_v<T, BuildStateReq> || std::is_same_v<T, BuildTransReq>) {
          o.I64(v.BuildID);
        } else if constexpr (std::is_same_v<T, BuildStateResp>) {
          o.U8(v.State);
        } else if constexpr (std::is_same_v<T, BuildTransResp>) {
          o.I64(v.TotalSize);
        }
      },
      m);
  o.Send(w);
}

Message ReadAny(core::io::Reader& r) {
  uint8_t tag = ReadTag(r);
  switch (tag) {
    case 0: {
      KeyList k;
      k.Key0 = ReadInt64(r);
      k.Key1 = ReadInt64(r);
      return k;
    }
    case 1:
      // Any byte other than 0 reads as true, though Write sends only 0 or 1.
      return Key{ReadU8(r) != 0};
    case 2: {
      Nonce n;
      n.Bytes.resize(32);
      ReadField(r, n.Bytes);
      return n;
    }
    case 3: {
      Signature s;
      s.R = ReadBigInt(r);
      s.S = ReadBigInt(r);
      return s;
    }
    case 4:
      return ShardStateReq{ReadHash(r)};
    case 5: {
      ShardStateResp s;
      s.State = ReadU8(r);
      s.CacheRemain = ReadInt64(r);
      return s;
    }
    case 6:
      return TransferReq{ReadHash(r)};
    case 7:
      return TransferResp{ReadInt64(r)};
    case 8: {
      BroadcastShard b;
      b.ShardID = ReadHash(r);
      b.Size = ReadInt64(r);
      return b;
    }
    case 9:
      return Ok{};
    case 10:
      return Ping{};
    case 11:
      return Pong{ReadInt64(r)};
    case 12:
      return BuildStateReq{ReadInt64(r)};
    case 13:
      return BuildStateResp{ReadU8(r)};
    case 14:
      return BuildTransReq{ReadInt64(r)};
    case 15:
      return BuildTransResp{ReadInt64(r)};
    default:
      // Messages carry no overall length, so the end of an unknown one cannot be found and the
      // stream cannot be read on from here.
      throw p2p::ErrUnknownMSGType();
  }
}

void ReadOk(core::io::Reader& r) {
  // Ok has no fields, so after its tag the stream stands at the next message. After any other tag
  // the fields stay unread, and the exchange has to be dropped.
  if (ReadTag(r) != 9) throw core::New("not ok");
}

// The doubled braces are fmt's escape for a single one. The last branch takes whatever type is
// left and reads TotalSize, so a new message without that field fails to compile until it gets a
// branch.
std::string Describe(const Message& m) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, KeyList>) {
          return fmt::format("&{{Key0:{} Key1:{}}}", v.Key0, v.Key1);
        } else if constexpr (std::is_same_v<T, Key>) {
          return fmt::format("&{{First:{}}}", v.First);
        } else if constexpr (std::is_same_v<T, Nonce>) {
          return fmt::format("&{{Nonce:{}}}", Hex(v.Bytes));
        } else if constexpr (std::is_same_v<T, Signature>) {
          return fmt::format("&{{R:{} S:{}}}", HexBig(v.R), HexBig(v.S));
        } else if constexpr (std::is_same_v<T, ShardStateReq> || std::is_same_v<T, TransferReq>) {
          return fmt::format("&{{ShardID:{}}}", Hex(v.ShardID));
        } else if constexpr (std::is_same_v<T, ShardStateResp>) {
          return fmt::format("&{{State:{} CacheRemain:{}}}", v.State, v.CacheRemain);
        } else if constexpr (std::is_same_v<T, TransferResp>) {
          return fmt::format("&{{Size:{}}}", v.Size);
        } else if constexpr (std::is_same_v<T, BroadcastShard>) {
          return fmt::format("&{{ShardID:{} Size:{}}}", Hex(v.ShardID), v.Size);
        } else if constexpr (std::is_same_v<T, Ok> || std::is_same_v<T, Ping>) {
          return "&{}";
        } else if constexpr (std::is_same_v<T, Pong>) {
          return fmt::format("&{{CacheFree:{}}}", v.CacheFree);
        } else if constexpr (std::is_same_v<T, BuildStateReq> || std::is_same_v<T, BuildTransReq>) {
          return fmt::format("&{{BuildID:{}}}", v.BuildID);
        } else if constexpr (std::is_same_v<T, BuildStateResp>) {
          return fmt::format("&{{State:{}}}", v.State);
        } else {
          return fmt::format("&{{TotalSize:{}}}", v.TotalSize);
        }
      },
      m);
}

}  // namespace p2p::impl
