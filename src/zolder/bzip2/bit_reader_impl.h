// Bit reader of the bzip2 decoder (private). Bits are taken most significant
// first from a 64-bit buffer that is refilled eight bytes at a time from the
// input's lent buffer, so the hot loops pay no call per byte.
//
// Offsets count the bytes taken into the buffer. Sync, called whenever the
// decoder returns to its caller, gives whole unread bytes back to the input
// (as long as they still sit in the lent view) and consumes the rest, so at
// a safe point fewer than 8 bits stay buffered and Count() is exact.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>

#include "core/error.h"
#include "core/io/input.h"
#include "core/io/lent_view.h"

namespace zolder::bzip2::detail {

class BitReader {
 public:
  void Init(core::io::BufferedInput* in, int64_t count, uint64_t n, unsigned bits) {
    v_.Init(in, count);
    n_ = n;
    bits_ = bits;
  }

  // Bytes taken from the input so far.
  int64_t Count() const { return v_.Count(); }
  uint64_t N() const { return bits_ == 0 ? 0 : (bits_ >= 64 ? n_ : n_ & ((uint64_t{1} << bits_) - 1)); }
  unsigned Bits() const { return bits_; }

  // Fills the buffer as far as the lent view allows (at least 57 bits when
  // eight bytes are at hand).
  void Fill() {
    if (v_.end - v_.p >= 8) {
      uint64_t w;
      std::memcpy(&w, v_.p, 8);
      w = __builtin_bswap64(w);
      if (bits_ == 0) {
        n_ = w;
        bits_ = 64;
        v_.p += 8;
        return;
      }
      unsigned k = (64 - bits_) >> 3;
      if (k == 0) return;
      n_ = (n_ << (8 * k)) | (w >> (64 - 8 * k));
      bits_ += 8 * k;
      v_.p += k;
      return;
    }
    FillSlow();
  }

  // Makes at least k (<= 57) bits available; throws core::ErrUnexpectedEOF()
  // when the input ends first.
  void Need(unsigned k) {
    if (bits_ < k) {
      Fill();
      if (bits_ < k) NeedSlow(k);
    }
  }

  // The next k bits (k <= 32). REQUIRES: Bits() >= k.
  uint32_t Peek(unsigned k) const {
    assert(bits_ >= k);
    return uint32_t(n_ >> (bits_ - k)) & uint32_t((uint64_t{1} << k) - 1);
  }
  void Skip(unsigned k) { bits_ -= k; }

  uint32_t ReadBits(unsigned k) {
    Need(k);
    uint32_t v = Peek(k);
    bits_ -= k;
    return v;
  }
  uint64_t ReadBits64(unsigned k) {  // k <= 48
    Need(k);
    uint64_t v = (n_ >> (bits_ - k)) & ((uint64_t{1} << k) - 1);
    bits_ -= k;
    return v;
  }
  bool ReadBit() { return ReadBits(1) != 0; }

  // Drops the buffered bits up to the next byte boundary.
  void Align() { bits_ &= ~7u; }

  // One byte at a byte boundary; false at a clean end of input.
  bool TryReadByte(uint8_t* b) {
    if (bits_ < 8) {
      Fill();
      if (bits_ < 8) return false;
    }
    *b = uint8_t(Peek(8));
    bits_ -= 8;
    return true;
  }

  // Gives whole unread bytes of the lent view back and consumes the rest.
  void Sync() {
    if (v_.base == nullptr) return;
    const unsigned back = v_.Unread(bits_ / 8);
    bits_ -= 8 * back;
    n_ >>= 8 * back;
    v_.Release();
  }

 private:
  void FillSlow() {
    while (bits_ <= 56) {
      if (v_.p == v_.end && !v_.Next()) return;
      n_ = (n_ << 8) | *v_.p++;
      bits_ += 8;
    }
  }
  void NeedSlow(unsigned k) {
    while (bits_ < k) {
      if (v_.p == v_.end && !v_.Next()) throw core::ErrUnexpectedEOF();
      n_ = (n_ << 8) | *v_.p++;
      bits_ += 8;
    }
  }

  core::io::LentView v_;
  uint64_t n_ = 0;        // lowest bits_ bits are the next bits, MSB first
  unsigned bits_ = 0;
};

}  // namespace zolder::bzip2::detail
