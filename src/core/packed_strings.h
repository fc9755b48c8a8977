// Lists of constant strings laid out without addresses.
//
// `constexpr std::string_view kNames[] = {...}` holds one address per entry,
// and in a position-independent executable each is a relocation that the
// loader applies on every start, whether the list is used or not. A
// PackedStrings keeps the characters in one array and each entry's end as
// an offset: plain read-only data.
//
//   constexpr auto kNouns = core::PackStrings([] {
//     return std::to_array<std::string_view>({"badger", "beaver", "bison"});
//   });
//   std::string_view n = kNouns[1];  // "beaver"
//   for (std::string_view s : kNouns) { ... }
//
// Thread safety: constants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace core {

template <size_t N, size_t Chars>
class PackedStrings {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    constexpr Iterator() = default;
    constexpr std::string_view operator*() const { return (*list_)[i_]; }
    constexpr Iterator& operator++() {
      ++i_;
      return *this;
    }
    constexpr Iterator operator++(int) {
      Iterator before = *this;
      ++i_;
      return before;
    }
    constexpr bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    friend class PackedStrings;
    constexpr Iterator(const PackedStrings* list, size_t i) : list_(list), i_(i) {}
    const PackedStrings* list_ = nullptr;
    size_t i_ = 0;
  };

  constexpr size_t size() const { return N; }
  // REQUIRES: i < size().
  constexpr std::string_view operator[](size_t i) const {
    const uint32_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(chars_.data() + begin, ends_[i] - begin);
  }
  constexpr Iterator begin() const { return Iterator(this, 0); }
  constexpr Iterator end() const { return Iterator(this, N); }

  // Filled by PackStrings only; public for constant initialisation.
  std::array<char, Chars> chars_{};
  std::array<uint32_t, N> ends_{};
};

namespace detail {
template <size_t N>
constexpr size_t PackedSize(const std::array<std::string_view, N>& list) {
  size_t n = 0;
  for (std::string_view s : list) n += s.size();
  return n;
}
}  // namespace detail

// The strings that `make` (a lambda without captures returning a
// std::array<std::string_view, N>) lists, packed, in their order.
template <class Make>
consteval auto PackStrings(Make) {
  constexpr auto list = Make{}();
  constexpr size_t n = list.size();
  PackedStrings<n, detail::PackedSize(list)> out;
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    for (char c : list[i]) out.chars_[at++] = c;
    out.ends_[i] = static_cast<uint32_t>(at);
  }
  return out;
}

}  // namespace core
