// Private to the binary record codec (binary.cpp, binary_write.cpp,
// binary_read.cpp): the tags of the stream, the limits the two sides share,
// and the failure that carries a field path while it unwinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/record/binary.h"
#include "core/record/record.h"

namespace core::record::binary_impl {

// Value tags; docs/formats/binary-records.md. 0 is no tag, so zeroed bytes
// never read as data.
enum Tag : uint8_t {
  kTagNull = 0x01,
  kTagFalse = 0x02,
  kTagTrue = 0x03,
  kTagUint = 0x04,
  kTagInt = 0x05,
  kTagFloat32 = 0x06,
  kTagFloat64 = 0x07,
  kTagText = 0x08,
  kTagBytes = 0x09,
  kTagTime = 0x0A,
  kTagDuration = 0x0B,
  kTagRecord = 0x0C,
  kTagList = 0x0D,
  kTagMap = 0x0E,
  kTagVariant = 0x0F,
};
inline constexpr uint8_t kMaxTag = kTagVariant;

// Field and variant names are declared in code; anything longer is damage.
inline constexpr uint64_t kMaxName = 1024;
// Counts never reserve more elements than this ahead of the data.
inline constexpr size_t kReserveAhead = 1024;
// A stream can claim any body length; blobs above this size grow as their
// bytes arrive instead of being allocated at the claimed size at once.
inline constexpr uint64_t kEagerBlob = uint64_t{32} << 20;  // above the largest brotli window (16 MiB)
// Stream input buffer; blobs above half of it bypass the buffer.
inline constexpr size_t kStreamBuffer = size_t{64} << 10;
// Writer output buffer; raw runs at least this long go to the writer directly.
inline constexpr size_t kWriteBuffer = size_t{64} << 10;
inline constexpr size_t kDirectWrite = size_t{8} << 10;
inline constexpr size_t kHeaderSize = sizeof(kBinaryMagic) + 1;
inline constexpr uint64_t kNanosPerSecond = 1000000000;

// "null", "bool", "int", ... for messages.
std::string_view TagName(uint8_t tag);

// A failure inside the body. Levels add their path segment while it unwinds
// (try blocks cost nothing until then); the entry points turn it into the
// core::Error "binary record: <path>: <cause>".
struct Failure {
  explicit Failure(Error c, bool body = true) : cause(std::move(c)), in_body(body) {}
  Error cause;
  bool in_body;
  std::vector<std::string> path;  // innermost segment first
};

// Throw a Failure: a message at the current path, a header fault (no path),
// a truncation (core::ErrUnexpectedEOF()), too deep a nesting.
[[noreturn]] void Fail(std::string message);
[[noreturn]] void FailHeader(Error cause);
[[noreturn]] void FailEOF();
[[noreturn]] void FailDepth();

// Fails "length N exceeds the limit of L bytes" when n > limit.
void CheckLimit(uint64_t n, uint64_t limit);

// Path segments: ".Name", "[3]", "[\"key\"]".
std::string FieldSegment(std::string_view name);
std::string IndexSegment(size_t i);
std::string KeySegment(std::string_view key);

// The core::Error for a failure below the record described by `root`.
Error MakeError(const RecordDesc& root, Failure& f);

inline uint64_t ZigZag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
inline int64_t UnZigZag(uint64_t u) { return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1); }

inline int UvarintSize(uint64_t v) {
  int n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace core::record::binary_impl
