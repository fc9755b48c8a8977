/*
 * Checks the texts made from hand-built descriptors, then the descriptor of the running program,
 * including that concurrent first calls agree on one object.
 */
#include "vaska/runtime.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vaska {
namespace {

TEST(RuntimeTest, Formats) {
  struct Case {
    Runtime runtime;
    const char* os;
    const char* arch;
    const char* text;
  };
  // The last two rows cover an unlisted and an empty platform, which must fall back to unknown
  // while the bit width is still reported.
  const Case cases[] = {
      {{"osx", true}, "darwin", "amd64", "64-bit macOS"},
      {{"linux", true}, "linux", "amd64", "64-bit Linux"},
      {{"windows", false}, "windows", "386", "32-bit Windows"},
      {{"plan9", true}, "unknown", "amd64", "64-bit Unknown"},
      {{"", false}, "unknown", "386", "32-bit Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.runtime.OS(), c.os) << c.runtime.Platform;
    EXPECT_EQ(c.runtime.Arch(), c.arch) << c.runtime.Platform;
    EXPECT_EQ(c.runtime.String(), c.text) << c.runtime.Platform;
  }
}

TEST(RuntimeTest, CurrentRuntimeIsLinux64AndCached) {
  std::vector<const Runtime*> seen(8);
  {
    std::vector<std::jthread> threads;
    // Each thread writes only its own element and the vector never grows, so no lock is needed.
    // The jthreads join when the block ends, before the results are read.
    for (auto& p : seen) threads.emplace_back([&p] { p = &CurrentRuntime(); });
  }
  for (const Runtime* p : seen) EXPECT_EQ(p, &CurrentRuntime());
  EXPECT_EQ(CurrentRuntime().String(), "64-bit Linux");
  EXPECT_EQ(CurrentRuntime().OS(), "linux");
  EXPECT_EQ(CurrentRuntime().Arch(), "amd64");
}

}  // namespace
}  // namespace vaska
