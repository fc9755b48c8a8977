// Form encoding of request values ("application/x-www-form-urlencoded"),
// as the web API's query strings and form bodies use it. The escaping
// itself is core's (QueryEscape, PathEscape in core/url.h).
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace webrig::timeout {

// "k1=v1&k1=v2&k2=v3": keys in ascending byte order, each key's values in
// the order given (a key given several times repeats), both escaped with
// core::QueryEscape (a blank becomes "+"). Empty for no values.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace webrig::timeout
