// Prefix codes of the brotli decoder (private): two-level decoding tables
// and the reading of codes from the stream.
//
// An entry is (value << 8) | bits. For a leaf, bits is the code length and
// value the symbol; for a link (bit 0x80 set), the low 7 bits are the index
// bits of a second-level table and value is its offset in the same array.
#pragma once

#include <cassert>
#include <cstdint>
#include <vector>

#include "vartl/brotli/bit_reader_impl.h"

namespace vartl::brotli::detail {

inline constexpr unsigned kMaxCodeLength = 15;
inline constexpr unsigned kRootBits = 8;  // first-level index bits of every table

[[noreturn]] void ThrowCorrupted();
[[noreturn]] void ThrowInvalid();

class PrefixDecoder {
 public:
  // Builds canonical codes from per-symbol lengths (0: unused). One used
  // symbol makes a code that costs no bits. Throws the corrupted-input
  // error for an incomplete or over-full set of lengths, or none at all.
  void Build(const uint8_t* lengths, unsigned count);

  bool Empty() const { return table_.empty(); }
  // The table, for loops that decode through a pointer (DecodeWith).
  const uint32_t* Table() const { return table_.data(); }

  // Decodes with a table of this shape: a first level of 2^kRootBits
  // entries. REQUIRES: br.Bits() >= kMaxCodeLength.
  __attribute__((always_inline)) static uint32_t DecodeWith(const uint32_t* table, BitReader& br) {
    assert(br.Bits() >= kMaxCodeLength);
    uint64_t v = br.PeekAll();
    uint32_t e = table[v & ((1u << kRootBits) - 1)];
    if (e & 0x80) {
      unsigned sub = e & 0x7f;
      br.Skip(kRootBits);
      e = table[(e >> 8) + ((v >> kRootBits) & ((1u << sub) - 1))];
    }
    br.Skip(e & 0xff);
    return e >> 8;
  }

  __attribute__((always_inline)) uint32_t Decode(BitReader& br) const {
    if (br.Bits() < kMaxCodeLength) {
      br.Refill();
      if (br.Bits() < kMaxCodeLength) return DecodeSlow(br);
    }
    return DecodeFast(br);
  }
  // The same over a BitReader::Fast. REQUIRES: f.bits >= kMaxCodeLength.
  __attribute__((always_inline)) static uint32_t DecodeWith(const uint32_t* table, BitReader::Fast& f) {
    assert(f.bits >= kMaxCodeLength);
    uint32_t e = table[f.val & ((1u << kRootBits) - 1)];
    if (e & 0x80) {
      unsigned sub = e & 0x7f;
      e = table[(e >> 8) + ((f.val >> kRootBits) & ((1u << sub) - 1))];
      f.val >>= kRootBits;
      f.bits -= kRootBits;
    }
    f.val >>= (e & 0xff);
    f.bits -= (e & 0xff);
    return e >> 8;
  }

  // REQUIRES: br.Bits() >= kMaxCodeLength and a code is held.
  __attribute__((always_inline)) uint32_t DecodeFast(BitReader& br) const {
    assert(!Empty());
    return DecodeWith(table_.data(), br);
  }

 private:
  uint32_t DecodeSlow(BitReader& br) const;

  std::vector<uint32_t> table_;
};

// Reads one prefix code over `alphabet` symbols (simple or complex form)
// into `out`, with `scratch` for the code-length code.
void ReadPrefixCode(BitReader& br, unsigned alphabet, PrefixDecoder& out, PrefixDecoder& scratch);

// Inverse move-to-front transform over `values`, in place.
void InverseMoveToFront(uint8_t* values, size_t count);

}  // namespace vartl::brotli::detail
