/*
 * Builds a folder, a zip and a single file, walks each one and reads it through the pool chosen
 * for it. The content tells the sources apart, and a second read after Close shows that the pool
 * can open its source again.
 */
#include "quarn/pools/pools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/error.h"
#include "core/io/io.h"
#include "quarn/tlc/tree_test_util.h"
#include "quarn/tlc/walk.h"

namespace quarn::pools {
namespace {

using tlc::testing::Sh;
using tlc::testing::TempDir;
using tlc::testing::WriteFile;

std::string ReadAllOf(wsync::Pool& pool, int64_t i) { return core::io::ReadAllString(pool.GetReader(i)); }

TEST(Pools, PicksThePoolForAPath) {
  TempDir t;
  ::mkdir((t / "dir").c_str(), 0755);
  WriteFile(t / "dir/a", "from folder");
  WriteFile(t / "single.bin", "single");
  // The mixed-case suffix checks that the zip choice ignores case.
  Sh(t / "dir", "zip -q ../Build.ZIP a");

  for (const std::string& path : {t / "dir", t / "Build.ZIP", t / "single.bin"}) {
    tlc::Container c = tlc::WalkAny(path);
    auto pool = New(c, path);
    ASSERT_EQ(c.Files.size(), 1u) << path;
    EXPECT_EQ(ReadAllOf(*pool, 0), path == t / "single.bin" ? "single" : "from folder") << path;
    pool->Close();
    // Close leaves the pool usable.
    EXPECT_EQ(ReadAllOf(*pool, 0).empty(), false) << path;
  }

  tlc::Container empty = tlc::WalkAny("/dev/null");
  auto null_pool = New(empty, "/dev/null");
  null_pool->Close();
  // The path is opened while the pool is being chosen, so a missing one fails in New and not at
  // the first read.
  EXPECT_THROW(New(empty, t / "missing"), core::Error);
}

}  // namespace
}  // namespace quarn::pools
