/*
 * Pins down that cancellation is recognised by identity: wrapping, throwing and asking from
 * several threads must all lead back to the same error, while a new error with the same text must
 * not match. It also checks that an ended context, cancelled or timed out, gives that error.
 */
#include "quarn/werrors/werrors.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/context.h"

namespace quarn::werrors {
namespace {

TEST(ErrCancelledTest, IdentitySurvivesWrapping) {
  const core::Error& err = ErrCancelled();
  EXPECT_STREQ(err.what(), "cancelled");
  EXPECT_EQ(err.Verbose(), "cancelled");  // no stack of its own
  EXPECT_TRUE(err.SameAs(ErrCancelled()));

  core::Error wrapped = core::Wrap(core::Wrapf(err, "healing {}", "file.bin"), "applying patch");
  EXPECT_EQ(wrapped.Message(), "applying patch: healing file.bin: cancelled");
  EXPECT_TRUE(core::Is(wrapped, ErrCancelled()));
  EXPECT_TRUE(core::RootCause(wrapped).SameAs(ErrCancelled()));

  // Same text, other identity.
  EXPECT_FALSE(core::Is(core::New("cancelled"), ErrCancelled()));
  EXPECT_FALSE(core::Is(core::Sentinel("cancelled"), ErrCancelled()));

  // Thrown and caught by value, it is still the one error.
  try {
    throw core::Wrap(ErrCancelled(), "copying");
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, ErrCancelled()));
  }
}

TEST(ErrCancelledTest, SameFromEveryThread) {
  const core::Error* seen[4] = {};
  std::thread threads[4];
  // Each thread writes only its own slot, and the joins come before the slots are read, so the
  // array needs no lock.
  for (int i = 0; i < 4; ++i) threads[i] = std::thread([&seen, i] { seen[i] = &ErrCancelled(); });
  for (auto& t : threads) t.join();
  for (const core::Error* e : seen) EXPECT_EQ(e, &ErrCancelled());
}

TEST(ThrowIfDoneTest, ThrowsTheSharedErrorOnceTheContextEnds) {
  EXPECT_NO_THROW(ThrowIfDone(core::Background()));

  auto [ctx, cancel] = core::WithCancel(core::Background());
  EXPECT_NO_THROW(ThrowIfDone(ctx));
  cancel();
  try {
    ThrowIfDone(ctx);
    // ThrowIfDone returning quietly would skip the catch block, so this line is what makes the
    // test fail.
    ADD_FAILURE() << "no error after cancel";
  } catch (const core::Error& e) {
    EXPECT_TRUE(e.SameAs(ErrCancelled()));
  }

  // A passed deadline counts as done too, and still gives ErrCancelled.
  auto [late, late_cancel] = core::WithTimeout(core::Background(), core::Duration(-1));
  // The timeout is negative, so the deadline has passed on creation and no waiting is needed.
  try {
    ThrowIfDone(late);
    ADD_FAILURE() << "no error past the deadline";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, ErrCancelled()));
  }
  late_cancel();
}

}  // namespace
}  // namespace quarn::werrors
