#include "cmd/operate/memorylogger/memorylogger.h"

#include <gtest/gtest.h>

namespace cmd::operate::memorylogger {
namespace {

TEST(MemoryLoggerTest, ReplaysInOrderAndSkipsConsumersWithoutMessages) {
  MemoryLogger logger;
  auto c = logger.Consumer();
  c.Infof("{}", "a");
  c.Warn("b");
  std::vector<std::string> seen;
  quarn::state::Consumer target;
  target.OnMessage = [&](std::string_view level, std::string_view msg) {
    seen.push_back(std::string(level) + ":" + std::string(msg));
  };
  logger.Copy(target);
  EXPECT_EQ(seen, (std::vector<std::string>{"info:a", "warning:b"}));
  // A consumer without a message callback takes nothing, and the log stays
  // whole for the next one.
  EXPECT_NO_THROW(logger.Copy(quarn::state::Consumer{}));
  seen.clear();
  logger.Copy(target);
  EXPECT_EQ(seen, (std::vector<std::string>{"info:a", "warning:b"}));
}

}  // namespace
}  // namespace cmd::operate::memorylogger
