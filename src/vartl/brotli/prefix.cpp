/*
 * Builds the lookup tables for prefix codes and decodes symbols through them. ReadPrefixCode turns
 * a code's description in the stream into one length per symbol, and Build turns the lengths into
 * a root table followed, in the same vector, by second-level tables for codes longer than
 * kRootBits. An entry keeps its bit count in the low byte and its symbol or table offset above it.
 * DecodeSlow follows the same entries but checks that the bits exist before it consumes them.
 */
#include <algorithm>
#include <utility>

#include "vartl/brotli/brotli.h"
#include "vartl/brotli/prefix_impl.h"

namespace vartl::brotli::detail {

[[noreturn]] void ThrowCorrupted() { throw ErrCorrupted(); }
[[noreturn]] void ThrowInvalid() { throw ErrInvalid(); }

namespace {

// Canonical codes are numbered from their first bit down, while the reader delivers the first bit
// lowest, so a code must be reversed before it can index a table: 110 becomes 011.
uint32_t Reverse(uint32_t code, unsigned len) {
  uint32_t r = 0;
  for (unsigned i = 0; i < len; i++) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

// An hskip of 2 or 3 starts further along this order, which leaves the lengths of the skipped
// symbols at zero.
constexpr uint8_t kCodeLengthOrder[18] = {1, 2, 3, 4, 0, 5, 17, 6, 16, 7, 8, 9, 10, 11, 12, 13, 14, 15};

const PrefixDecoder& CodeLengthCodeDecoder() {
  static const PrefixDecoder d = [] {
    PrefixDecoder p;
    const uint8_t lens[6] = {2, 4, 3, 2, 2, 4};
    p.Build(lens, 6);
    return p;
  }();
  return d;
}

void BuildSingle(PrefixDecoder& d, unsigned sym) {
  uint8_t lens[704] = {};
  lens[sym] = 1;  // Build turns a lone symbol into a zero-bit code
  d.Build(lens, sym + 1);
}

}  // namespace

// REQUIRES: count <= 704, the size of `sorted`. Throws when no symbol is used, a length exceeds
// kMaxCodeLength, or two or more lengths do not form a complete code.
void PrefixDecoder::Build(const uint8_t* lengths, unsigned count) {
  unsigned counts[kMaxCodeLength + 1] = {};
  unsigned used = 0, max_len = 0, single = 0;
  for (unsigned s = 0; s < count; s++) {
    unsigned l = lengths[s];
    if (l == 0) continue;
    if (l > kMaxCodeLength) ThrowCorrupted();
    counts[l]++;
    used++;
    single = s;
    max_len = std::max(max_len, l);
  }
  if (used == 0) ThrowCorrupted();
  if (used == 1) {
    table_.assign(size_t(1) << kRootBits, single << 8);  // costs no bits
    return;
  }
  // Complete: the lengths fill the code space exactly.
  uint32_t space = 0;
  for (unsigned l = 1; l <= max_len; l++) space += counts[l] << (kMaxCodeLength - l);
  if (space != (1u << kMaxCodeLength)) ThrowCorrupted();

  uint32_t next_code[kMaxCodeLength + 2] = {};
  for (unsigned l = 1, code = 0; l <= max_len; l++) {
    // Lengths 1, 2, 3, 3 give first codes 0, 10 and 110.
    code = (code + (l > 1 ? counts[l - 1] : 0)) << 1;
    next_code[l] = code;
  }
  // Symbols sorted by length, then value: canonical order.
  uint16_t sorted[704];
  unsigned offs[kMaxCodeLength + 2] = {};
  for (unsigned l = 1; l <= max_len; l++) offs[l + 1] = offs[l] + counts[l];
  for (unsigned s = 0; s < count; s++) {
    if (lengths[s] != 0) sorted[offs[lengths[s]]++] = uint16_t(s);
  }

  const unsigned root_bits_ = kRootBits;
  const uint32_t root_mask_ = (1u << kRootBits) - 1;
  table_.assign(size_t(1) << root_bits_, 0);
  unsigned remaining[kMaxCodeLength + 1];
  std::copy(counts, counts + kMaxCodeLength + 1, remaining);
  uint32_t current_root = ~0u;
  size_t sub_offset = 0;
  unsigned sub_bits = 0;
  for (unsigned i = 0; i < used; i++) {
    unsigned sym = sorted[i];
    unsigned len = lengths[sym];
    uint32_t rev = Reverse(next_code[len]++, len);
    if (len <= root_bits_) {
      // The bits above a short code belong to whatever follows it, so every root index ending in
      // these len bits gets the same entry.
      for (uint32_t j = rev; j <= root_mask_; j += 1u << len) table_[j] = (sym << 8) | len;
      remaining[len]--;
      continue;
    }
    uint32_t root = rev & root_mask_;
    if (root != current_root) {
      // A new second-level table, as large as the codes under this root
      // index need (they come in a row in canonical order).
      unsigned curr = len - root_bits_;
      int left = 1 << curr;
      // Widens the table until the codes still unplaced fill it, which is why `remaining` must
      // drop with each placed code. With one code of kRootBits + 1 bits and two of one bit more,
      // left goes 2, 1, 2, 0 and the table gets four entries.
      while (curr + root_bits_ < max_len) {
        left -= int(remaining[curr + root_bits_]);
        if (left <= 0) break;
        curr++;
        left <<= 1;
      }
      sub_bits = curr;
      sub_offset = table_.size();
      table_.resize(sub_offset + (size_t(1) << sub_bits), 0);
      // Bit 0x80 marks a link to a second-level table.
      table_[root] = uint32_t(sub_offset << 8) | 0x80 | sub_bits;
      current_root = root;
    }
    unsigned sub_len = len - root_bits_;
    for (uint32_t j = rev >> root_bits_; j < (1u << sub_bits); j += 1u << sub_len) {
      table_[sub_offset + j] = (sym << 8) | sub_len;
    }
    remaining[len]--;
  }
}

uint32_t PrefixDecoder::DecodeSlow(BitReader& br) const {
  if (table_.empty()) ThrowInvalid();
  // Near the end of the input: the buffered bits above Bits() are zero.
  const unsigned root_bits_ = kRootBits;
  uint64_t v = br.PeekAll() & ((uint64_t{1} << br.Bits()) - 1);
  uint32_t e = table_[v & ((1u << kRootBits) - 1)];
  unsigned need = e & 0xff;
  if (e & 0x80) {
    unsigned sub = e & 0x7f;
    uint32_t e2 = table_[(e >> 8) + ((v >> root_bits_) & ((1u << sub) - 1))];
    need = root_bits_ + (e2 & 0xff);
    // Missing bits read as zeros and may select a longer code; comparing the full length with
    // Bits() catches that before anything is consumed.
    if (br.Bits() < need) throw core::ErrUnexpectedEOF();
    br.Skip(need);
    return e2 >> 8;
  }
  if (br.Bits() < need) throw core::ErrUnexpectedEOF();
  br.Skip(need);
  return e >> 8;
}

// REQUIRES: alphabet <= 704. Overwrites `scratch` with the code that the symbol lengths are
// themselves written in, unless the symbols are listed directly (hskip 1).
void ReadPrefixCode(BitReader& br, unsigned alphabet, PrefixDecoder& out, PrefixDecoder& scratch) {
  uint32_t hskip = br.ReadBits(2);
  uint8_t lens[704] = {};
  if (hskip == 1) {
    unsigned nsym = br.ReadBits(2) + 1;
    // An alphabet of 704 takes 10 bits, so values from 704 to 1023 can be read and have to be
    // rejected.
    unsigned abits = 0;
    while ((1u << abits) < alphabet) abits++;
    unsigned syms[4];
    for (unsigned i = 0; i < nsym; i++) {
      syms[i] = br.ReadBits(abits);
      if (syms[i] >= alphabet) ThrowCorrupted();
      for (unsigned j = 0; j < i; j++) {
        if (syms[j] == syms[i]) ThrowCorrupted();
      }
    }
    static const uint8_t kLens[5][4] = {{0, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 2, 0}, {2, 2, 2, 2}, {1, 2, 3, 3}};
    if (nsym == 1) {
      BuildSingle(out, syms[0]);
      return;
    }
    const uint8_t* l = kLens[nsym - 1];
    if (nsym == 4 && br.ReadBits(1)) l = kLens[4];
    for (unsigned i = 0; i < nsym; i++) lens[syms[i]] = l[i];
    out.Build(lens, alphabet);
    return;
  }

  uint8_t clens[18] = {};
  // Counted in 32nds: a length of 2 takes 8. Reading stops once the space is used up, and Build
  // rejects an overshoot.
  int space = 32;
  unsigned num = 0, last = 0;
  const PrefixDecoder& cl = CodeLengthCodeDecoder();
  for (unsigned i = hskip; i < 18; i++) {
    unsigned idx = kCodeLengthOrder[i];
    unsigned v = cl.Decode(br);
    clens[idx] = uint8_t(v);
    if (v != 0) {
      space -= 32 >> v;
      num++;
      last = idx;
      if (space <= 0) break;
    }
  }
  if (num == 0) ThrowCorrupted();
  if (num == 1) {
    BuildSingle(scratch, last);
  } else {
    scratch.Build(clens, 18);
  }

  // A repeat code that comes before any nonzero length repeats 8.
  unsigned symbol = 0, prev_len = 8, repeat = 0, repeat_len = 0, nonzero = 0;
  int sym_space = 32768;
  while (symbol < alphabet && sym_space > 0) {
    unsigned code = scratch.Decode(br);
    if (code < 16) {
      repeat = 0;
      lens[symbol++] = uint8_t(code);
      if (code != 0) {
        prev_len = code;
        sym_space -= 32768 >> code;
        nonzero++;
      }
      continue;
    }
    unsigned extra = code == 16 ? 2 : 3;
    unsigned new_len = code == 16 ? prev_len : 0;
    if (repeat_len != new_len) {
      repeat = 0;
      repeat_len = new_len;
    }
    unsigned old = repeat;
    // Back-to-back repeats of one length extend a single run, and only the growth is written. Code
    // 16 with extra bits 3 gives 6; another with extra bits 1 gives (6 - 2) * 4 + 4 = 20, so 14
    // more lengths.
    if (repeat > 0) repeat = (repeat - 2) << extra;
    repeat += br.ReadBits(extra) + 3;
    unsigned delta = repeat - old;
    if (symbol + delta > alphabet) ThrowCorrupted();
    std::fill(lens + symbol, lens + symbol + delta, uint8_t(repeat_len));
    symbol += delta;
    if (repeat_len != 0) {
      sym_space -= int(delta << (15 - repeat_len));
      nonzero += delta;
    }
  }
  // Build would accept a lone symbol as a zero-bit code, so that case has to be refused here.
  if (nonzero < 2) ThrowCorrupted();
  out.Build(lens, alphabet);
}

// Works in place, each index being read before its value replaces it: 1, 1, 0 becomes 1, 0, 0.
void InverseMoveToFront(uint8_t* values, size_t count) {
  uint8_t mtf[256];
  for (unsigned i = 0; i < 256; i++) mtf[i] = uint8_t(i);
  for (size_t i = 0; i < count; i++) {
    uint8_t idx = values[i];
    uint8_t v = mtf[idx];
    values[i] = v;
    std::memmove(mtf + 1, mtf, idx);
    mtf[0] = v;
  }
}

}  // namespace vartl::brotli::detail
