/*
 * Finds the first and last bytes that are not white space and returns a view between them into the
 * caller's own text.
 */
#include "core/text.h"

namespace core {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace core
