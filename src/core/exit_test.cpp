#include "core/exit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace core {
namespace {

struct ChildResult {
  std::string out;  // what the child wrote to its standard output
  int status = -1;  // its exit status; -1 when it did not exit normally
};

// Runs `body` in a forked child whose standard output is a pipe. Exit's
// state is per process, so each case starts clean in its child.
ChildResult RunChild(const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    body();
    _exit(99);  // body was meant to end the process
  }
  close(fds[1]);
  ChildResult r;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, size_t(n));
  }
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  return r;
}

void Say(const char* text) {
  ssize_t ignored = write(STDOUT_FILENO, text, strlen(text));
  (void)ignored;
}

struct LoudDestructor {
  ~LoudDestructor() { Say("destructor;"); }
};

TEST(ExitTest, HooksInOrderThenStdioThenExit) {
  ChildResult r = RunChild([] {
    static LoudDestructor loud;  // must never run
    (void)loud;
    static char buf[1 << 16];
    setvbuf(stdout, buf, _IOFBF, sizeof buf);
    printf("buffered;");
    AtExitFlush([] { Say("hook1;"); });
    AtExitFlush([] { Say("hook2;"); });
    AtExitFlush([] { throw std::runtime_error("broken hook"); });
    AtExitFlush(nullptr);
    AtExitFlush([] { Say("hook3;"); });
    Exit(7);
  });
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "hook1;hook2;hook3;buffered;");
}

TEST(ExitTest, ConcurrentCallsRunTheHooksOnce) {
  ChildResult r = RunChild([] {
    AtExitFlush([] {
      Say("hook;");
      // Let the other threads reach Exit while the hooks run.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([i] { Exit(3 + i); });
    for (auto& t : threads) t.join();  // never returns
  });
  EXPECT_GE(r.status, 3);
  EXPECT_LE(r.status, 6);
  EXPECT_EQ(r.out, "hook;");
}

TEST(ExitTest, ExitFromAHookEndsAtOnce) {
  ChildResult r = RunChild([] {
    AtExitFlush([] { Say("a;"); });
    AtExitFlush([] { Exit(9); });
    AtExitFlush([] { Say("c;"); });
    Exit(2);
  });
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.out, "a;");
}

}  // namespace
}  // namespace core
