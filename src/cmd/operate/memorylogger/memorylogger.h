// A consumer that keeps messages in memory and replays them into another
// consumer later (an update check's log, sent once the check is done).
//
// Thread safety: none; one task uses a logger at a time.
#pragma once

#include <string>
#include <vector>

#include "quarn/state/consumer.h"

namespace cmd::operate::memorylogger {

struct MemoryLogItem {
  std::string level;
  std::string message;
};

class MemoryLogger {
 public:
  // A consumer whose only callback records each message here. It refers
  // to this logger: the logger must outlive it.
  quarn::state::Consumer Consumer();
  // Passes every recorded message, oldest first, to `consumer`'s message
  // callback (nothing when it has none).
  void Copy(const quarn::state::Consumer& consumer) const;

  const std::vector<MemoryLogItem>& Items() const { return items_; }

 private:
  std::vector<MemoryLogItem> items_;
};

}  // namespace cmd::operate::memorylogger
