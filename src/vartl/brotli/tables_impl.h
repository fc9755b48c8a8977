// Tables of the brotli decoder (private). The static dictionary, the word
// transforms and the literal context tables come from libbrotlicommon at
// run time (its structs are declared in tables.cpp); the range tables are
// computed from the format's extra-bit counts.
#pragma once

#include <cstdint>

namespace vartl::brotli::detail {

struct Range {
  uint32_t base;
  uint32_t bits;
};

struct Tables {
  Range block_len[26];
  Range insert_len[24];
  Range copy_len[24];
  // Per insert-and-copy symbol: insert code, copy code, and whether the
  // distance is implicit (code 0).
  struct Iac {
    uint8_t insert;
    uint8_t copy;
    bool implicit_distance;
  } iac[704];

  // Static dictionary: words of length 4 to 24.
  const uint8_t* dict;
  uint32_t dict_offset[25];
  uint8_t dict_bits[25];

  // Word transforms: prefix and suffix (length-prefixed) and kind.
  struct Transform {
    const uint8_t* prefix;  // prefix[0] is the length
    const uint8_t* suffix;
    uint8_t kind;           // 0 identity, 1-9 omit last n, 10/11 uppercase first/all, 12-20 omit first n-11
  } transforms[121];

  // Literal context: context = lut[mode][p1] | lut[mode][256 + p2].
  const uint8_t* context_lut[4];
};

// The tables, checked on first use. Throws core::Error
// "brotli: unexpected static dictionary ..." when the library's data is not
// the format's.
const Tables& GetTables();

}  // namespace vartl::brotli::detail
