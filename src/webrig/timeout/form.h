// Form encoding of request values ("application/x-www-form-urlencoded"),
// as the web API's query strings and form bodies use it.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webrig::timeout {

// Escapes text as a query component: letters, digits and "-_.~" stay,
// a blank becomes "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view text);

// Escapes text as one URL path segment: "/", "?", "%" and the like become
// "%XX", so the text cannot add segments or a query to a path.
std::string PathEscape(std::string_view text);

// "k1=v1&k1=v2&k2=v3": keys in ascending byte order, each key's values in
// the order given (a key given several times repeats), both escaped with
// QueryEscape. Empty for no values.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace webrig::timeout
