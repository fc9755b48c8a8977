/*
 * Damages a small build, records the damage in a wounds file, and heals from that file cut at each
 * possible length. Zip and signature are made before the damage, so they describe the good build
 * that healing must restore. The expected error depends on which part of the file the cut falls
 * in. Afterwards the uncut file must give a valid folder, and two bad argument sets must fail at
 * their own steps.
 */
#include "cmd/heal/heal.h"

#include <gtest/gtest.h>

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "quarn/pools/fspool/fspool.h"
#include "quarn/pwr/validate.h"
#include "quarn/tlc/tree_test_util.h"
#include "quarn/tlc/walk.h"
#include "testing/error_of_test.h"

namespace cmd::heal {
namespace {

using quarn::tlc::testing::ReadFileText;
using quarn::tlc::testing::Sh;
using quarn::tlc::testing::TempDir;
using quarn::tlc::testing::WriteFile;

using testing_support::ErrorOf;

// Every truncation of a real wounds file: the step that fails is named,
// a cut at a frame boundary is a shorter list that heals what it names.
TEST(Heal, EveryTruncationOfAWoundsFile) {
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip missing";
  TempDir d;
  const std::string root = d / "build";
  Sh(d.Path(), "mkdir -p build/s");
  WriteFile(root + "/a", std::string(70000, 'a'));
  WriteFile(root + "/s/b", "bee");
  Sh(root, "zip -q -r -y ../build.zip .");
  quarn::pwr::SignatureInfo sig;
  sig.Container = quarn::tlc::WalkAny(root);
  quarn::pools::fspool::FsPool pool(sig.Container, root);
  sig.Hashes = quarn::pwr::ComputeSignature(core::Background(), sig.Container, pool, nullptr);
  // Leaves two kinds of damage: a missing folder with its file, and one changed byte at offset
  // 66000 of a, whose length stays 70000 through notrunc.
  Sh(root, "rm -r s && printf x | dd of=a bs=1 seek=66000 conv=notrunc status=none");
  quarn::pwr::ValidatorContext v;
  v.WoundsPath = d / "wounds";
  v.NumWorkers = 1;
  v.Validate(core::Background(), root, sig);
  const std::string full = ReadFileText(v.WoundsPath);
  ASSERT_GT(full.size(), 20u);
  // Four magic bytes and one header byte make 5; then come the length byte at offset 5 and the
  // container itself. A length of 40 would give 46.
  const size_t container_end = 5 + 1 + size_t(uint8_t(full[5]));  // one-byte length prefix

  for (size_t n = 0; n <= full.size(); ++n) {
    // Each round starts from an empty folder, so nothing healed by an earlier cut carries over.
    Sh(d.Path(), "rm -rf build && mkdir build");
    WriteFile(d / "cut", full.substr(0, n));
    const std::string err = ErrorOf([&] { Do({root, d / "cut", "archive," + (d / "build.zip")}); });
    if (n < 4) {
      EXPECT_TRUE(err.starts_with("reading wounds magic: ")) << n << ": " << err;
    } else if (n < 5) {
      EXPECT_TRUE(err.starts_with("reading wounds header: ")) << n << ": " << err;
    } else if (n < container_end) {
      EXPECT_TRUE(err.starts_with("reading container from wounds file: ")) << n << ": " << err;
    } else {
      EXPECT_TRUE(err == "no error" || err.find("unexpected EOF") != std::string::npos) << n << ": " << err;
    }
  }
  // The whole list heals everything.
  Sh(d.Path(), "rm -rf build && mkdir build && printf y > build/a");
  // The folder is now worse than the list was made for, as a holds a single byte, yet healing must
  // restore whole files for the validation to pass.
  ASSERT_EQ(ErrorOf([&] { Do({root, v.WoundsPath, "archive," + (d / "build.zip")}); }), "no error");
  EXPECT_NO_THROW(quarn::pwr::AssertValid(root, sig));

  EXPECT_EQ(ErrorOf([&] { Do({root, d / "missing", "archive,x"}); }).substr(0, 15), "opening wounds:");
  // The healer is created before the wounds file is read, so a bad spec is reported first.
  EXPECT_EQ(ErrorOf([&] { Do({root, v.WoundsPath, "nocomma"}); }),
            "creating healer: Invalid healer spec: expected 'type,url' but got 'nocomma'");
}

}  // namespace
}  // namespace cmd::heal
