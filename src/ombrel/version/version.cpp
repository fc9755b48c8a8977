/*
 * Splits two dotted texts into lists of 64-bit integers and compares them pairwise from the left,
 * the first unequal pair deciding.
 */
#include "ombrel/version/version.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace ombrel::version {

namespace {

std::vector<int64_t> Parts(std::string_view s) {
  std::vector<int64_t> parts;
  while (true) {
    size_t dot = s.find('.');
    std::string_view p = s.substr(0, dot);
    // As strconv.ParseInt: an optional sign, then digits only.
    std::string_view digits = p;
    // from_chars accepts a leading minus but no plus.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int64_t v = 0;
    const char* e = digits.data() + digits.size();
    auto [end, ec] = std::from_chars(digits.data(), e, v);
    // Leftover text as in "3x", and numbers beyond 64 bits, count as 0.
    if (digits.empty() || digits[0] == '+' || ec != std::errc() || end != e) v = 0;
    // Empty text still yields one part, 0.
    parts.push_back(v);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

bool GTOrEq(std::string_view a, std::string_view b) {
  std::vector<int64_t> pa = Parts(a), pb = Parts(b);
  for (size_t i = 0; i < pa.size() && i < pb.size(); i++) {
    if (pa[i] > pb[i]) return true;
    if (pa[i] < pb[i]) return false;
  }
  return true;
}

}  // namespace ombrel::version
