// The command line's one progress display.
//
// In human mode (unless noProgress) a bar is redrawn in place on standard
// output every 125 ms; in JSON mode the bar is never drawn and "progress"
// messages {"progress", "percentage", "eta" (s), "bps"} go out at most
// every 500 ms. Every call but StartProgress... does nothing without a
// running bar, except that Progress records its fraction, and the next bar
// starts at it.
//
// Thread safety: every function may be called from any thread. The
// layer's progress lock is taken before the tracker's, which is taken
// before the bar's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace comm {

// StartProgressWithTotalBytes(0).
void StartProgress();
// Starts the bar unless one runs (then nothing happens): 80 columns, a bar
// of at most 20 cells, a time box of at least 8, `total_bytes` (0 when not
// known) for the throughput, the theme's glyphs, starting at the last
// fraction given to Progress.
void StartProgressWithTotalBytes(int64_t total_bytes);

// Records `alpha` (0 to 1); with a running bar, moves it, and in JSON mode
// sends a "progress" message when more than 500 ms passed since the last
// one (the first one 500 ms after the first call).
void Progress(double alpha);
// The bar's label; a label over 40 bytes becomes "..." and its last 37.
void ProgressLabel(std::string_view label);
// Redraw only on value changes / redraw on every tick again.
void PauseProgress();
void ResumeProgress();
// The share of the bar's cells that the fill may use.
void ProgressScale(double scale);
// Completes (fraction 1), erases and drops the bar. The recorded fraction
// and the JSON message clock are kept.
void EndProgress();

// The label as ProgressLabel shows it (bytes are cut, not characters).
std::string CutLabel(std::string_view label);

}  // namespace comm
