#include "zolder/flate/huffman.h"

#include <algorithm>
#include <cassert>
#include <mutex>

namespace zolder::flate {
namespace {

// RFC 1951 3.2.5: base values and extra bits of length symbols 257..285
// and of distance symbols 0..29.
constexpr std::array<uint16_t, 29> kLenBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                               15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                               67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLenExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 30> kDistBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

uint32_t EntryFor(Alphabet alphabet, uint32_t sym, uint32_t len) {
  switch (alphabet) {
    case Alphabet::kLitLen:
      if (sym < 256) return Entry::Make(len, Entry::kLiteral, 0, sym);
      if (sym == 256) return Entry::Make(len, Entry::kEndOfBlock, 0, 0);
      if (sym <= 285) return Entry::Make(len, Entry::kLength, kLenExtra[sym - 257], kLenBase[sym - 257]);
      return Entry::Make(len, Entry::kBad, 0, sym);
    case Alphabet::kDist:
      if (sym < 30) return Entry::Make(len, Entry::kLiteral, kDistExtra[sym], kDistBase[sym]);
      return Entry::Make(len, Entry::kBad, 0, sym);
    case Alphabet::kCodeLen:
      return Entry::Make(len, Entry::kSymbol, 0, sym);
  }
  return 0;
}

uint32_t ReverseBits(uint32_t code, int len) {
  uint32_t r = 0;
  for (int i = 0; i < len; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

}  // namespace

bool HuffmanTable::Build(std::span<const uint8_t> lengths, Alphabet alphabet, int pbits) {
  assert(pbits <= kMaxPrimaryBits &&
         std::all_of(lengths.begin(), lengths.end(), [](uint8_t l) { return l <= kMaxCodeBits; }));
  std::array<int, kMaxCodeBits + 1> count{};
  int max_len = 0;
  int codes = 0;
  for (uint8_t l : lengths) {
    if (l == 0) continue;
    ++count[l];
    ++codes;
    max_len = std::max<int>(max_len, l);
  }
  // Kraft: over-subscribed sets are always refused, incomplete ones unless
  // they are empty or a single code of one bit.
  int left = 1;
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    left = (left << 1) - count[len];
    if (left < 0) return false;
  }
  if (left > 0 && !(codes == 0 || (codes == 1 && count[1] == 1))) return false;

  pbits_ = pbits;
  pmask_ = (1u << pbits) - 1;
  const uint32_t bad = Entry::Make(0, Entry::kBad, 0, 0);
  std::fill(primary_.begin(), primary_.begin() + (1u << pbits), bad);
  links_.clear();
  const int sub_bits = std::max(0, max_len - pbits);
  const uint32_t sub_size = 1u << sub_bits;

  std::array<uint32_t, kMaxCodeBits + 2> next{};
  uint32_t code = 0;
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    code = (code + static_cast<uint32_t>(count[len - 1])) << 1;
    next[len] = code;
  }
  next[0] = 0;
  for (uint32_t sym = 0; sym < lengths.size(); ++sym) {
    int len = lengths[sym];
    if (len == 0) continue;
    uint32_t rev = ReverseBits(next[len]++, len);
    uint32_t e = EntryFor(alphabet, sym, static_cast<uint32_t>(len));
    if (len <= pbits) {
      for (uint32_t i = rev; i < (1u << pbits); i += 1u << len) primary_[i] = e;
      continue;
    }
    uint32_t& slot = primary_[rev & pmask_];
    if (Entry::KindOf(slot) != Entry::kSub) {
      uint32_t base = static_cast<uint32_t>(links_.size());
      links_.resize(links_.size() + sub_size, bad);
      slot = Entry::Make(static_cast<uint32_t>(pbits), Entry::kSub, static_cast<uint32_t>(sub_bits), base);
    }
    uint32_t base = Entry::Value(slot);
    for (uint32_t j = rev >> pbits; j < sub_size; j += 1u << (len - pbits)) links_[base + j] = e;
  }
  return true;
}

namespace {
struct Fixed {
  HuffmanTable litlen;
  HuffmanTable dist;
};
const Fixed& GetFixed() {
  static std::once_flag once;
  static Fixed* fixed = nullptr;  // never destroyed
  std::call_once(once, [] {
    auto* f = new Fixed;
    std::array<uint8_t, 288> l{};
    std::fill(l.begin(), l.begin() + 144, 8);
    std::fill(l.begin() + 144, l.begin() + 256, 9);
    std::fill(l.begin() + 256, l.begin() + 280, 7);
    std::fill(l.begin() + 280, l.end(), 8);
    f->litlen.Build(l, Alphabet::kLitLen, HuffmanTable::kMaxPrimaryBits);
    std::array<uint8_t, 32> d{};
    d.fill(5);
    f->dist.Build(d, Alphabet::kDist, 5);
    fixed = f;
  });
  return *fixed;
}
}  // namespace

const HuffmanTable& FixedLitLen() { return GetFixed().litlen; }
const HuffmanTable& FixedDist() { return GetFixed().dist; }

}  // namespace zolder::flate
