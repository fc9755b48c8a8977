/*
 * Checks ParseByteSize against two tables: texts with their exact byte counts, and texts with the
 * exact message of the core::Error they must raise.
 */
#include "cmd/daemon/bytesize.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace cmd::daemon {
namespace {

TEST(ParseByteSize, Table) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // "1.5k" and "1.5KiB" keep the two bases apart, 1500 against 1536.
  const Case cases[] = {
      {"700mib", 734003200}, {"950mib", 996147200}, {"1gib", 1073741824}, {"42", 42},       {"42 MB", 42000000},
      {"1.5k", 1500},        {"1.5KiB", 1536},      {"1,000b", 1000},     {"2 TiB", int64_t(2) << 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseByteSize(c.text), c.want);
  }
  struct Bad {
    const char* text;
    const char* message;
  };
  const Bad bad[] = {
      {"12xyz", "unhandled size name: xyz"},
      {"", "invalid byte size \"\""},
      {"mib", "invalid byte size \"mib\""},
      {"99999eib", "byte size \"99999eib\" is too large"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    try {
      ParseByteSize(b.text);
      // Reached only when nothing was thrown, so a bad text that parses fails the test.
      FAIL();
    } catch (const core::Error& e) {
      EXPECT_EQ(e.Message(), b.message);
    }
  }
}

}  // namespace
}  // namespace cmd::daemon
