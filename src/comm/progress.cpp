#include "comm/progress.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "comm/output.h"
#include "comm/state_impl.h"
#include "core/record/value.h"
#include "quarn/state/theme.h"
#include "webrig/progress/tracker.h"

namespace comm {

namespace {

using webrig::progress::Tracker;

// "progress" messages go out at most this often.
constexpr auto kMaxJsonPrintDuration = std::chrono::milliseconds(500);
// Labels longer than this are cut to "..." and their last kLabelTail bytes.
constexpr size_t kMaxLabelBytes = 40;
constexpr size_t kLabelTail = 37;

// The console bar: 80 columns with at most 20 cells and a time box of at
// least 8, so a line is 79 characters.
constexpr int64_t kLineWidth = 80;
constexpr int64_t kBarCells = 20;
constexpr int64_t kTimeBoxWidth = 8;

// Guarded by `mu`, which is taken before the tracker's lock.
struct ProgressState {
  std::mutex mu;
  std::unique_ptr<Tracker> tracker;
  double last_alpha = 0;
  std::optional<std::chrono::steady_clock::time_point> last_json_print;
};

ProgressState& Shared() {
  static ProgressState* s = new ProgressState();  // never destroyed
  return *s;
}

}  // namespace

std::string CutLabel(std::string_view label) {
  if (label.size() <= kMaxLabelBytes) return std::string(label);
  // Built in one go: GCC 12 takes an append to a short literal's string for
  // an overflow of its inline buffer (-Warray-bounds).
  std::string out;
  out.reserve(3 + kLabelTail);
  out.append("...").append(label.substr(label.size() - kLabelTail));
  return out;
}

void StartProgress() { StartProgressWithTotalBytes(0); }

void StartProgressWithTotalBytes(int64_t total_bytes) {
  ProgressState& st = Shared();
  std::lock_guard lock(st.mu);
  if (st.tracker) return;
  auto tracker = webrig::progress::NewTracker();
  webrig::progress::Bar& bar = tracker->Bar();
  bar.SetClock(detail::GetClock());
  bar.SetOutput([](std::string_view text) { detail::WriteOut(text); });
  bar.TimeBoxWidth = kTimeBoxWidth;
  bar.BarWidth = kBarCells;
  bar.SetMaxWidth(kLineWidth);
  tracker->SetTotalBytes(total_bytes);
  tracker->SetProgress(st.last_alpha);
  const Settings& settings = GetSettings();
  if (settings.noProgress || settings.json) tracker->SetSilent(true);
  const quarn::state::ProgressTheme& theme = quarn::state::CurrentTheme();
  bar.BarStart = theme.BarStart;
  bar.BarEnd = theme.BarEnd;
  bar.Empty = theme.Empty;
  bar.Current = theme.Current;
  bar.CurrentN = theme.Current;
  tracker->Start();
  st.tracker = std::move(tracker);
}

void Progress(double alpha) {
  ProgressState& st = Shared();
  std::lock_guard lock(st.mu);
  st.last_alpha = alpha;
  if (!st.tracker) return;
  st.tracker->SetProgress(alpha);
  auto now = detail::GetClock()->MonotonicNow();
  if (!st.last_json_print) st.last_json_print = now;
  if (now - *st.last_json_print > kMaxJsonPrintDuration) {
    st.last_json_print = now;
    // Human mode writes nothing for "progress"; skip building it.
    if (!JsonEnabled()) return;
    core::record::Object message;
    message.AppendUnique("progress", core::record::Value(alpha));
    message.AppendUnique("percentage", core::record::Value(alpha * 100));
    message.AppendUnique("eta", core::record::Value(st.tracker->ETA().Seconds()));
    message.AppendUnique("bps", core::record::Value(st.tracker->WorkBPS()));
    detail::Send("progress", core::record::Value(std::move(message)));
  }
}

void ProgressLabel(std::string_view label) {
  ProgressState& st = Shared();
  std::lock_guard lock(st.mu);
  if (st.tracker) st.tracker->Bar().Postfix(CutLabel(label));
}

void PauseProgress() {
  ProgressState& st = Shared();
  std::lock_guard lock(st.mu);
  if (st.tracker) st.tracker->Pause();
}

void ResumeProgress() {
  ProgressState& st = Shared();
  std::lock_guard lock(st.mu);
  if (st.tracker) st.tracker->Resume();
}

void ProgressScale(double scale) {
  ProgressState& st = Shared();
  std::lock_guard lock(st.mu);
  if (st.tracker) st.tracker->Bar().SetScale(scale);
}

void EndProgress() {
  ProgressState& st = Shared();
  std::lock_guard lock(st.mu);
  if (!st.tracker) return;
  st.tracker->SetProgress(1);
  st.tracker->Finish();
  st.tracker.reset();
}

namespace detail {

void ResetProgress() {
  ProgressState& st = Shared();
  std::lock_guard lock(st.mu);
  if (st.tracker) st.tracker->SetSilent(true);
  st.tracker.reset();  // stops the refresher without drawing
  st.last_alpha = 0;
  st.last_json_print.reset();
}

}  // namespace detail

}  // namespace comm
