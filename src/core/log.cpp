/*
 * Keeps one process-wide logger state and delivers finished lines to a descriptor or a sink.
 * Println builds its line before taking the lock and delivers it under the lock, which also guards
 * changes of the output.
 */
#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace core::log {

namespace {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors are ignored
    }
    // A short write leaves a rest, which the next round sends.
    data.remove_prefix(size_t(n));
  }
}

struct State {
  std::mutex mu;
  int fd = STDERR_FILENO;
  std::function<void(std::string_view)> sink;  // overrides fd when set
  std::atomic<bool> timestamps{false};
};

State& Logger() {
  static State* s = new State();  // never destroyed: threads may log until _exit
  return *s;
}

}  // namespace

void SetOutput(int fd) {
  State& s = Logger();
  std::lock_guard lock(s.mu);
  s.fd = fd;
  // The sink takes precedence over fd, so it must go for the descriptor to take effect.
  s.sink = nullptr;
}

void SetOutput(std::function<void(std::string_view line)> sink) {
  State& s = Logger();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

// Relaxed order is enough: the flag publishes no other data.
void SetTimestamps(bool on) { Logger().timestamps.store(on, std::memory_order_relaxed); }

bool Timestamps() { return Logger().timestamps.load(std::memory_order_relaxed); }

std::string TimestampPrefix(const Time& local) { return local.Strftime("%Y/%m/%d %H:%M:%S.%f "); }

void Println(std::string_view text) {
  State& s = Logger();
  std::string line;
  if (s.timestamps.load(std::memory_order_relaxed)) line = TimestampPrefix(Time::NowLocal());
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(s.mu);
  if (s.sink) {
    // The mutex is held and not recursive, so a sink must not call Println or SetOutput.
    s.sink(line);
  } else {
    WriteAll(s.fd, line);
  }
}

}  // namespace core::log
