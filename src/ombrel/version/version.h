// Dotted version numbers ("2.14", "2.2.5") compared part by part.
#pragma once

#include <string_view>

namespace ombrel::version {

// True when a is at least b: the dot-separated parts are compared from the
// left as base-10 64-bit integers (a part that does not parse counts as 0)
// up to the end of the shorter list; the first that differs decides, and
// equal parts all along give true (so "2.2" against "2.2.5" is true).
bool GTOrEq(std::string_view a, std::string_view b);

}  // namespace ombrel::version
