/*
 * Tests the kind that places a single file into the install folder. One test installs the same
 * document from a local file and from a remote-like one, and checks that leftovers of the earlier
 * install go while the user's own file stays. The other passes a stub file whose name is not
 * usable as a plain file name and checks that nothing is written.
 */
#include "installer/naked/naked.h"

#include <gtest/gtest.h>

#include "installer/bfs/receipt.h"
#include "installer/test_util.h"
#include "quarn/tlc/tree_test_util.h"
#include "testing/error_of_test.h"

namespace installer::naked {
namespace {

using installer::testing::Recorder;
using installer::testing::RemoteLike;
using quarn::tlc::testing::ReadFileText;
using quarn::tlc::testing::Sh;
using quarn::tlc::testing::TempDir;
using quarn::tlc::testing::WriteFile;

TEST(Naked, PlacesTheFileAndBustsGhosts) {
  TempDir t;
  Sh(t.Path(), "mkdir -p stage game/sub && echo old > game/readme.txt && echo old > game/doc.pdf");
  Sh(t.Path(), "echo mine > game/sub/save.dat");
  std::string pdf = "%PDF-1.4 not really\n" + std::string(100000, 'p');
  WriteFile(t / "doc.pdf", pdf);
  auto receipt = std::make_shared<bfs::Receipt>();
  // The receipt names what the earlier install placed. readme.txt is listed but not part of the
  // new install, so it is removed; doc.pdf is in both and stays, with new content; sub/save.dat is
  // not listed, so it counts as the user's.
  receipt->Files = std::vector<std::string>{"readme.txt", "doc.pdf"};

  // The second round starts from the tree the first one left, so readme.txt is already gone and
  // doc.pdf is placed over an equal copy.
  for (bool remote : {false, true}) {
    InstallParams p;
    if (remote) {
      p.File = std::make_shared<RemoteLike>(t / "doc.pdf");
    } else {
      p.File = std::make_shared<core::io::OsFile>(core::io::Open(t / "doc.pdf"));
    }
    p.ReceiptIn = receipt;
    p.StageFolderPath = t / "stage";
    p.InstallFolderPath = t / "game";
    Recorder rec;
    p.Consumer = &rec.consumer;
    InstallResult r = New()->Install(p);
    EXPECT_EQ(r.Files, (std::vector<std::string>{"doc.pdf"}));
    EXPECT_TRUE(r.MSIProductCode.empty());
    EXPECT_EQ(ReadFileText(t / "game/doc.pdf"), pdf);
    // The ghost is gone, the user's file stays.
    EXPECT_EQ(Sh(t.Path(), "cd game && find . -type f | sort"), "./doc.pdf\n./sub/save.dat\n");
  }
  EXPECT_EQ(New()->Name(), "naked");
  // Uninstall ignores its parameters for this kind, so empty ones must do.
  New()->Uninstall({});
}

// A name that is not a plain file name (a server's say) is refused before
// anything is written.
class Named final : public core::io::File {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  void Close() override {}
  size_t Read(core::io::ByteSpan) override { return 0; }
  size_t ReadAt(core::io::ByteSpan, int64_t) override { return 0; }
  int64_t Seek(int64_t, core::io::Whence) override { return 0; }
  // Install takes the target name from here, so the name is the part of this stub that matters to
  // the tests.
  core::io::FileInfo Stat() override { return core::io::FileInfo(name_, 0, core::io::FileMode(0644), core::Time()); }

 private:
  std::string name_;
};

TEST(Naked, RefusesNamesThatLeaveTheFolder) {
  TempDir t;
  Sh(t.Path(), "mkdir -p stage game");
  // The first three are refused by direct comparison, the last because it holds a slash. The empty
  // name gives a message with nothing between the quotes.
  for (const char* name : {"..", ".", "", "a/../../x"}) {
    InstallParams p;
    p.File = std::make_shared<Named>(name);
    p.StageFolderPath = t / "stage";
    p.InstallFolderPath = t / "game";
    EXPECT_EQ(testing_support::ErrorOf([&] { New()->Install(p); }),
              std::string("refusing install source name '") + name + "': not a plain file name");
  }
  // Just the two empty folders are left, so neither the stage nor the install folder was written
  // to.
  EXPECT_EQ(Sh(t.Path(), "find game stage | sort"), "game\nstage\n");
}

}  // namespace
}  // namespace installer::naked
