// The messages of the patch family (patch, signature, manifest, wounds),
// the bsdiff control message and Sample, as
// hand-written structs with their protobuf binary encoding (proto3: a field
// holding its zero value is not written; unknown fields are skipped on
// decoding). Field numbers and enum values are the wire contract; see
// docs/formats/patch.md. The build container's encoding is tlc's
// (quarn/tlc/container.h); pwr::ContainerMessage frames it.
//
// Thread safety: plain values; one thread at a time per instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::wire {

using Bytes = std::vector<std::byte>;

// Every framed message. Encode/Decode are the protobuf binary encoding.
class Message {
 public:
  virtual ~Message() = default;
  // Sets every field to its zero value (keeps allocated capacity).
  virtual void Reset() = 0;
  // Appends the encoding to `out`. Never throws but for allocation.
  virtual void Encode(std::string& out) const = 0;
  // Merges the encoded fields in `data` into this message (call Reset
  // first for a fresh decode). Throws core::Error "proto: ..." on bytes
  // that are not a valid encoding of the message.
  virtual void Decode(std::string_view data) = 0;
  // The compact text form: `name:value` pairs separated by blanks, nested
  // messages in braces, bytes quoted with C escapes, enums by name.
  virtual std::string ToString() const = 0;
  // The message's name ("PatchHeader").
  virtual std::string_view Name() const = 0;
};

// --- enumerations (open: a value outside the list keeps its number) ---

enum class CompressionAlgorithm : int32_t { NONE = 0, BROTLI = 1, GZIP = 2, ZSTD = 3 };
enum class HashAlgorithm : int32_t { SHAKE128_32 = 0, CRC32C = 1 };
enum class WoundKind : int32_t { FILE = 0, SYMLINK = 1, DIR = 2, CLOSED_FILE = 3 };

// The name as listed, or the decimal number for a value outside the list.
std::string ToString(CompressionAlgorithm a);
std::string ToString(HashAlgorithm a);
std::string ToString(WoundKind k);

// --- pwr ---

struct CompressionSettings final : Message {
  CompressionAlgorithm Algorithm = CompressionAlgorithm::NONE;  // 1
  int32_t Quality = 0;                                          // 2
  void Reset() override;
  void Encode(std::string& out) const override;
  void Decode(std::string_view data) override;
  std::string ToString() const override;
  std::string_view Name() const override { return "CompressionSettings"; }
  bool operator==(const CompressionSettings& o) const {
    return Algorithm == o.Algorithm && Quality == o.Quality;
  }
};

// "%s-q%d": the algorithm's text form and the quality ("BROTLI-q1").
std::string SettingsString(const CompressionSettings& s);

struct PatchHeader final : Message {
  std::optional<CompressionSettings> Compression;  // 1; absent: not written
  void Reset() override;
  void Encode(std::string& out) const override;
  void Decode(std::string_view data) override;
  std::string ToString() const override;
  std::string_view Name() const override { return "PatchHeader"; }
};

struct SignatureHeader final : Message {
  std::optional<CompressionSettings> Compression;  // 1
  void Reset() override;
  void Encode(std::string& out) const override;
  void Decode(std::string_view data) override;
  std::string ToString() const override;
  std::string_view Name() const override { return "SignatureHeader"; }
};

// SyncHeader.Type
enum class SyncHeaderType : int32_t { RSYNC = 0, BSDIFF = 1 };
std::string ToString(SyncHeaderType t);

struct SyncHeader final : Message {
  SyncHeaderType Type = SyncHeaderType::RSYNC;  // 1
  int64_t FileIndex = 0;                // 16 (tag 80 01)
  void Reset() override;
  void Encode(std::string& out) const override;
  void Decode(std::string_view data) override;
  std::string ToString() const override;
  std::string_view Name() const override { return "SyncHeader"; }
};

struct BsdiffHeader final : Message {
  int64_t TargetIndex = 0;  // 1
  void Reset() override;
  void Encode(std::string& out) const override;
  void Decode(std::string_view data) override;
  std::string ToString() const override;
  std::string_view Name() const override { return "BsdiffHeader"; }
};

// SyncOp.Type (2049, not 2, ends a series)
enum class SyncOpType : int32_t { BLOCK_RANGE = 0, DATA = 1, HEY_YOU_DID_IT = 2049 };
std::string ToString(SyncOpType t);

struct SyncOp final : Message {
  SyncOpType Type = SyncOpType::BLOCK_RANGE;  // 1
  int64_t FileIndex = 0;                  // 2
  int64_t BlockIndex = 0;                 // 3
  int64_t BlockSpan = 0;                  // 4
  Bytes Data;                             // 5
  void Reset() override;
  void Encode(std::string& out) const override;
  void Decode(std::string_view data) override;
  std::string ToString() const override;
  std::string_view Name() const override { return "SyncOp"; }
};

// A block's hashes as stored in a signature (not wsync's in-memory one).
struct BlockHash final : Message {
  uint32_t WeakHash = 0;  // 1
  Bytes StrongHash;       // 2 (16-byte MD5)
  void Reset() override;
  void Encode(std::string& out) const override;
  void Decode(std::string_view data) override;
  std::string ToString() const override;
  std::string_view Name() const override { return "BlockHash"; }
};

struct ManifestHeader final : Message {
  std::optional<CompressionSettings> Compression;           // 1
  HashAlgorithm Algorithm = HashAlgorithm::SHAKE128_32;     // 2
  void Reset() override;
  void Encode(std::string& out) const override;
  void Decode(std::string_view data) override;
  std::string ToString() const override;
  std::string_view Name() const override { return "ManifestHeader"; }
};

struct ManifestBlockHash final : Message {
  Bytes Hash;  // 1
  void Reset() override;
  void Encode(std::string& out) const override;
  void Decode(std::string_view data) override;
  std::string ToString() const override;
  std::string_view Name() const override { return "ManifestBlockHash"; }
};

// No fields: always the frame 00.
struct WoundsHeader final : Message {
  void Reset() override {}
  void Encode(std::string&) const override {}
  void Decode(std::string_view data) override;
  std::string ToString() const override { return {}; }
  std::string_view Name() const override { return "WoundsHeader"; }
};

struct Wound final : Message {
  int64_t Index = 0;                   // 1
  int64_t Start = 0;                   // 2
  int64_t End = 0;                     // 3
  WoundKind Kind = WoundKind::FILE;    // 4
  void Reset() override;
  void Encode(std::string& out) const override;
  void Decode(std::string_view data) override;
  std::string ToString() const override;
  std::string_view Name() const override { return "Wound"; }
};

// --- bsdiff: one step of a bsdiff series ---

struct Control final : Message {
  Bytes Add;         // 1
  Bytes Copy;        // 2
  int64_t Seek = 0;  // 3
  bool Eof = false;  // 4
  void Reset() override;
  void Encode(std::string& out) const override;
  void Decode(std::string_view data) override;
  std::string ToString() const override;
  std::string_view Name() const override { return "Control"; }
};

// --- wire ---

struct Sample final : Message {
  Bytes Data;          // 1
  int64_t Number = 0;  // 2
  bool Eof = false;    // 3
  void Reset() override;
  void Encode(std::string& out) const override;
  void Decode(std::string_view data) override;
  std::string ToString() const override;
  std::string_view Name() const override { return "Sample"; }
};

}  // namespace quarn::wire
