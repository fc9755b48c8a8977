/*
 * Checks that a ScopeExit runs its function once at the end of its scope, whether by falling
 * through, return or exception, and not after Dismiss. Counters and a trace outlive the inner
 * blocks, so they can be read after the destructors have run.
 */
#include "core/scope_exit.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace core::scope_exit_test {
namespace {

TEST(ScopeExit, RunsOnEveryWayOut) {
  std::string trace;
  {
    ScopeExit a([&] { trace += "a"; });
    ScopeExit b([&] { trace += "b"; });
  }
  EXPECT_EQ(trace, "ba");  // in reverse order, as destructors run

  int runs = 0;
  auto leave_by_throw = [&] {
    ScopeExit count([&] { ++runs; });
    throw std::runtime_error("out");
  };
  EXPECT_THROW(leave_by_throw(), std::runtime_error);
  EXPECT_EQ(runs, 1);

  auto leave_by_return = [&](bool early) {
    ScopeExit count([&] { ++runs; });
    if (early) return 1;
    return 2;
  };
  EXPECT_EQ(leave_by_return(true), 1);
  // The count carries on from the throwing case above, hence 2.
  EXPECT_EQ(runs, 2);
}

TEST(ScopeExit, DismissedRunsNothing) {
  int runs = 0;
  {
    ScopeExit count([&] { ++runs; });
    count.Dismiss();
  }
  EXPECT_EQ(runs, 0);
}

TEST(ScopeExit, TakesAStoredFunction) {
  int runs = 0;
  std::function<void()> unlock = [&] { ++runs; };
  {
    auto release = ScopeExit(unlock);  // a copy: the original stays callable
  }
  EXPECT_EQ(runs, 1);
  unlock();
  EXPECT_EQ(runs, 2);
}

TEST(ScopeExitDeathTest, AnEscapingExceptionEndsTheProgram) {
  // The guard's destructor throws at the closing brace, in the child process that a death test
  // uses.
  EXPECT_DEATH({ ScopeExit fail([] { throw std::runtime_error("from a clean-up"); }); }, "");
}

}  // namespace
}  // namespace core::scope_exit_test
