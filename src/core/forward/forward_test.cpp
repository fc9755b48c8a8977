#include "core/forward/forward.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>

namespace {

// The forwarders are the executable's own definitions; the values must be
// libm's. Inputs are volatile so the compiler cannot fold the calls.
TEST(LibmForwardTest, GivesLibmResults) {
  struct Case {
    double in, want;
  } cases[] = {{1, 0}, {1024, 10}, {0.5, -1}, {3, 1.584962500721156}};
  for (const Case& c : cases) {
    volatile double x = c.in;
    EXPECT_DOUBLE_EQ(std::log2(x), c.want) << c.in;
  }
  volatile double zero = 0;
  EXPECT_TRUE(std::isinf(std::log2(zero)));

  const int before = std::fegetround();
  ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
  EXPECT_EQ(std::fegetround(), FE_UPWARD);
  std::fesetround(before);
  EXPECT_EQ(std::fegetround(), before);
}

TEST(ForwardDeathTest, MissingLibraryOrFunctionEndsTheProcess) {
  EXPECT_DEATH(core::forward::Resolve("libvestoria-none.so.9", "f"),
               "cannot load libvestoria-none.so.9");
  EXPECT_DEATH(core::forward::Resolve("libm.so.6", "vestoria_no_such_function"),
               "libm.so.6 has no vestoria_no_such_function");
}

}  // namespace
