/*
 * Sorts pointers to the caller's pairs, then joins the escaped pairs into one string.
 */
#include "webrig/timeout/form.h"

#include <algorithm>

#include "core/url.h"

namespace webrig::timeout {

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(values.size());
  for (const auto& v : values) sorted.push_back(&v);
  // Compares keys alone; stability is what keeps a repeated key's values in the order given.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* v : sorted) {
    if (!out.empty()) out += '&';
    out += core::QueryEscape(v->first);
    out += '=';
    out += core::QueryEscape(v->second);
  }
  return out;
}

}  // namespace webrig::timeout
