// Request signing for the S3 object store (signature version 4, header
// form): "Authorization: AWS4-HMAC-SHA256 Credential=..., SignedHeaders=...,
// Signature=...", with "x-amz-date", the payload's SHA-256 in
// "x-amz-content-sha256" and, with temporary credentials, the session token
// in "x-amz-security-token", all of them signed.
//
// The steps are exposed one by one so that each can be checked against
// published examples; Sign runs them all on a request.
//
// Thread safety: pure functions over values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "webrig/timeout/http.h"

namespace webrig::s3 {

// Static credentials. SessionToken is empty for long-term keys. Never
// printed: the type has no formatter on purpose.
struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
};

// The SHA-256 of the empty payload, in lower-case hex.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Lower-case hex SHA-256 of `data`.
std::string SHA256Hex(std::string_view data);

// "20130524T000000Z" for a time in Unix seconds (UTC).
std::string AmzDate(int64_t unix_seconds);

// `s` escaped as S3 wants it in a path or query: letters, digits and
// "-_.~" stay, every other byte becomes "%XX" (upper-case hex); '/' stays
// too when keep_slash.
std::string URIEncode(std::string_view s, bool keep_slash);

// The canonical request of `req`, whose URL's path and query are already
// escaped with URIEncode (as the client builds them). Signs "host" (from the
// URL: host, and ":port" when the URL gives one) and every header of
// req.Headers but those a transport may change on the way (Authorization,
// User-Agent, Expect, Content-Length, Transfer-Encoding, Connection).
// `signed_headers` receives the "a;b;c" list. Throws core::Error for a URL
// that is not absolute.
std::string CanonicalRequest(const timeout::Request& req, std::string_view payload_hash,
                             std::string* signed_headers);

// "<yyyymmdd>/<region>/s3/aws4_request".
std::string CredentialScope(std::string_view amz_date, std::string_view region);

// "AWS4-HMAC-SHA256\n<amz date>\n<scope>\n<hex SHA-256 of the canonical request>".
std::string StringToSign(std::string_view amz_date, std::string_view region,
                         std::string_view canonical_request);

// Lower-case hex HMAC-SHA256 of the string to sign under the key derived
// from the secret, the date, the region and "s3".
std::string Signature(std::string_view secret, std::string_view amz_date, std::string_view region,
                      std::string_view string_to_sign);

// Signs `req` in place at `unix_seconds`: sets x-amz-date,
// x-amz-content-sha256 (`payload_hash`: the body's hex SHA-256, the request
// being signed with it) and, when creds.SessionToken is set,
// x-amz-security-token, then Authorization. Headers set before the call are
// signed as well.
void Sign(timeout::Request& req, const Credentials& creds, std::string_view region,
          std::string_view payload_hash, int64_t unix_seconds);

}  // namespace webrig::s3
