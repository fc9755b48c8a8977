// Seams of the output layer for tests: where it reads and writes, its
// clocks and the browser opener. The program never calls these.
//
// Thread safety: call only while no other thread uses the output layer.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <memory>

#include "core/clock.h"

namespace comm {

// Descriptors for standard input, output and error (not owned; 0, 1 and 2
// at start). Human log lines still go through core::log, which the test
// points where it wants.
void SetStreamsForTesting(int in_fd, int out_fd, int err_fd);
// The clock of the progress display (bar, tracker and the JSON message
// throttle) and of the "time" member; null restores core::SystemClock().
void SetClockForTesting(std::shared_ptr<core::Clock> clock);
// Replaces the browser opener of Login.
void SetBrowserOpenerForTesting(std::function<void(std::string_view address)> opener);
// Drops a running bar without drawing, forgets the recorded fraction and
// the JSON message clock, and restores every default above and the
// settings.
void ResetForTesting();

}  // namespace comm
