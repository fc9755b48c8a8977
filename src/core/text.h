// Small text helpers shared by readers of line-based input.
#pragma once

#include <string_view>

namespace core {

// s without leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view TrimSpace(std::string_view s);

}  // namespace core
