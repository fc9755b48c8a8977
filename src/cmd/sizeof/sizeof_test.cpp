/*
 * Builds a real folder tree under the system's temporary directory and compares Do with the sizes
 * lstat gives for the entries, so folder sizes, which differ between file systems, need no fixed
 * numbers.
 */
#include "cmd/sizeof/sizeof.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace cmd::sizeof_ {
namespace {

namespace fs = std::filesystem;

int64_t Lsize(const fs::path& p) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_size;
}

TEST(Sizeof, CountsEveryEntryItselfAndNeverFollowsLinks) {
  std::string tmpl = (fs::temp_directory_path() / "sizeof-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "t/sub");
  fs::create_directories(root / "big");
  std::ofstream(root / "t/a") << std::string(1000, 'a');
  std::ofstream(root / "t/sub/b") << std::string(70000, 'b');
  // This 1 MiB file lies outside t and is reachable only through the two links, so following
  // either would push the total far above the expected sum.
  std::ofstream(root / "big/huge") << std::string(1 << 20, 'h');
  fs::create_symlink(root / "big", root / "t/dirlink");
  fs::create_symlink(root / "big/huge", root / "t/filelink");

  const int64_t expected = Lsize(root / "t") + Lsize(root / "t/a") + Lsize(root / "t/sub") +
                           Lsize(root / "t/sub/b") + Lsize(root / "t/dirlink") + Lsize(root / "t/filelink");
  EXPECT_EQ(Do((root / "t").string()), expected);
  EXPECT_EQ(Do((root / "t/a").string()), 1000);
  EXPECT_EQ(Do((root / "t/filelink").string()), Lsize(root / "t/filelink"));
  EXPECT_EQ(Do((root / "missing").string()), 0);
  // A path below a regular file fails to stat and counts 0, like a missing one.
  EXPECT_EQ(Do((root / "t/a/below").string()), 0);
  EXPECT_EQ(Do(""), 0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace cmd::sizeof_
