// The "Log" notification: one message of a request's consumer, sent to the
// client on the request's connection.
#pragma once

#include <string>
#include <string_view>

#include "core/record/record.h"

namespace bolvind {

// The level of a logged message (text on the wire).
using LogLevel = std::string;
inline constexpr std::string_view kLogLevelDebug = "debug";      // detail for diagnosis
inline constexpr std::string_view kLogLevelInfo = "info";        // ordinary progress
inline constexpr std::string_view kLogLevelWarning = "warning";  // went wrong, goes on
inline constexpr std::string_view kLogLevelError = "error";      // a failure

// Params of the daemon-to-client notification "Log".
struct LogNotification {
  bolvind::LogLevel Level;  // "level"
  std::string Message;      // "message": already formatted
};
VESTORIA_RECORD_DECL(LogNotification);

}  // namespace bolvind
