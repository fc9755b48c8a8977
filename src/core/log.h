// The standard line logger: the one place where human-readable lines of
// the output layer and process-level events reach their stream.
//
// Every call writes one whole line with a single write to the output
// (retrying short writes while it holds the logger's lock), so lines of
// concurrent threads never interleave. With timestamps on, each line
// starts with the local date and time to the microsecond:
// "2009/11/10 23:00:00.000000 ".
//
// The output is standard error until start-up points it at standard
// output. Write errors are ignored.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <fmt/core.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/time.h"

namespace core::log {

// Sends every following line to the descriptor `fd` (not owned; it must
// stay open while the logger may write).
void SetOutput(int fd);

// Sends every following line to `sink`, called with one whole line
// (prefix and newline included) under the logger's lock. For tests and
// for callers that own their stream.
void SetOutput(std::function<void(std::string_view line)> sink);

// Turns the timestamp prefix on or off (off at start).
void SetTimestamps(bool on);
bool Timestamps();

// Writes `text` as one line: the prefix when timestamps are on, the text,
// and a newline unless the text already ends with one.
void Println(std::string_view text);

// Formats with {fmt} syntax, then as Println.
template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Println(fmt::format(format, std::forward<Args>(args)...));
}

// The timestamp prefix for `local` (a Time in the zone to be shown):
// "YYYY/MM/DD HH:MM:SS.uuuuuu " with a trailing blank.
std::string TimestampPrefix(const Time& local);

}  // namespace core::log
