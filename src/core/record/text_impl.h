// Private helpers of the JSON codecs: base64, Go-style number text, UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::record::detail {

// RFC 4648 section 4 with padding.
inline size_t Base64EncodedSize(size_t n) { return (n + 2) / 3 * 4; }
// Writes Base64EncodedSize(bytes.size()) characters to out.
void Base64Encode(std::span<const std::byte> bytes, char* out);
// Go's base64.StdEncoding.DecodeString: padding required, '\r' and '\n'
// ignored. nullopt on malformed input.
std::optional<std::vector<std::byte>> Base64Decode(std::string_view text);

// Go's encoding/json float text (shortest digits; 'e' form below 1e-6 or from
// 1e21 on, exponent "e-7" not "e-07"). REQUIRES: finite. `buf` holds 64 bytes.
size_t FormatJSONFloat(char* buf, double f, int bits);
// Go's strconv.FormatFloat(f, 'f', -1, 64): shortest digits, never an
// exponent. REQUIRES: finite. `buf` holds 400 bytes.
size_t FormatFixedFloat(char* buf, double f);

// Time::Format3339Nano without allocating, for years 0 to 9999; returns 0
// (nothing written) for other years. buf of 40 bytes.
size_t FormatTime(char* buf, int64_t unix_seconds, int64_t nanos, int32_t offset_seconds);

// Length of the valid UTF-8 sequence at s (Go's rules), 0 when invalid.
size_t ValidUtf8(const unsigned char* s, size_t n);
// Replaces every byte that starts no valid UTF-8 sequence by U+FFFD.
void SanitizeUtf8(std::string* s);

}  // namespace core::record::detail
