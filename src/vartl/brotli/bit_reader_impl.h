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

#include <cstdint>
#include <cstring>

#include "core/error.h"
#include "core/io/input.h"

namespace vartl::brotli::detail {

class BitReader {
 public:
  void Init(core::io::BufferedInput* in, int64_t count, uint64_t val, unsigned bits) {
    in_ = in;
    base_ = p_ = end_ = nullptr;
    consumed_ = count;
    val_ = val;
    bits_ = bits;
  }

  int64_t Count() const { return consumed_ + (p_ - base_); }
  unsigned Bits() const { return bits_; }
  uint64_t Val() const { return bits_ >= 64 ? val_ : val_ & ((uint64_t{1} << bits_) - 1); }

  // Tops the buffer up to at least 56 bits when eight bytes are at hand;
  // otherwise takes what the input has, up to 64 bits.
  __attribute__((always_inline)) void Refill() {
    if (end_ - p_ >= 8) {
      if (bits_ >= 57) return;
      uint64_t w;
      std::memcpy(&w, p_, 8);
      // Bits above bits_ are zero or already these very bytes (put there
      // by the previous refill at the same positions), so OR is exact.
      val_ |= w << bits_;
      unsigned k = (63 - bits_) >> 3;
      p_ += k;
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
  uint32_t Peek(unsigned n) const { return uint32_t(val_ & ((uint64_t{1} << n) - 1)); }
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
    while (n > 0 && bits_ >= 8) {
      if (dst) *dst++ = uint8_t(val_);
      Skip(8);
      n--;
    }
    val_ = Val();  // the bytes ahead are taken raw, not through the buffer
    while (n > 0) {
      if (p_ == end_ && !NextView()) throw core::ErrUnexpectedEOF();
      size_t k = std::min(n, size_t(end_ - p_));
      if (dst) {
        std::memcpy(dst, p_, k);
        dst += k;
      }
      p_ += k;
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
      uint64_t w;
      std::memcpy(&w, p, 8);
      val |= w << bits;
      unsigned k = (63 - bits) >> 3;
      p += k;
      bits += 8 * k;
    }
  };
  Fast Take() const { return {val_, bits_, p_, end_}; }
  void Put(const Fast& f) {
    val_ = f.val;
    bits_ = f.bits;
    p_ = f.p;
  }

  // Gives whole unread bytes of the lent view back and consumes the rest.
  void Sync() {
    if (base_ == nullptr) return;
    unsigned back = bits_ / 8;
    if (int64_t(back) > p_ - base_) back = unsigned(p_ - base_);
    p_ -= back;
    bits_ -= 8 * back;
    val_ = Val();
    size_t used = size_t(p_ - base_);
    in_->Consume(used);
    consumed_ += int64_t(used);
    base_ = p_ = end_ = nullptr;
  }

 private:
  void RefillSlow() {
    val_ = Val();
    while (bits_ <= 56) {
      if (p_ == end_ && !NextView()) return;
      val_ |= uint64_t(*p_++) << bits_;
      bits_ += 8;
    }
  }
  void NeedSlow(unsigned n) {
    val_ = Val();
    while (bits_ < n) {
      if (p_ == end_ && !NextView()) throw core::ErrUnexpectedEOF();
      val_ |= uint64_t(*p_++) << bits_;
      bits_ += 8;
    }
  }
  bool NextView() {
    if (base_ != nullptr) {
      in_->Consume(size_t(end_ - base_));
      consumed_ += end_ - base_;
    }
    core::io::ConstByteSpan v = in_->Borrow();
    base_ = p_ = reinterpret_cast<const uint8_t*>(v.data());
    end_ = p_ + v.size();
    if (v.empty()) {
      base_ = p_ = end_ = nullptr;
      return false;
    }
    return true;
  }

  core::io::BufferedInput* in_ = nullptr;
  const uint8_t* base_ = nullptr;  // start of the lent view (not yet consumed)
  const uint8_t* p_ = nullptr;     // next byte to take
  const uint8_t* end_ = nullptr;
  int64_t consumed_ = 0;  // bytes consumed before base_
  uint64_t val_ = 0;      // lowest bits_ bits are the next bits; above: zero or the bytes that follow
  unsigned bits_ = 0;
};

}  // namespace vartl::brotli::detail
