/*
 * Turns errors into the code, message and data of a JSON-RPC error reply. The constructors attach
 * a typed payload to a core::Error, and the lookups read it back from the root cause, so wrapping
 * an error on its way up does not change its code. MapError tries that payload first, then falls
 * back to recognising particular failures, and finally adds diagnostic data.
 */
#include "bolvind/errors.h"

#include <cerrno>

#include <fmt/core.h>

#include "core/record/json.h"
#include "quarn/werrors/werrors.h"
#include "vestapi/response.h"
#include "webrig/neterr/neterr.h"

namespace bolvind {

namespace {

struct CodeMessage {
  int64_t code;
  const char* message;
};

// Code::Error scans this table in order. A code without a row here still works, but gets the
// generic text: 1234 gives "vestoria-daemon error 1234".
constexpr CodeMessage kCodeMessages[] = {
    {404, "Launch was unsuccessful because install folder disappeared"},
    {410, "The operation was aborted."},
    {499, "The operation was cancelled."},
    {2001, "No compatible uploads were found."},
    {3000, "This title is packaged in a way that is not supported."},
    {3001, "This title is hosted on an incompatible third-party website"},
    {5000, "Nothing that can be launched was found."},
    {6000, "Java Runtime Environment is required to launch this title."},
    {9000, "There is no Internet connection"},
    {12000, "API error"},
    {16000, "The database is busy"},
    {18000, "An install location could not be removed because it has active downloads"},
    {20000, "No space left on device"},
    {22000, "The content is corrupt"},
};

}  // namespace

std::string Code::Error() const {
  for (const CodeMessage& m : kCodeMessages) {
    if (m.code == Value) return m.message;
  }
  return fmt::format("vestoria-daemon error {}", Value);
}

std::string Code::String() const { return fmt::format("vestoria-daemon error: {}", Error()); }

std::string RpcError::Error() const { return fmt::format("RPC error {}: {}", Code, Message); }

core::Error NewError(Code code) { return core::New(code.Error()).WithPayload(code); }

core::Error NewRpcError(int64_t code, std::string message) {
  RpcError e{code, std::move(message)};
  // The text is built from e before the payload takes e's contents.
  return core::New(e.Error()).WithPayload(std::move(e));
}

std::optional<BolvindError> AsBolvindError(const core::Error& err) {
  const core::Error& root = err.RootCause();
  if (const Code* c = root.Payload<Code>()) return BolvindError{c->RpcErrorCode(), c->RpcErrorMessage(), {}};
  if (const RpcError* r = root.Payload<RpcError>()) return BolvindError{r->Code, r->Message, {}};
  return std::nullopt;
}

// Matches only a Code payload: an RpcError carrying 410 is not CodeOperationAborted here, although
// AsBolvindError reports 410 for it.
bool IsCode(const core::Error& err, Code code) {
  const Code* c = err.RootCause().Payload<Code>();
  return c != nullptr && *c == code;
}

ErrorReply MapError(const core::Error& err, const std::string& bolvin_version_string) {
  ErrorReply reply;
  const core::Error& root = err.RootCause();
  // Must come first so that an explicit code wins over the guesses below. CodeDatabaseBusy wrapped
  // with "saving cave" replies 16000 and "The database is busy"; the message leaves out the
  // wrapper's text.
  if (std::optional<BolvindError> coded = AsBolvindError(err)) {
    reply.Code = coded->Code;
    reply.Message = coded->Message;
    reply.Data = coded->Data;
  } else if (webrig::neterr::IsNetworkError(err)) {
    reply.Code = CodeNoInternet.Value;
    reply.Message = CodeNoInternet.Error();
  } else if (root.SameAs(quarn::werrors::ErrCancelled())) {
    reply.Code = CodeOperationCancelled.Value;
    reply.Message = CodeOperationCancelled.Error();
  } else if (const core::SysError* sys = root.Payload<core::SysError>(); sys != nullptr && sys->code == ENOSPC) {
    reply.Code = CodeNoSpaceLeft.Value;
    reply.Message = CodeNoSpaceLeft.Error();
  } else {
    reply.Code = kCodeInternalError;
    reply.Message = err.Message();
  }
  // Keys are added below, so data that is absent or not an object is replaced by an empty object.
  core::record::Value data = reply.Data && reply.Data->IsObject() ? *reply.Data : core::record::Value::MakeObject();
  data["stack"] = fmt::format("{:+}", err);
  data["bolvinVersion"] = bolvin_version_string;
  if (const vestapi::APIError* api = root.Payload<vestapi::APIError>()) {
    data["apiError"] = core::record::Value::FromRecord(*api);
    // Only the code changes; the message stays as the branches above chose it.
    reply.Code = CodeAPIError.Value;
  }
  // Data that cannot be encoded (a non-finite number a coded error
  // carried) is left out rather than failing the reply.
  try {
    // Trial encoding, whose output is discarded; data is moved into the reply only once it
    // succeeds.
    std::string probe;
    core::record::AppendJSON(&probe, data);
    reply.Data = std::move(data);
  } catch (const core::Error&) {
    // Also drops the coded error's own data copied in earlier.
    reply.Data.reset();
  }
  return reply;
}

}  // namespace bolvind
