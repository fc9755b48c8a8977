// Process-wide plumbing shared by the files of the output layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/record/value.h"
#include "core/clock.h"

namespace comm::detail {

// Writes `text` to standard output / error with one write (short writes
// are continued) under the output lock, so whole texts never interleave.
// Errors are ignored.
void WriteOut(std::string_view text);
void WriteErr(std::string_view text);

// Reads one line of standard input (without "\n"), at most `limit` bytes.
// nullopt at end of input before any byte, on a read error, or when the
// line is longer than `limit` (the whole line is consumed then).
std::optional<std::string> ReadLine(size_t limit);

// The layer's clock (replaceable by tests) and the current Unix second.
std::shared_ptr<core::Clock> GetClock();
int64_t UnixNow();

// Writes one message of `type` in the current mode. "error" ends the
// process.
void Send(std::string_view type, core::record::Value message);

// The human-mode login prompt for `address` (interact.cpp).
void PrintLoginPrompt(std::string_view address);

// Drops the progress state (testing.h).
void ResetProgress();

}  // namespace comm::detail
