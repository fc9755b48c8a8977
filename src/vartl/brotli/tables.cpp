/*
 * Builds the decoder's constant tables once and hands out one shared instance. Length ranges and
 * insert-and-copy symbols are computed here, while words, affixes and context tables stay pointers
 * into libbrotlicommon's memory. Build compares the library's data with the expected shape as it
 * goes, and any mismatch throws, so GetTables returns only after these checks have passed.
 */
#include <cstddef>
#include <cstring>
#include <string>

#include "core/error.h"
#include "vartl/brotli/tables_impl.h"

// Declared here from libbrotlicommon's ABI; no header of the library is
// included. Their shape is checked at first use.
extern "C" {
// Field order and types must match the library's own struct, as the linker cannot notice a
// difference.
struct BrotliDictionaryAbi {
  uint8_t size_bits_by_length[32];
  uint32_t offsets_by_length[32];
  size_t data_size;
  const uint8_t* data;
};
struct BrotliTransformsAbi {
  uint16_t prefix_suffix_size;
  const uint8_t* prefix_suffix;
  const uint16_t* prefix_suffix_map;
  uint32_t num_transforms;
  const uint8_t* transforms;  // triplets: prefix id, kind, suffix id
};
const BrotliDictionaryAbi* BrotliGetDictionary(void);
const BrotliTransformsAbi* BrotliGetTransforms(void);
extern const uint8_t _kBrotliContextLookupTable[2048];
}

namespace vartl::brotli::detail {
namespace {

constexpr size_t kDictionarySize = 122784;
constexpr uint32_t kNumTransforms = 121;

[[noreturn]] void Unexpected(const std::string& what) {
  throw core::New("brotli: unexpected static dictionary in libbrotlicommon: " + what);
}

// Lays ranges end to end: a code with b extra bits covers 2^b values, so the next base is that
// much higher. Block lengths start at 1 with 2 bits each, giving bases 1, 5, 9.
void FillRanges(Range* out, const uint8_t* bits, unsigned n, uint32_t base) {
  for (unsigned i = 0; i < n; i++) {
    out[i] = {base, bits[i]};
    base += 1u << bits[i];
  }
}

Tables Build() {
  Tables t{};
  static const uint8_t kBlockBits[26] = {2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 7, 8, 9, 10, 11, 12, 13, 24};
  static const uint8_t kInsertBits[24] = {0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7, 8, 9, 10, 12, 14, 24};
  static const uint8_t kCopyBits[24] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7, 8, 9, 10, 24};
  FillRanges(t.block_len, kBlockBits, 26, 1);
  FillRanges(t.insert_len, kInsertBits, 24, 0);
  FillRanges(t.copy_len, kCopyBits, 24, 2);
  // Cells of 64 symbols: insert code base, copy code base.
  static const uint8_t kCells[11][2] = {{0, 0}, {0, 8}, {0, 0}, {0, 8}, {8, 0}, {8, 8}, {0, 16}, {16, 0}, {8, 16}, {16, 8}, {16, 16}};
  for (unsigned s = 0; s < 704; s++) {
    // Symbol 200 falls in cell 3, {0, 8}: its bits 3 to 5 give insert code 0 + 1 and its low three
    // bits copy code 8 + 0. Cells 0 and 1 repeat the bases of cells 2 and 3 but imply the
    // distance.
    unsigned cell = s >> 6;
    t.iac[s] = {uint8_t(kCells[cell][0] + ((s >> 3) & 7)), uint8_t(kCells[cell][1] + (s & 7)), cell < 2};
  }

  const BrotliDictionaryAbi* d = BrotliGetDictionary();
  if (d == nullptr || d->data == nullptr) Unexpected("no dictionary");
  if (d->data_size != kDictionarySize) Unexpected("size " + std::to_string(d->data_size));
  uint32_t offset = 0;
  for (unsigned len = 0; len < 25; len++) {
    unsigned bits = d->size_bits_by_length[len];
    if ((len < 4 && bits != 0) || (len >= 4 && (bits == 0 || bits > 24))) Unexpected("index bits");
    if (len >= 4 && d->offsets_by_length[len] != offset) Unexpected("word offsets");
    t.dict_offset[len] = offset;
    t.dict_bits[len] = uint8_t(bits);
    // A length has 2^bits words of len bytes, so 10 index bits at length 4 move the offset on by
    // 4096. The final sum must equal the data size, which ties the index bits to the data.
    if (len >= 4) offset += len << bits;
  }
  if (offset != kDictionarySize) Unexpected("word table size");
  t.dict = d->data;

  const BrotliTransformsAbi* tr = BrotliGetTransforms();
  if (tr == nullptr || tr->num_transforms != kNumTransforms) Unexpected("transform count");
  auto affix = [&](unsigned id) {
    const uint8_t* p = tr->prefix_suffix + tr->prefix_suffix_map[id];
    // The length byte and its text must end within the affix data, and the text may have at most
    // 16 bytes.
    if (size_t(p - tr->prefix_suffix) + 1 + p[0] > tr->prefix_suffix_size || p[0] > 16) Unexpected("affixes");
    return p;
  };
  for (unsigned i = 0; i < kNumTransforms; i++) {
    const uint8_t* x = tr->transforms + 3 * i;
    if (x[1] > 20) Unexpected("transform kind");
    t.transforms[i] = {affix(x[0]), affix(x[2]), x[1]};
  }
  // The first transforms of the format: "" identity "", "" identity " ",
  // " " identity " ", "" omit-first-1 "", "" uppercase-first " ".
  auto is = [](const uint8_t* a, const char* s) { return a[0] == std::strlen(s) && std::memcmp(a + 1, s, a[0]) == 0; };
  const auto& tf = t.transforms;
  if (!(is(tf[0].prefix, "") && tf[0].kind == 0 && is(tf[0].suffix, "") && is(tf[1].suffix, " ") &&
        is(tf[2].prefix, " ") && tf[3].kind == 12 && tf[4].kind == 10 && is(tf[4].suffix, " "))) {
    Unexpected("transforms");
  }

  for (unsigned m = 0; m < 4; m++) t.context_lut[m] = _kBrotliContextLookupTable + 512 * m;
  // LSB6 and MSB6 contexts come from the previous byte alone.
  for (unsigned b = 0; b < 256; b++) {
    // The second half must be zero so that OR-ing it in changes nothing. For byte 0xC5 the
    // expected contexts are 0x05 in mode 0 and 0x31 in mode 1.
    if (t.context_lut[0][b] != (b & 0x3f) || t.context_lut[0][256 + b] != 0 || t.context_lut[1][b] != (b >> 2) ||
        t.context_lut[1][256 + b] != 0) {
      Unexpected("context tables");
    }
  }
  return t;
}

}  // namespace

const Tables& GetTables() {
  // If Build throws, the static stays uninitialised and the next call tries again.
  static const Tables t = Build();
  return t;
}

}  // namespace vartl::brotli::detail
