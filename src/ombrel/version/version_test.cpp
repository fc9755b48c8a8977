/*
 * Runs GTOrEq over a table of pairs covering numeric order, unequal lengths, empty text and
 * unparsable parts.
 */
#include "ombrel/version/version.h"

#include <gtest/gtest.h>

namespace ombrel::version {
namespace {

TEST(GTOrEq, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"2.14", "2.2.5", true},  {"2.2.5", "2.14", false}, {"2.3.4", "2.2.5", true}, {"2.2", "2.2.5", true},
      {"2.2.5", "2.2", true},   {"2.2", "2.2", true},     {"1.3", "", true},        {"-1", "", false},
      {"x.5", "0.4", true},     {"x.3", "0.4", false},    {"10", "9", true},        {"", "", true},
      {"1.3.8", "1.3.11", false},
  };
  // In "x.3" against "0.4" the x counts as 0 and ties, then 3 is below 4.
  for (const Case& c : cases) EXPECT_EQ(GTOrEq(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace ombrel::version
