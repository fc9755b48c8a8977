// Canonical Huffman decoding tables of the inflate decoder (private to
// zolder/flate and zolder/gzip).
//
// One lookup of the next `pbits` bits of the stream finds every code of up
// to `pbits` bits; longer codes take a second lookup in a sub-table indexed
// by the bits above them. Each entry packs what the decoding loop needs so
// that lengths and distances come without a second table:
//   bits 0..3   code length in bits (0: no code has these bits)
//   bits 4..7   kind (Entry::kLiteral ...)
//   bits 8..12  extra bits that follow the code (lengths and distances),
//               or the index bits of a sub-table
//   bits 16..31 literal byte, base length, base distance, code-length
//               symbol, or the first index of the sub-table
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zolder::flate {

struct Entry {
  enum Kind : uint32_t { kLiteral = 0, kLength = 1, kEndOfBlock = 2, kSub = 3, kBad = 4, kSymbol = 5 };
  static constexpr uint32_t Len(uint32_t e) { return e & 0xF; }
  static constexpr uint32_t KindOf(uint32_t e) { return (e >> 4) & 0xF; }
  static constexpr uint32_t Extra(uint32_t e) { return (e >> 8) & 0x1F; }
  static constexpr uint32_t Value(uint32_t e) { return e >> 16; }
  static constexpr uint32_t Make(uint32_t len, uint32_t kind, uint32_t extra, uint32_t value) {
    return len | (kind << 4) | (extra << 8) | (value << 16);
  }
};

// What the symbols of a table stand for.
enum class Alphabet { kLitLen, kDist, kCodeLen };

inline constexpr int kMaxCodeBits = 15;

class HuffmanTable {
 public:
  static constexpr int kMaxPrimaryBits = 10;

  // Builds the table for `lengths` (code length per symbol, 0 = unused).
  // Returns false when the lengths do not form a complete prefix code,
  // except for an empty set and a set of one code of length 1, which are
  // accepted (bit patterns without a code give kBad entries).
  // REQUIRES: pbits <= kMaxPrimaryBits, every length <= 15.
  bool Build(std::span<const uint8_t> lengths, Alphabet alphabet, int pbits);

  // The entry for the next bits of the stream (`bits`, least significant
  // first; bits beyond the stream's end must be zero).
  uint32_t Lookup(uint64_t bits) const {
    uint32_t e = primary_[bits & pmask_];
    if (Entry::KindOf(e) == Entry::kSub) {
      e = links_[Entry::Value(e) + ((bits >> pbits_) & ((1u << Entry::Extra(e)) - 1))];
    }
    return e;
  }

 private:
  std::array<uint32_t, 1u << kMaxPrimaryBits> primary_{};
  std::vector<uint32_t> links_;
  uint32_t pmask_ = 0;
  int pbits_ = 0;
};

// The tables of the fixed code of RFC 1951 (3.2.6), built once. Thread-safe.
const HuffmanTable& FixedLitLen();
const HuffmanTable& FixedDist();

}  // namespace zolder::flate
