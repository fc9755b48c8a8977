/*
 * Checks how Do ends: with success, with a task's error or with a cancelled context. Tasks that
 * wait on a signal which only the release callback closes make the order of events certain, and a
 * Do that skipped the callback would hang here.
 */
#include "quarn/taskgroup/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"
#include "quarn/werrors/werrors.h"
#include "testing/error_of_test.h"

namespace quarn::taskgroup {
namespace {

using testing_support::ErrorOf;

TEST(TaskGroupTest, FirstFailureWrappedWithItsPosition) {
  std::atomic<int> ran{0};
  EXPECT_EQ(ErrorOf([&] { Do(core::Background(), {[&] { ran++; }, [&] { ran++; }}); }), "no error");
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(ErrorOf([] { Do(core::Background(), {}); }), "no error");

  // The second task fails while the others wait for a release that only
  // the early exit gives them.
  core::Signal released;
  bool release_ran = false;
  const std::string got = ErrorOf([&] {
    // Tasks 1 and 3 cannot finish before the release, so the error of task 2 is the first result
    // to arrive.
    Do(core::Background(),
       {[&] { released.Wait(); }, [] { throw core::New("boom"); }, [&] { released.Wait(); }},
       [&] {
         release_ran = true;
         released.Close();
       });
  });
  EXPECT_EQ(got, "task 2: boom");
  EXPECT_TRUE(release_ran);
}

TEST(TaskGroupTest, CancelledContext) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  core::Signal released;
  std::thread canceller([&, &cancel = cancel] { cancel(); });
  try {
    // The only task posts nothing until `release` closes the signal, so Do can only leave through
    // the context, whether cancel runs before or after the wait begins.
    Do(ctx, {[&] { released.Wait(); }}, [&] { released.Close(); });
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, werrors::ErrCancelled()));
  }
  canceller.join();
}

}  // namespace
}  // namespace quarn::taskgroup
