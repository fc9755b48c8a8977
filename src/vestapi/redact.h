// Keeping the API key and other credentials out of what is shown.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vestapi {

// The fixed mask that stands in for a credential.
inline constexpr std::string_view kRedacted = "[redacted]";

// `url` with the values of "api_key", "password" and "secret" in its query
// masked ("https://h/x?api_key=[redacted]&uuid=u"); any other text is
// returned unchanged, except that such keys inside it are masked too.
std::string RedactURL(std::string_view url);

// True for the member names of credentials in replies, in any case and
// with or without separators: key, apiKey, d, password, secret,
// accessKey, secretAccessKey, sessionToken, privateKey, token, accessToken,
// refreshToken, clientSecret, subkey.
bool IsCredentialMember(std::string_view name);

// JSON text (well-formed or not) with the string and number values of
// credential members replaced by the mask, and "api_key" URL values masked.
std::string MaskCredentialText(std::string_view text);

// `text` cut to at most `max` bytes (never inside a UTF-8 sequence), with
// "... (N bytes in all)" appended when it was cut.
std::string CapText(std::string_view text, size_t max);

}  // namespace vestapi
