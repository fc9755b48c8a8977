/*
 * The recording callback appends to the logger's list and replay reads that same list, leaving it
 * unchanged.
 */
#include "cmd/operate/memorylogger/memorylogger.h"

namespace cmd::operate::memorylogger {

quarn::state::Consumer MemoryLogger::Consumer() {
  quarn::state::Consumer c;
  c.OnMessage = [this](std::string_view level, std::string_view message) {
    // The views are copied into owned strings because the caller's text may be gone by replay.
    items_.push_back({std::string(level), std::string(message)});
  };
  return c;
}

void MemoryLogger::Copy(const quarn::state::Consumer& consumer) const {
  if (!consumer.OnMessage) return;
  for (const auto& item : items_) consumer.OnMessage(item.level, item.message);
}

}  // namespace cmd::operate::memorylogger
