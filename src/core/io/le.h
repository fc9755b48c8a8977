// Little-endian integers in a byte buffer: loads at a pointer, and a
// cursor that reads fixed-size fields one after another. Neither checks
// bounds; callers check lengths first.
//
// Thread safety: the loads are pure; a cursor serves one thread.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace core::io {

// A byte of a buffer: std::byte, char or an 8-bit integer.
template <class B>
concept Octet = sizeof(B) == 1 && (std::same_as<B, std::byte> || std::integral<B>);

namespace detail {
template <std::unsigned_integral U, Octet B>
inline U LoadLe(const B* p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof v == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof v == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof v == 8) v = __builtin_bswap64(v);
  }
  return v;
}
}  // namespace detail

// The 16-, 32- and 64-bit little-endian values at `p`.
template <Octet B>
inline uint16_t Le16(const B* p) { return detail::LoadLe<uint16_t>(p); }
template <Octet B>
inline uint32_t Le32(const B* p) { return detail::LoadLe<uint32_t>(p); }
template <Octet B>
inline uint64_t Le64(const B* p) { return detail::LoadLe<uint64_t>(p); }

// Reads fields one after another from a buffer that holds them all.
class LeCursor {
 public:
  // `p` is borrowed; the caller makes sure every field read lies in it.
  template <Octet B>
  explicit LeCursor(const B* p) : p_(reinterpret_cast<const uint8_t*>(p)) {}

  uint8_t U8() { return p_[pos_++]; }
  uint16_t U16() { return Next<uint16_t>(); }
  uint32_t U32() { return Next<uint32_t>(); }
  uint64_t U64() { return Next<uint64_t>(); }
  // The next unsigned field of U's width.
  template <std::unsigned_integral U>
  U Next() {
    U v = detail::LoadLe<U>(p_ + pos_);
    pos_ += sizeof(U);
    return v;
  }
  // Copies the next `n` bytes to `out`.
  void Bytes(void* out, size_t n) {
    std::memcpy(out, p_ + pos_, n);
    pos_ += n;
  }
  size_t Pos() const { return pos_; }

 private:
  const uint8_t* p_;
  size_t pos_ = 0;
};

}  // namespace core::io
