// Bit reader of the brotli decoder (private). Bits are taken least
// significant first from a 64-bit buffer that is refilled eight bytes at a
// time from the input's lent buffer, so the hot loops pay no call per byte.
//
// Count() counts the bytes taken into the buffer. Sync, called whenever the
// decoder returns to its caller, gives whole unread bytes back to the input
// (as long as they still sit in the lent view) and consumes the rest, so at
// a safe point the input's position is Count() and the buffered bits are
// the unread ones of the bytes before it.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>

#include "core/error.h"
#include "core/io/input.h"
#include "core/io/lent_view.h"

namespace vartl::brotli::detail {

class BitReader {
 public:
  void Init(core::io::BufferedInput* in, int64_t count, uint64_t val, unsigned bits) {
    v_.Init(in, count);
    val_ = val;
    bits_ = bits;
  }

  int64_t Count() const { return v_.Count(); }
  unsigned Bits() const { return bits_; }
  uint64_t Val() const { return bits_ >= 64 ? val_ : val_ & ((uint64_t{1} << bits_) - 1); }

  // Tops the buffer up to at least 56 bits when eight bytes are at hand;
  // otherwise takes what the input has, up to 64 bits.
  __attribute__((always_inline)) void Refill() {
    if (v_.end - v_.p >= 8) {
      if (bits_ >= 57) return;
      uint64_t w;
      std::memcpy(&w, v_.p, 8);
      // Bits above bits_ are zero or already these very bytes (put there
      // by the previous refill at the same positions), so OR is exact.
      val_ |= w << bits_;
      unsigned k = (63 - bits_) >> 3;
      v_.p += k;
      bits_ += 8 * k;
      return;
    }
    RefillSlow();
  }

  // Makes at least n (<= 56) bits available; throws core::ErrUnexpectedEOF()
  // when the input ends first.
  __attribute__((always_inline)) void Need(unsigned n) {
    if (bits_ < n) {
      Refill();
      if (bits_ < n) NeedSlow(n);
    }
  }

  // The next n bits (n <= 32) without consuming them. REQUIRES: Bits() >= n.
  uint32_t Peek(unsigned n) const {
    assert(bits_ >= n);
    return uint32_t(val_ & ((uint64_t{1} << n) - 1));
  }
  uint64_t PeekAll() const { return val_; }
  void Skip(unsigned n) {
    val_ >>= n;
    bits_ -= n;
  }
  __attribute__((always_inline)) uint32_t ReadBits(unsigned n) {  // n <= 32
    Need(n);
    uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  // The bits up to the next byte boundary.
  uint32_t ReadPads() { return ReadBits(bits_ & 7); }

  // Copies n raw bytes at a byte boundary (buffered whole bytes first);
  // dst may be null to skip them. Throws core::ErrUnexpectedEOF() when the
  // input ends first. REQUIRES: Bits() % 8 == 0.
  void ReadBytes(uint8_t* dst, size_t n) {
    assert(bits_ % 8 == 0);
    while (n > 0 && bits_ >= 8) {
      if (dst) *dst++ = uint8_t(val_);
      Skip(8);
      n--;
    }
    val_ = Val();  // the bytes ahead are taken raw, not through the buffer
    while (n > 0) {
      if (v_.p == v_.end && !v_.Next()) throw core::ErrUnexpectedEOF();
      size_t k = std::min(n, size_t(v_.end - v_.p));
      if (dst) {
        std::memcpy(dst, v_.p, k);
        dst += k;
      }
      v_.p += k;
      n -= k;
    }
  }

  // The state as plain values, for hot loops that keep it in registers
  // (byte stores elsewhere in the loop would otherwise force it through
  // memory). Put it back before any other call on the reader.
  struct Fast {
    uint64_t val;
    unsigned bits;
    const uint8_t* p;
    const uint8_t* end;
    // Tops up to at least 56 bits. REQUIRES: end - p >= 8.
    void Refill() {
      assert(end - p >= 8);
      uint64_t w;
      std::memcpy(&w, p, 8);
      val |= w << bits;
      unsigned k = (63 - bits) >> 3;
      p += k;
      bits += 8 * k;
    }
  };
  Fast Take() const { return {val_, bits_, v_.p, v_.end}; }
  void Put(const Fast& f) {
    val_ = f.val;
    bits_ = f.bits;
    v_.p = f.p;
  }

  // Gives whole unread bytes of the lent view back and consumes the rest.
  void Sync() {
    if (v_.base == nullptr) return;
    const unsigned back = v_.Unread(bits_ / 8);
    bits_ -= 8 * back;
    val_ = Val();
    v_.Release();
  }

 private:
  void RefillSlow() {
    val_ = Val();
    while (bits_ <= 56) {
      if (v_.p == v_.end && !v_.Next()) return;
      val_ |= uint64_t(*v_.p++) << bits_;
      bits_ += 8;
    }
  }
  void NeedSlow(unsigned n) {
    val_ = Val();
    while (bits_ < n) {
      if (v_.p == v_.end && !v_.Next()) throw core::ErrUnexpectedEOF();
      val_ |= uint64_t(*v_.p++) << bits_;
      bits_ += 8;
    }
  }

  core::io::LentView v_;
  uint64_t val_ = 0;      // lowest bits_ bits are the next bits; above: zero or the bytes that follow
  unsigned bits_ = 0;
};

}  // namespace vartl::brotli::detail
