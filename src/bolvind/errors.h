// The daemon's error codes and the mapping of any error to a JSON-RPC error
// reply (the one place where errors become codes).
//
//   throw bolvind::NewError(bolvind::CodeNoCompatibleUploads);
//   throw core::Wrap(bolvind::NewError(bolvind::CodeDatabaseBusy), "saving cave");
//   throw bolvind::NewRpcError(-32601, "Method 'X' not found");
//   if (bolvind::IsCode(err, bolvind::CodeOperationAborted)) ...
//
// Thread safety: everything here is reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/record/value.h"

namespace bolvind {

// A daemon code; as an error its text is its fixed message.
struct Code {
  int64_t Value = 0;

  // The message of the code table, or "vestoria-daemon error <code>".
  std::string Error() const;
  std::string RpcErrorMessage() const { return Error(); }
  int64_t RpcErrorCode() const { return Value; }
  // "vestoria-daemon error: <Error()>".
  std::string String() const;
  bool operator==(const Code&) const = default;
};

inline constexpr Code CodeInstallFolderGone{404};
inline constexpr Code CodeOperationAborted{410};
inline constexpr Code CodeOperationCancelled{499};
inline constexpr Code CodeNoCompatibleUploads{2001};
inline constexpr Code CodeUnsupportedPackaging{3000};
inline constexpr Code CodeIncompatibleHost{3001};
inline constexpr Code CodeNothingToLaunch{5000};
inline constexpr Code CodeJavaRequired{6000};
inline constexpr Code CodeNoInternet{9000};
inline constexpr Code CodeAPIError{12000};
inline constexpr Code CodeDatabaseBusy{16000};
inline constexpr Code CodeLocationHasActiveDownloads{18000};
inline constexpr Code CodeNoSpaceLeft{20000};
inline constexpr Code CodeContentCorrupt{22000};

// An explicit JSON-RPC code and message.
struct RpcError {
  int64_t Code = 0;
  std::string Message;

  // "RPC error <code>: <message>".
  std::string Error() const;
};

// Standard JSON-RPC 2.0 codes the daemon answers with.
inline constexpr int64_t kCodeParseError = -32700;
inline constexpr int64_t kCodeInvalidRequest = -32600;
inline constexpr int64_t kCodeMethodNotFound = -32601;
inline constexpr int64_t kCodeInternalError = -32603;

// An error (with a stack) whose text is code.Error() and whose payload is
// the Code.
core::Error NewError(Code code);
// An error (with a stack) with text "RPC error <code>: <message>" and an
// RpcError payload.
core::Error NewRpcError(int64_t code, std::string message);

// What the reply of a coded error carries.
struct BolvindError {
  int64_t Code = 0;
  std::string Message;
  std::optional<core::record::Value> Data;  // none for Code and RpcError
};

// The coded error at the root of err's chain of causes, if the root carries
// a Code or RpcError payload; wrappers are never looked at.
std::optional<BolvindError> AsBolvindError(const core::Error& err);
inline std::optional<BolvindError> AsBolvindError(const std::optional<core::Error>& err) {
  return err ? AsBolvindError(*err) : std::nullopt;
}

// True when the root cause of err carries `code`.
bool IsCode(const core::Error& err, Code code);

// The error reply for err: code, message and data as the daemon answers
// them (coded errors, network failure 9000, cancelled 499, no space 20000,
// else -32603 with the full text; an API error at the root makes the code
// 12000 and adds "apiError"). `data` gets "stack" and "bolvinVersion".
// Never throws.
struct ErrorReply {
  int64_t Code = 0;
  std::string Message;
  std::optional<core::record::Value> Data;  // none only when it could not be encoded
};
ErrorReply MapError(const core::Error& err, const std::string& bolvin_version_string);

}  // namespace bolvind
