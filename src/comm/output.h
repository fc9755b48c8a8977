// The output layer: how the command line talks to its user.
//
// Two modes, chosen once at start-up by Configure:
// - human: text lines through the standard line logger (core/log.h),
//   which start-up points at standard output;
// - JSON lines: every message is one compact JSON object on one line of
//   standard output, members in ascending key order, each carrying "type"
//   and "time" (whole Unix seconds).
//
// Formats use {fmt} syntax ("{}").
//
// Thread safety: every function may be called from any thread; a JSON line
// reaches standard output with one write and lines never interleave.
// Configure must run before any thread that outputs starts.
#pragma once

#include <fmt/core.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/record/record.h"
#include "core/record/value.h"
#include "quarn/state/theme.h"

namespace comm {

// The six output switches, written once at start-up; all off until then.
struct Settings {
  bool noProgress = false;  // the progress bar is not drawn
  bool quiet = false;       // human mode drops info lines; debug dropped in both modes
  bool verbose = false;     // debug lines are shown (unless quiet)
  bool json = false;        // JSON-lines mode
  bool panic = false;       // human mode: a fatal error aborts instead of exiting 1
  bool assumeYes = false;   // every yes/no question is answered yes unasked
};

// Stores the settings. Call only while no other thread is outputting.
void Configure(const Settings& settings);
// The stored settings (push reads `quiet`).
const Settings& GetSettings();
// The `json` switch.
bool JsonEnabled();

// A "log" message at `level` ("debug", "info", "warning" or "error").
// Human mode: info as it is (nothing when quiet), debug only when verbose
// and not quiet, other levels as "level: message". JSON mode: debug only
// when verbose and not quiet, every other level always.
void Logl(std::string_view level, std::string_view message);
template <class... Args>
void Loglf(std::string_view level, fmt::format_string<Args...> format, Args&&... args) {
  Logl(level, fmt::format(format, std::forward<Args>(args)...));
}

// Level "info".
void Log(std::string_view message);
template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Logl("info", fmt::format(format, std::forward<Args>(args)...));
}

// True when a debug line would be shown (verbose and not quiet).
bool DebugEnabled();

// Level "debug". Debugf formats only when the line would be shown.
void Debug(std::string_view message);
template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (DebugEnabled()) Logl("debug", fmt::format(format, std::forward<Args>(args)...));
}

// Level "warning".
template <class... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  Logl("warning", fmt::format(format, std::forward<Args>(args)...));
}

// An operation line: info "<theme OpSign> <message>".
template <class... Args>
void Opf(fmt::format_string<Args...> format, Args&&... args) {
  Logl("info", fmt::format("{} {}", quarn::state::CurrentTheme().OpSign,
                           fmt::format(format, std::forward<Args>(args)...)));
}
// A result line: info "<theme StatSign> <message>".
template <class... Args>
void Statf(fmt::format_string<Args...> format, Args&&... args) {
  Logl("info", fmt::format("{} {}", quarn::state::CurrentTheme().StatSign,
                           fmt::format(format, std::forward<Args>(args)...)));
}

// Sends an "error" message and ends the process; never returns.
// JSON mode: the "error" line on standard output, then "bailing out: %s"
// on standard error, then core::Exit(1). Human mode: the running progress
// bar is ended, the message is written as one line, then core::Exit(1) --
// or, with `panic` on, the message and a stack trace on standard error and
// std::abort().
[[noreturn]] void Die(std::string_view message);
template <class... Args>
[[noreturn]] void Dief(fmt::format_string<Args...> format, Args&&... args) {
  Die(fmt::format(format, std::forward<Args>(args)...));
}

// A "result" message whose "value" is `value` (JSON mode only; human mode
// writes nothing). A record held by the value is written in declaration
// order.
void Result(const core::record::Value& value);
template <core::record::Described T>
void Result(const T& record) {
  Result(core::record::Value::Borrow(record));
}

// JSON mode: Result(value). Human mode: runs `printer` once, sends nothing.
void ResultOrPrint(const core::record::Value& value, const std::function<void()>& printer);
template <core::record::Described T>
void ResultOrPrint(const T& record, const std::function<void()>& printer) {
  ResultOrPrint(core::record::Value::Borrow(record), printer);
}

// Sends `message` (an object; its members are kept) under `type`. Human
// mode writes "type {members as JSON}" as one debugging line.
void Object(std::string_view type, core::record::Value message);

}  // namespace comm
