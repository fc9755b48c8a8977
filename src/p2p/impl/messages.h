// The sixteen peer messages: a one-byte tag, then fixed fields; no length
// prefix, no version (the version is in every protocol id). Layout in
// docs/formats/p2p-messages.md.
//
// Thread safety: value types and free functions; a stream is used by one
// thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/io/buffer.h"
#include "core/io/io.h"

namespace p2p::impl {

using Hash32 = std::array<std::byte, 32>;
// A non-negative big integer: its big-endian magnitude without leading
// zero bytes (empty for 0).
using BigInt = std::vector<uint8_t>;

struct KeyList {
  int64_t Key0 = 0;
  int64_t Key1 = 0;  // 0 when the sender has one key
  bool operator==(const KeyList&) const = default;
};
struct Key {
  bool First = false;
  bool operator==(const Key&) const = default;
};
struct Nonce {
  std::vector<std::byte> Bytes;  // 32 bytes
  bool operator==(const Nonce&) const = default;
};
struct Signature {
  BigInt R;
  BigInt S;
  bool operator==(const Signature&) const = default;
};
struct ShardStateReq {
  Hash32 ShardID{};
  bool operator==(const ShardStateReq&) const = default;
};
struct ShardStateResp {
  uint8_t State = 0;
  int64_t CacheRemain = 0;
  bool operator==(const ShardStateResp&) const = default;
};
struct TransferReq {
  Hash32 ShardID{};
  bool operator==(const TransferReq&) const = default;
};
struct TransferResp {
  int64_t Size = 0;
  bool operator==(const TransferResp&) const = default;
};
struct BroadcastShard {
  Hash32 ShardID{};
  int64_t Size = 0;
  bool operator==(const BroadcastShard&) const = default;
};
struct Ok {
  bool operator==(const Ok&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  int64_t CacheFree = 0;
  bool operator==(const Pong&) const = default;
};
struct BuildStateReq {
  int64_t BuildID = 0;
  bool operator==(const BuildStateReq&) const = default;
};
struct BuildStateResp {
  uint8_t State = 0;
  bool operator==(const BuildStateResp&) const = default;
};
struct BuildTransReq {
  int64_t BuildID = 0;
  bool operator==(const BuildTransReq&) const = default;
};
struct BuildTransResp {
  int64_t TotalSize = 0;
  bool operator==(const BuildTransResp&) const = default;
};

// The alternative's index is the message's tag.
using Message = std::variant<KeyList, Key, Nonce, Signature, ShardStateReq, ShardStateResp, TransferReq,
                             TransferResp, BroadcastShard, Ok, Ping, Pong, BuildStateReq, BuildStateResp,
                             BuildTransReq, BuildTransResp>;

// Writes the tag and the fields, then flushes `w`. A Nonce whose length is
// not 32 throws "nonce is incorrect length" and writes nothing; a Signature
// component with a leading zero byte is written minimal. Write errors pass
// through.
void Write(core::io::BufferedWriter& w, const Message& m);

// Reads exactly one message. The stream's errors pass through: ErrEOF() for
// an empty stream, ErrUnexpectedEOF() inside a field. A tag above 15 throws
// p2p::ErrUnknownMSGType() and reads nothing more; a negative i64 field and
// a big integer longer than 32 bytes are refused before their bytes are read.
Message ReadAny(core::io::Reader& r);

// Reads one byte: the tag of Ok succeeds, anything else throws "not ok".
void ReadOk(core::io::Reader& r);

// The message as "%v" shows it in logs, e.g. "&{Key0:5 Key1:0}".
std::string Describe(const Message& m);

// Big integer helpers for signatures.
BigInt TrimBigInt(std::vector<uint8_t> bytes);

}  // namespace p2p::impl
