/*
 * Checks the logger's prefix, line building and serialising. A sink collects the lines of the
 * single-threaded case; the concurrent case writes into a pipe that a thread drains, then parses
 * the bytes back into lines. The logger is global, so tests that redirect it hold an OutputGuard.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace core::log {
namespace {

// Points the logger back at standard error when a test ends.
struct OutputGuard {
  ~OutputGuard() {
    SetTimestamps(false);
    // This also drops the sink, which refers to local variables of the test.
    SetOutput(STDERR_FILENO);
  }
};

TEST(LogTest, TimestampPrefixFormat) {
  EXPECT_EQ(TimestampPrefix(Time::Parse3339("2009-11-10T23:00:00Z")), "2009/11/10 23:00:00.000000 ");
  // Microseconds are cut, not rounded; the Time's own zone is shown.
  EXPECT_EQ(TimestampPrefix(Time::Parse3339("2009-11-10T23:00:00.999999999+01:00")),
            "2009/11/10 23:00:00.999999 ");
  EXPECT_EQ(TimestampPrefix(Time::Parse3339("0987-01-02T03:04:05.000007Z")), "0987/01/02 03:04:05.000007 ");
}

TEST(LogTest, WholeLinesWithOptionalPrefix) {
  OutputGuard guard;
  std::vector<std::string> lines;
  SetOutput([&](std::string_view line) { lines.emplace_back(line); });
  Println("plain");
  Println("already ended\n");
  Println("");
  Printf("{} of {}", 3, "four");
  EXPECT_EQ(lines, (std::vector<std::string>{"plain\n", "already ended\n", "\n", "3 of four\n"}));

  lines.clear();
  SetTimestamps(true);
  EXPECT_TRUE(Timestamps());
  Println("stamped");
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  // "YYYY/MM/DD HH:MM:SS.uuuuuu stamped\n"
  ASSERT_EQ(l.size(), 27u + 8u) << l;
  // 27 characters: 10 for the date, 15 for the time and two blanks; d stands for any digit.
  const std::string shape = "dddd/dd/dd dd:dd:dd.dddddd ";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(l[i] >= '0' && l[i] <= '9') << l;
    } else {
      EXPECT_EQ(l[i], shape[i]) << l;
    }
  }
  EXPECT_EQ(l.substr(27), "stamped\n");
  // The stamp is the local time now.
  Time now = Time::NowLocal();
  // Compares the date alone, since the clock has moved on since the line was stamped.
  EXPECT_EQ(l.substr(0, 10), TimestampPrefix(now).substr(0, 10));
}

TEST(LogTest, ConcurrentLinesNeverInterleave) {
  OutputGuard guard;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  SetOutput(fds[1]);
  std::string received;
  // Must run beside the writers: a full pipe blocks write, and with it the thread that holds the
  // logger's lock.
  std::thread drain([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, size_t(n));
    }
  });

  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Some lines are far longer than the pipe's atomic write size.
        size_t len = (i % 10 == 0) ? 20000 : size_t(10 + i);
        Println(fmt::format("{}:{}:{}", t, i, std::string(len, char('a' + t))));
      }
    });
  }
  for (auto& w : writers) w.join();
  // The order matters: the logger leaves the descriptor before it is closed, and that close gives
  // the drain thread the end of file its join waits for.
  SetOutput(STDERR_FILENO);
  close(fds[1]);
  drain.join();
  close(fds[0]);

  std::map<int, int> next;  // per thread, the next line number expected
  size_t pos = 0, count = 0;
  while (pos < received.size()) {
    size_t end = received.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = received.substr(pos, end - pos);
    pos = end + 1;
    int t = 0, i = 0;
    ASSERT_EQ(sscanf(line.c_str(), "%d:%d:", &t, &i), 2) << line.substr(0, 40);
    std::string head = fmt::format("{}:{}:", t, i);
    size_t len = (i % 10 == 0) ? 20000 : size_t(10 + i);
    // Rebuilds the line from its two numbers. Each thread has its own letter, so bytes of another
    // thread inside the line would show.
    ASSERT_EQ(line, head + std::string(len, char('a' + t))) << head;
    // A missing map entry starts at 0, the first number of each thread.
    EXPECT_EQ(next[t], i);  // each thread's lines arrive in its order
    next[t] = i + 1;
    ++count;
  }
  // 8 * 200 = 1600 lines; this catches lines lost at the end, which the order check cannot see.
  EXPECT_EQ(count, size_t(kThreads * kLines));
}

}  // namespace
}  // namespace core::log
