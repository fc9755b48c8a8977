/*
 * Runs Do against a real temporary folder to check that it creates missing parents, accepts
 * folders and links to them, and fails on a plain file.
 */
#include "cmd/mkdir/mkdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/error.h"
#include "ruruvud/context.h"

namespace cmd::mkdir {
namespace {

namespace fs = std::filesystem;

TEST(Mkdir, MakesParentsKeepsFoldersRefusesFiles) {
  std::string tmpl = (fs::temp_directory_path() / "mkdir-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  const ruruvud::Context ctx;
  // Fixes the umask so the mode checks are exact: 0755 less 022 stays 0755, while an inherited 077
  // would give 0700. It is process-wide, hence restored at the end.
  const mode_t old_mask = ::umask(022);

  Do(ctx, (root / "a/b/c").string());
  struct ::stat st {};
  ASSERT_EQ(::stat((root / "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((root / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  Do(ctx, (root / "a/b/c").string());  // exists: fine
  Do(ctx, (root / "a//b/c/").string());
  fs::create_directory_symlink(root / "a", root / "link");
  Do(ctx, (root / "link/b").string());  // a link to a folder counts

  std::ofstream(root / "file") << "x";
  // For file/sub the error must still name `file`, the component that stands in the way, not the
  // path asked for.
  for (const fs::path& p : {root / "file", root / "file/sub"}) {
    try {
      Do(ctx, p.string());
      ADD_FAILURE() << "no error for " << p;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.Message(), "mkdir " + (root / "file").string() + ": not a directory") << p;
      EXPECT_NE(e.Verbose(), e.Message());  // carries a call stack
    }
  }
  ::umask(old_mask);
  fs::remove_all(root);
}

}  // namespace
}  // namespace cmd::mkdir
