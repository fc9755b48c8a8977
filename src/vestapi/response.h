// Decoding of the web API's replies, and the service's refusals.
//
// ParseAPIResponse reads the whole body, answers the service's "errors"
// list as an APIError, checks the status, rewrites the reply's member names
// to camelCase (except inside "upload_headers"), turns "traits" lists into
// the platform and flag fields of games and uploads, and fills the result
// record with the lenient decoder of core/record (weak typing, RFC 3339
// times). With VESTAPI_DEBUG=1 it dumps the reply, the rewritten map and
// the result to standard error with credential members masked.
//
// Thread safety: every function is reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record/lenient.h"
#include "core/record/record.h"
#include "core/record/value.h"
#include "webrig/timeout/http.h"

namespace vestapi {

// The service refused a request. Carried as the payload of a core::Error
// whose text is "Vestoria API error (<status>): <path>: <messages joined
// by ", ">"; the daemon sends the record on under "apiError".
struct APIError {
  std::vector<std::string> Messages;  // "messages"
  int64_t StatusCode = 0;             // "statusCode"
  std::string Path;                   // "path": the request path, no query
};
VESTORIA_RECORD_DECL(APIError);

// The error of `api_error`, with a stack captured here.
core::Error NewAPIError(APIError api_error);

// The APIError under `err` (through any wrapping), or nullptr. The pointer
// lives as long as err.
const APIError* AsAPIError(const core::Error& err) noexcept;

// Fills the record at `result` from `resp` (whose body it reads and closes
// on every path). Throws core::Error:
//   "No response from server"                  no body
//   the read error, as the body's reader threw it
//   "Server error: HTTP <status line> for <path>"  non-2xx without usable "errors"
//   "JSON decode error: <msg>\n\nBody: <body>\n\n" 2xx that is not a JSON object
//   an APIError                                 an "errors" list with a text
//   "lenient decode error: <msg>\n\nBody: <map>\n\n" the record decoder failed
// Quoted bodies are capped and have credential members masked. On a
// decoder failure the result is partly filled and must not be used.
void ParseAPIResponse(const core::record::RecordDesc& desc, void* result, webrig::timeout::Response& resp);
template <core::record::Described T>
void ParseAPIResponse(T* result, webrig::timeout::Response& resp) {
  ParseAPIResponse(core::record::Describe<T>(), result, resp);
}

// The value with every member name rewritten by camelcase, at every depth,
// except the value of a member received as "upload_headers" or
// "upload_params", which is kept as it is (the member itself is renamed
// "uploadHeaders", "uploadParams").
core::record::Value camelify(const core::record::Value& value);

// One name in camelCase: ASCII letters and digits form words, every other
// byte separates them and is dropped ("created_at" -> "createdAt",
// "HTTPServer" -> "httpserver", "p2p_key" -> "p2PKey", "-id" -> "id").
std::string camelcase(std::string_view name);

// Decoder hooks: for a Game (resp. Upload) whose data has a "traits"
// member, replace "platforms" by the platforms the traits name ("p_windows",
// "p_linux", "p_osx" give "all"), set the flag traits of the kind
// ("has_demo", "can_be_bought", "in_press_system"; resp. "demo",
// "preorder") to true and remove "traits". Other data is left unchanged.
void GameHookFunc(const core::record::HookTarget& target, core::record::Value& data);
void UploadHookFunc(const core::record::HookTarget& target, core::record::Value& data);

}  // namespace vestapi
