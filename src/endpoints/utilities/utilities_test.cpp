/*
 * Checks the rate conversion for an ordinary, a zero, an overflowing and a negative rate.
 */
#include "endpoints/utilities/utilities.h"

#include <limits>

#include <gtest/gtest.h>

namespace endpoints::utilities {
namespace {

TEST(ThrottleLimit, KilobitsToBytesSaturating) {
  // A kilobit is 1024 bits here, hence 128 bytes.
  EXPECT_EQ(ThrottleLimit(8), 1024);
  EXPECT_EQ(ThrottleLimit(0), 0);
  EXPECT_EQ(ThrottleLimit(std::numeric_limits<int64_t>::max()), std::numeric_limits<int64_t>::max());
  EXPECT_LT(ThrottleLimit(-5), 0);  // the throttle takes <= 0 as unlimited
}

}  // namespace
}  // namespace endpoints::utilities
