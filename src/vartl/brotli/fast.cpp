// The fast path of the command loop: whole commands decoded with the bit
// reader and the window position in locals, as long as the command fits in
// the window buffer and the input's lent view holds enough bytes that the
// bit buffer can be topped up without checks. Anything else (the buffer's
// end, the view's end, a copy that wraps, a dictionary word) stops it with
// the members in the state the general loop in decoder.cpp takes over.
#include <algorithm>
#include <cstring>

#include "vartl/brotli/decoder_impl.h"

namespace vartl::brotli::detail {

namespace {

// Bytes the view must hold at a command's start and before its distance:
// enough for every refill up to the next check, block switches included.
constexpr ptrdiff_t kCommandMargin = 32;

__attribute__((always_inline)) inline uint32_t TakeBits(BitReader::Fast& f, unsigned n) {  // n <= 24
  uint32_t v = uint32_t(f.val & ((uint64_t{1} << n) - 1));
  f.val >>= n;
  f.bits -= n;
  return v;
}

__attribute__((always_inline)) inline void Move16(uint8_t* dst, const uint8_t* from) {
  uint8_t w[16];
  std::memcpy(w, from, 16);
  std::memcpy(dst, w, 16);
}

// Copies 2 to 15 bytes that do not overlap: every byte read before any is
// written, and no byte outside [from, from + n) or [dst, dst + n) touched.
__attribute__((always_inline)) inline void CopyShort(uint8_t* dst, const uint8_t* from, int64_t n) {
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else {
    uint8_t a = from[0], b = from[1], c = from[n - 1];
    dst[0] = a;
    dst[1] = b;
    dst[n - 1] = c;
  }
}

// Copies n bytes from `dist` bytes back. REQUIRES: [dst - dist, dst + n)
// inside the buffer.
__attribute__((always_inline)) inline void CopyBack(uint8_t* dst, int64_t n, int64_t dist) {
  const uint8_t* from = dst - dist;
  if (dist >= n) {
    std::memcpy(dst, from, size_t(n));
  } else if (dist == 1) {
    std::memset(dst, *from, size_t(n));
  } else if (dist >= 8) {
    // Each eight-byte chunk reads bytes written before it.
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, from + i, 8);
      std::memcpy(dst + i, &w, 8);
    }
    for (; i < n; i++) dst[i] = from[i];
  } else {
    for (int64_t i = 0; i < n; i++) dst[i] = from[i];
  }
}

}  // namespace

void Decoder::FastCommands() {
  uint8_t* const h = hist_.data();
  const int64_t len = int64_t(hist_.size());
  int64_t wr = wr_;
  int64_t blk = blk_len_;
  BitReader::Fast f = br_.Take();
  auto put = [&] {
    wr_ = wr;
    blk_len_ = blk;
    br_.Put(f);
  };
  // Leaves a command after its header: the general loop goes on from its
  // literals (or, with ins == 0, from its distance).
  auto leave = [&](int64_t ins, int64_t cpy, bool dz) {
    ins_len_ = ins;
    cpy_len_ = cpy;
    dist_zero_ = dz;
    step_state_ = 1;
    put();
  };
  const Tables::Iac* const iac = t_.iac;
  const Range* const ins_ranges = t_.insert_len;
  const Range* const cpy_ranges = t_.copy_len;

  while (blk > 0 && f.end - f.p >= kCommandMargin) {
    if (iac_blk_.type_len == 0) {
      br_.Put(f);
      BlockSwitch(iac_blk_);
      f = br_.Take();
    }
    iac_blk_.type_len--;
    if (f.bits < 48) f.Refill();
    const Tables::Iac cell = iac[PrefixDecoder::DecodeWith(iac_blk_.trees[iac_blk_.types[0]].Table(), f)];
    const Range ir = ins_ranges[cell.insert];
    const Range cr = cpy_ranges[cell.copy];
    int64_t ins = int64_t(ir.base) + TakeBits(f, ir.bits);  // at least 33 bits were there
    if (f.bits < 56) f.Refill();
    int64_t cpy = int64_t(cr.base) + TakeBits(f, cr.bits);
    bool dz = cell.implicit_distance;
    if (ins > blk) {
      put();
      ThrowCorrupted();
    }
    if (cpy > len - wr - ins) {  // does not fit before the buffer's end
      leave(ins, cpy, dz);
      return;
    }

    if (ins > 0) {
      uint8_t p1, p2;
      // The two bytes before wr, across the wrap; zeros before the start.
      if (wr >= 2) {
        p1 = h[wr - 1];
        p2 = h[wr - 2];
      } else if (wr == 1) {
        p1 = h[0];
        p2 = full_ ? h[len - 1] : 0;
      } else {
        p1 = full_ ? h[len - 1] : 0;
        p2 = full_ ? h[len - 2] : 0;
      }
      uint8_t* const out = h + wr;
      int64_t i = 0;
      bool short_input = false;
      int64_t type_len = lit_blk_.type_len;
      while (i < ins) {
        if (type_len == 0) {
          br_.Put(f);
          BlockSwitch(lit_blk_);
          f = br_.Take();
          type_len = lit_blk_.type_len;
          cmode_ = cmodes_[lit_blk_.types[0]];
          lit_map_off_ = size_t(64) * lit_blk_.types[0];
        }
        const int64_t stop = i + std::min(ins - i, type_len);
        const int64_t from = i;
        const int16_t one = lit_trivial_[lit_blk_.types[0]];
        if (one >= 0) {
          // Every context of this block type maps to one tree.
          const uint32_t* tree = lit_tables_[size_t(one)];
          while (i < stop) {
            if (f.bits < 3 * kMaxCodeLength) {
              if (f.end - f.p < 8) {
                short_input = true;
                break;
              }
              f.Refill();
            }
            out[i++] = uint8_t(PrefixDecoder::DecodeWith(tree, f));
            if (i == stop) break;
            out[i++] = uint8_t(PrefixDecoder::DecodeWith(tree, f));
            if (i == stop) break;
            out[i++] = uint8_t(PrefixDecoder::DecodeWith(tree, f));
          }
          if (i >= 2) {
            p1 = out[i - 1];
            p2 = out[i - 2];
          } else if (i == 1) {
            p2 = p1;
            p1 = out[0];
          }
        } else {
          const uint8_t* lut = t_.context_lut[cmode_];
          const uint8_t* map = lit_map_.data() + lit_map_off_;
          const uint32_t* const* trees = lit_tables_.data();
          while (i < stop) {
            if (f.bits < 2 * kMaxCodeLength) {
              if (f.end - f.p < 8) {
                short_input = true;
                break;
              }
              f.Refill();
            }
            uint8_t b = uint8_t(PrefixDecoder::DecodeWith(trees[map[lut[p1] | lut[256 + p2]]], f));
            out[i++] = b;
            p2 = p1;
            p1 = b;
            if (i == stop) break;
            b = uint8_t(PrefixDecoder::DecodeWith(trees[map[lut[p1] | lut[256 + p2]]], f));
            out[i++] = b;
            p2 = p1;
            p1 = b;
          }
        }
        type_len -= i - from;
        if (short_input) break;
      }
      lit_blk_.type_len = type_len;
      wr += i;
      blk -= i;
      if (short_input) {
        leave(ins - i, cpy, dz);
        return;
      }
    }
    if (blk == 0) break;  // no copy part

    if (f.end - f.p < kCommandMargin) {
      leave(0, cpy, dz);
      return;
    }
    int64_t dist;
    if (!dz) {
      if (dist_blk_.type_len == 0) {
        br_.Put(f);
        BlockSwitch(dist_blk_);
        f = br_.Take();
        dist_map_off_ = size_t(4) * dist_blk_.types[0];
      }
      dist_blk_.type_len--;
      if (f.bits < 48) f.Refill();
      unsigned ctx = cpy > 4 ? 3 : unsigned(cpy - 2);
      unsigned code = PrefixDecoder::DecodeWith(dist_blk_.trees[dist_map_[dist_map_off_ + ctx]].Table(), f);
      if (code == 0) {
        dz = true;
        dist = dists_[0];
      } else if (code < 16) {
        static const uint8_t kIndex[16] = {0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
        static const int8_t kDelta[16] = {0, 0, 0, 0, -1, 1, -2, 2, -3, 3, -1, 1, -2, 2, -3, 3};
        dist = dists_[kIndex[code]] + kDelta[code];
      } else if (code < 16 + ndirect_) {
        dist = code - 15;
      } else {
        unsigned x = code - ndirect_ - 16;
        unsigned nbits = 1 + (x >> (npostfix_ + 1));
        unsigned hcode = x >> npostfix_;
        unsigned lcode = x & ((1u << npostfix_) - 1);
        int64_t offset = (int64_t(2 + (hcode & 1)) << nbits) - 4;
        dist = ((offset + TakeBits(f, nbits)) << npostfix_) + lcode + ndirect_ + 1;
      }
    } else {
      dist = dists_[0];
    }
    if (dist < 1) {
      put();
      ThrowCorrupted();
    }
    const int64_t max_distance = full_ ? size_ : wr;
    if (dist > max_distance) {
      // A dictionary word: built and copied by the general loop.
      dist_ = dist;
      cpy_len_ = cpy;
      dist_zero_ = dz;
      ins_len_ = 0;
      put();
      BuildWord(max_distance);
      step_state_ = 3;
      return;
    }
    if (!dz) {
      dists_[3] = dists_[2];
      dists_[2] = dists_[1];
      dists_[1] = dists_[0];
      dists_[0] = dist;
    }
    if (cpy > blk) {
      put();
      ThrowCorrupted();
    }
    int64_t src = wr - dist;
    if (src < 0) src += len;  // the window has wrapped
    if (src + cpy > len) {
      // The source runs over the buffer's end.
      dist_ = dist;
      cpy_len_ = cpy;
      dist_zero_ = dz;
      ins_len_ = 0;
      step_state_ = 2;
      put();
      return;
    }
    uint8_t* dst = h + wr;
    const uint8_t* from = h + src;
    if (cpy < 16 && dist >= cpy) {
      CopyShort(dst, from, cpy);
    } else if (cpy <= 64 && dist >= 16 && from < dst) {
      // Sixteen bytes at a time, each chunk read before it is written over
      // (bytes it reads that this copy writes were written by an earlier
      // chunk); the last chunk ends at the copy's end and rewrites some
      // bytes with the values they already have.
      int64_t i = 0;
      for (; i + 16 < cpy; i += 16) Move16(dst + i, from + i);
      Move16(dst + cpy - 16, from + cpy - 16);
    } else if (from < dst) {
      CopyBack(dst, cpy, dist);
    } else {
      std::memmove(dst, from, size_t(cpy));  // from the older end of a wrapped window
    }
    wr += cpy;
    blk -= cpy;
  }
  put();
}

}  // namespace vartl::brotli::detail
