/*
 * Drives both bowls, their entry writers and the commit journal against real files in temporary
 * folders. Most overlay tests build an old tree in "out" and a new one in "neu" with shell
 * commands, walk them into containers, hand each new file to the bowl and commit. The outcome is
 * then judged from disk: Tree turns a folder into text, which is compared with the new tree or
 * with a literal. The checkpoint record types are registered once, before the first test runs.
 */
#include "quarn/pwr/bowl/bowl.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/io/buffer.h"
#include "quarn/pools/fspool/fspool.h"
#include "quarn/pwr/bowl/commit_journal.h"
#include "quarn/tlc/tree_test_util.h"
#include "quarn/tlc/walk.h"
#include "testing/error_of_test.h"

namespace quarn::pwr::bowl {
namespace {

using tlc::testing::ReadFileText;
using tlc::testing::Sh;
using tlc::testing::TempDir;

using testing_support::ErrorOf;

void WriteAll(EntryWriter& w, std::string_view s) { w.Write(core::io::AsBytes(s)); }

class Registered : public ::testing::Environment {
 public:
  void SetUp() override { RegisterTypes(); }
};
// Static initialisation adds the environment, and gtest then owns it and calls SetUp before the
// tests; the constant exists only to make that call happen.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Registered);

TEST(BowlTest, ParameterChecks) {
  TempDir tmp;
  Sh(tmp.Path(), "touch afile");
  // An empty container is enough for either build, because each case fails a parameter check
  // before its files matter.
  tlc::Container c;
  pools::fspool::FsPool pool(c, tmp.Path());
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;
  };
  auto fresh = [](const tlc::Container* t, wsync::Pool* tp, const tlc::Container* src, std::string out) {
    FreshBowlParams p;
    p.TargetContainer = t;
    p.TargetPool = tp;
    p.SourceContainer = src;
    p.OutputFolder = std::move(out);
    NewFreshBowl(p);
  };
  auto overlay = [](const tlc::Container* t, const tlc::Container* src, std::string out, std::string stage) {
    OverlayBowlParams p;
    p.TargetContainer = t;
    p.SourceContainer = src;
    p.OutputFolder = std::move(out);
    p.StageFolder = std::move(stage);
    NewOverlayBowl(p);
  };
  // Each case gets past the check that stopped the one before it, so the table fixes the order of
  // the checks as well as their texts. When adding a check, put its case at the matching place.
  const std::vector<Case> cases = {
      {"fresh: nothing", [&] { fresh(nullptr, nullptr, nullptr, ""); }, "freshbowl: TargetContainer must not be nil"},
      {"fresh: no pool", [&] { fresh(&c, nullptr, nullptr, ""); }, "freshbowl: TargetPool must not be nil"},
      {"fresh: no source", [&] { fresh(&c, &pool, nullptr, ""); }, "freshbowl: SourceContainer must not be nil"},
      {"fresh: no folder", [&] { fresh(&c, &pool, &c, ""); }, "freshbowl: must specify OutputFolder"},
      {"overlay: nothing", [&] { overlay(nullptr, nullptr, "", ""); }, "overlaybowl: TargetContainer must not be nil"},
      {"overlay: no source", [&] { overlay(&c, nullptr, "", ""); }, "overlaybowl: SourceContainer must not be nil"},
      {"overlay: no output", [&] { overlay(&c, &c, "", ""); }, "overlaybowl: OutputFolder must not be nil"},
      {"overlay: missing output", [&] { overlay(&c, &c, tmp / "none", ""); }, "overlaybowl: OutputFolder must exist"},
      {"overlay: output is a file", [&] { overlay(&c, &c, tmp / "afile", ""); },
       "overlaybowl: OutputFolder must exist and be a directory"},
      {"overlay: no stage", [&] { overlay(&c, &c, tmp.Path(), ""); }, "overlaybowl: StageFolder must not be nil"},
  };
  for (const auto& cs : cases) EXPECT_EQ(ErrorOf(cs.make), cs.want) << cs.name;
}

TEST(BowlTest, FreshEntryWriter) {
  TempDir tmp;
  tlc::Container src;
  src.Files.push_back({.Path = "d/f", .Mode = 0644, .Size = 6});
  src.Dirs.push_back({.Path = "d", .Mode = 0755});
  tlc::Container old;
  // Nothing is transposed in this test, so the pool only has to be there to satisfy the parameter
  // check; no old file is read through it.
  pools::fspool::FsPool pool(old, tmp / "old");
  auto b = NewFreshBowl({.TargetContainer = &old, .SourceContainer = &src, .TargetPool = &pool, .OutputFolder = tmp / "out"});
  EXPECT_EQ(ReadFileText(tmp / "out/d/f"), std::string(6, '\0'));  // laid out at its size

  auto w = b->GetWriter(0);
  // The lambda returns the caught error itself, not its text: the writer wraps the sentinel with a
  // message of its own, so only core::Is can recognise it.
  EXPECT_TRUE(core::Is(
      [&] {
        try {
          WriteAll(*w, "x");
        } catch (const core::Error& e) {
          return e;
        }
        return core::New("no error");
      }(),
      ErrUninitializedWriter()));
  EXPECT_EQ(w->Resume(nullptr), 0);
  WriteAll(*w, "abcdef");
  auto c = w->Save();
  EXPECT_EQ(c->Offset, 6);
  w->Close();

  // Resumed at 2: the bytes past 2 stay until overwritten.
  auto w2 = b->GetWriter(0);
  auto at2 = std::make_shared<WriterCheckpoint>();
  // Made by hand to stand inside the six bytes already written. Seeking to 2 and writing one byte
  // gives a Tell of 3 and replaces only the "c", because reopening does not truncate: "abcdef"
  // becomes "abXdef".
  at2->Offset = 2;
  EXPECT_EQ(w2->Resume(at2), 2);
  WriteAll(*w2, "X");
  EXPECT_EQ(w2->Tell(), 3);
  w2->Finalize();
  w2->Close();
  // Closing a fresh writer again must do nothing, whereas the overlay writer is expected to fail
  // in the same place.
  w2->Close();
  EXPECT_EQ(ReadFileText(tmp / "out/d/f"), "abXdef");
  // The container has one file, so 1 is the first index out of range.
  EXPECT_EQ(ErrorOf([&] { b->GetWriter(1); }), "freshbowl: unknown source file 1");
}

// An overlay bowl over `old` (made by a shell command) towards the
// container walked from `neu`, with each new file written or transposed as
// `plan` says; returns the commit's error text.
struct OverlayCase {
  // The commands run inside "out" and "neu"; an empty one leaves its folder empty.
  std::string name, old_cmd, new_cmd;
  // new path -> old path for transpositions; files not listed are written
  std::map<std::string, std::string> transpose;
  std::string want_error;  // "" for success
};

std::string RunOverlay(const OverlayCase& oc, const TempDir& tmp) {
  Sh(tmp.Path(), "mkdir -p out neu");
  if (!oc.old_cmd.empty()) Sh(tmp / "out", oc.old_cmd);
  if (!oc.new_cmd.empty()) Sh(tmp / "neu", oc.new_cmd);
  // Both trees are walked before the bowl exists, and the stage folder lies beside "out", so no
  // stage file can appear in the old container. The containers are declared before the bowl that
  // borrows them and so outlive it.
  tlc::Container oldc = tlc::WalkDir(tmp / "out");
  tlc::Container newc = tlc::WalkDir(tmp / "neu");
  auto b = NewOverlayBowl(
      {.TargetContainer = &oldc, .SourceContainer = &newc, .OutputFolder = tmp / "out", .StageFolder = tmp / "stage"});
  b->Resume(nullptr);
  for (size_t i = 0; i < newc.Files.size(); i++) {
    const std::string& p = newc.Files[i].Path;
    if (auto it = oc.transpose.find(p); it != oc.transpose.end()) {
      // Cases name old files by path while the bowl wants indexes, so the path is searched for in
      // the walked container. A case must name a path that exists in the old build, since
      // Transpose is called only on a match.
      for (size_t k = 0; k < oldc.Files.size(); k++) {
        if (oldc.Files[k].Path == it->second) {
          b->Transpose({.TargetIndex = static_cast<int64_t>(k), .SourceIndex = static_cast<int64_t>(i)});
        }
      }
      continue;
    }
    auto w = b->GetWriter(static_cast<int64_t>(i));
    w->Resume(nullptr);
    WriteAll(*w, ReadFileText(tmp / ("neu/" + p)));
    w->Finalize();
    w->Close();
  }
  // A save and resume in between changes nothing.
  auto saved = b->Save();
  // The empty checkpoint comes in between so that the commit has to work from what the saved one
  // brings back, not from what the bowl happened to remember.
  b->Resume(std::make_shared<BowlCheckpoint>());
  b->Resume(saved);
  return ErrorOf([&] { b->Commit(); });
}

std::string Tree(const std::string& dir) {
  // Prints one line per entry, sorted by byte value so that the locale cannot change the order.
  // The link test must come first, because -d follows links and would report a link to a folder as
  // a folder. A link shows its target and a file its content, with trailing newlines dropped by
  // the shell; modes are not shown, so equal texts say nothing about permissions.
  return Sh(dir, "find . -mindepth 1 | LC_ALL=C sort | while read -r p; do "
                 "if [ -L \"$p\" ]; then echo \"L $p $(readlink \"$p\")\"; elif [ -d \"$p\" ]; then echo \"D $p\"; "
                 "else echo \"F $p $(cat \"$p\")\"; fi; done");
}

// A second transposition of the same new file replaces the first, also
// across a save and resume.
TEST(OverlayBowlTest, LaterTranspositionReplaces) {
  TempDir tmp;
  Sh(tmp.Path(), "mkdir -p out neu && echo A > out/a && echo B > out/b && echo B > neu/x");
  tlc::Container oldc = tlc::WalkDir(tmp / "out");
  tlc::Container newc = tlc::WalkDir(tmp / "neu");
  auto b = NewOverlayBowl(
      {.TargetContainer = &oldc, .SourceContainer = &newc, .OutputFolder = tmp / "out", .StageFolder = tmp / "stage"});
  b->Resume(nullptr);
  // Old file 0 is "a", whose content is wrong for x; if this entry survived, x would end up
  // holding A.
  b->Transpose({.TargetIndex = 0, .SourceIndex = 0});
  // After this the first transposition comes from a checkpoint, so the replacement below is tested
  // against restored state.
  b->Resume(b->Save());
  b->Transpose({.TargetIndex = 1, .SourceIndex = 0});
  auto saved = b->Save();
  auto* lists = saved->Data.As<OverlayBowlCheckpoint>();
  // Asserted because the next lines dereference the pointer, which is null if Data holds another
  // type.
  ASSERT_NE(lists, nullptr);
  ASSERT_EQ(lists->Transpositions.size(), 1u);
  EXPECT_EQ(lists->Transpositions[0].TargetIndex, 1);
  b->Commit();
  // Neither old path is in the new build, so both a and b are gone and only x is left, with the
  // bytes of b.
  EXPECT_EQ(Tree(tmp / "out"), "F ./x B\n");
}

TEST(OverlayBowlTest, Commit) {
  // Files missing from a case's map are written through an entry writer. Several cases depend on
  // the order of steps inside Commit. In the swap, a and b each need the other's old bytes, so
  // moving either one straight over the other would lose data. Where q is a copy of the old p
  // while p itself changes, q must be taken before p is patched. Where folder d becomes a file
  // made from d/a, both d/a and d/g must be out of the way before d can be removed.
  const std::vector<OverlayCase> cases = {
      {"swap through temporary names", "echo A > a; echo B > b", "echo B > a; echo A > b",
       {{"a", "b"}, {"b", "a"}}, ""},
      {"unchanged file is left in place", "echo same > s", "echo same > s", {{"s", "s"}}, ""},
      {"one old file, three new", "echo P > x", "mkdir y z; echo P > x; echo P > y/x1; echo P > z/x2",
       {{"x", "x"}, {"y/x1", "x"}, {"z/x2", "x"}}, ""},
      {"transposition source patched in place", "echo base > p", "echo base > q; echo changed > p", {{"q", "p"}}, ""},
      {"patched file shrinks, keeps its length, grows", "echo a-longer-old-line > s; echo same-length > k; echo x > g",
       "echo new > s; echo SAME-LENGTH > k; echo grown-a-lot > g", {}, ""},
      {"links: missing, wrong, right", "ln -s x wrong; ln -s y right",
       "ln -s m missing; ln -s z wrong; ln -s y right", {}, ""},
      // Entries that change kind, some carrying old bytes to a new place.
      {"link where an old file stands", "echo f > l", "ln -s t l", {}, ""},
      {"new file where an empty folder was", "mkdir thing", "echo file > thing", {}, ""},
      {"folder where an old file stands, the file moved into it", "echo f > c", "mkdir c; echo f > c/c",
       {{"c/c", "c"}}, ""},
      {"full folder becomes its own file", "mkdir -p d/s; echo a > d/a; echo b > d/s/b; echo g > d/g",
       "echo a > d; echo g > g", {{"d", "d/a"}, {"g", "d/g"}}, ""},
      {"link becomes a copy of a file, file becomes a link", "echo t > t; ln -s t l; echo f > f",
       "echo t > t; echo t > l; ln -s l f", {{"t", "t"}, {"l", "t"}}, ""},
      {"link becomes a folder, folder a link", "ln -s x d; mkdir e; echo i > e/i", "mkdir d; echo i > d/i; ln -s d e",
       {{"d/i", "e/i"}}, ""},
      {"ghosts removed", "mkdir -p g/h; echo 1 > g/h/f; ln -s g gl; echo keep > k", "echo keep > k",
       {{"k", "k"}}, ""},
  };
  for (const auto& oc : cases) {
    // A new folder for each case, so nothing one commit leaves behind can affect the next.
    TempDir tmp;
    std::string err = RunOverlay(oc, tmp);
    if (oc.want_error.empty()) {
      EXPECT_EQ(err, "no error") << oc.name;
      // The new tree made by the shell is the expected result, so a case needs no separate listing
      // of what should come out.
      EXPECT_EQ(Tree(tmp / "out"), Tree(tmp / "neu")) << oc.name;
      // Files parked under temporary names during the commit must all have been moved on or
      // removed by its end.
      EXPECT_EQ(Sh(tmp / "out", "find . -name '*.bolvin-rename-*'"), "") << oc.name;
    } else {
      EXPECT_NE(err.find(oc.want_error), std::string::npos) << oc.name << ": " << err;
    }
  }
}

TEST(OverlayBowlTest, ForeignFilesAndLinks) {
  // A ghost folder holding a file neither build knows stays, with it.
  {
    TempDir tmp;
    Sh(tmp.Path(), "mkdir -p out/g; echo 1 > out/g/f");
    tlc::Container oldc = tlc::WalkDir(tmp / "out");
    // Added after the walk, so the old container does not list it.
    Sh(tmp.Path(), "echo foreign > out/g/foreign");
    // An empty new build makes every old entry a ghost: g/f is deleted, but g must stay because it
    // still holds the foreign file.
    tlc::Container newc;
    auto b = NewOverlayBowl(
        {.TargetContainer = &oldc, .SourceContainer = &newc, .OutputFolder = tmp / "out", .StageFolder = tmp / "st"});
    b->Commit();
    EXPECT_EQ(Tree(tmp / "out"), "D ./g\nF ./g/foreign foreign\n");
  }
  // An old file replaced by a link to a file outside: the overlay is
  // refused and the outside file is never written.
  {
    TempDir tmp;
    Sh(tmp.Path(), "mkdir out neu; echo old > out/f; echo new > neu/f; echo victim > victim");
    tlc::Container oldc = tlc::WalkDir(tmp / "out");
    tlc::Container newc = tlc::WalkDir(tmp / "neu");
    auto b = NewOverlayBowl(
        {.TargetContainer = &oldc, .SourceContainer = &newc, .OutputFolder = tmp / "out", .StageFolder = tmp / "st"});
    auto w = b->GetWriter(0);
    w->Resume(nullptr);
    WriteAll(*w, "new\n");
    w->Finalize();
    w->Close();
    // Done only after the writer has finished, so staging saw the real old file and the link is
    // first met by Commit.
    Sh(tmp.Path(), "rm out/f; ln -s ../victim out/f");
    // Patching in place through the link would have changed the file outside, so the commit has to
    // stop, and the victim's text is checked as well.
    EXPECT_NE(ErrorOf([&] { b->Commit(); }).find("not a regular file"), std::string::npos);
    EXPECT_EQ(ReadFileText(tmp / "victim"), "victim\n");
  }
  // A plain stage file moved in over a link replaces the link.
  {
    TempDir tmp;
    Sh(tmp.Path(), "mkdir out neu; echo new > neu/f; echo victim > victim; ln -s ../victim out/f");
    // Left empty although out/f exists, so the bowl knows no old file at that path. The new file
    // is therefore staged whole and moved into place instead of being played onto the old one.
    tlc::Container oldc;
    tlc::Container newc = tlc::WalkDir(tmp / "neu");
    auto b = NewOverlayBowl(
        {.TargetContainer = &oldc, .SourceContainer = &newc, .OutputFolder = tmp / "out", .StageFolder = tmp / "st"});
    auto w = b->GetWriter(0);
    w->Resume(nullptr);
    WriteAll(*w, "new\n");
    w->Finalize();
    w->Close();
    b->Commit();
    EXPECT_EQ(Tree(tmp / "out"), "F ./f new\n");
    EXPECT_EQ(ReadFileText(tmp / "victim"), "victim\n");
  }
}

TEST(OverlayBowlTest, EntryWriterCheckpoints) {
  TempDir tmp;
  // The new file is 300000 random bytes copied from the old one, with the byte at 150000 set to Z.
  // The difference lies beyond the checkpoint taken at 100000, so the resumed writer must go on
  // reading the old file at the right place to get it right.
  Sh(tmp.Path(), "mkdir out neu; head -c 300000 /dev/urandom > out/f; cp out/f neu/f;"
                 "printf Z | dd of=neu/f bs=1 seek=150000 conv=notrunc 2>/dev/null");
  tlc::Container oldc = tlc::WalkDir(tmp / "out");
  tlc::Container newc = tlc::WalkDir(tmp / "neu");
  const std::string neu = ReadFileText(tmp / "neu/f");
  auto b = NewOverlayBowl(
      {.TargetContainer = &oldc, .SourceContainer = &newc, .OutputFolder = tmp / "out", .StageFolder = tmp / "st"});

  // Not null, so it does not mean a fresh start, yet its Data is empty and lacks the overlay
  // writer's two offsets; it must be refused even though its Offset is 0.
  auto bad = std::make_shared<WriterCheckpoint>();
  EXPECT_EQ(ErrorOf([&] { b->GetWriter(0)->Resume(bad); }), "invalid checkpoint for overlayEntryWriter");

  auto w = b->GetWriter(0);
  w->Resume(nullptr);
  WriteAll(*w, std::string_view(neu).substr(0, 100000));
  auto c = w->Save();
  // Written after the save, so the checkpoint does not cover it, and closed without Finalize as an
  // interrupted run would be. Resuming from c must leave none of it in the result.
  WriteAll(*w, "garbage that a crash leaves behind");
  w->Close();
  auto w2 = b->GetWriter(0);
  EXPECT_EQ(w2->Resume(c), 100000);
  // Goes on from exactly the offset Resume returned: 100000 bytes before the checkpoint and 200000
  // after it make up the whole file.
  WriteAll(*w2, std::string_view(neu).substr(100000));
  w2->Finalize();
  w2->Close();
  EXPECT_NE(ErrorOf([&] { w2->Close(); }), "no error");
  b->Commit();
  EXPECT_EQ(ReadFileText(tmp / "out/f"), neu);
}

// The commit journal keeps every whole record, drops a torn one, and
// refuses a journal of another plan.
TEST(BowlTest, CommitJournal) {
  TempDir tmp;
  const std::string path = tmp / "journal";
  {
    // The arguments are the plan's digest, 42, and its number of steps, 5; a later Open must give
    // the same pair to go on. Each block ends the journal's life before the file is touched or
    // opened again.
    CommitJournal j = CommitJournal::Open(path, 42, 5);
    EXPECT_FALSE(j.Resumed());
    EXPECT_EQ(j.Done(), 0);
    j.Record(1);
    j.Record(2);
  }
  Sh(tmp.Path(), "printf '\\003\\000' >> journal");  // a record cut short
  {
    CommitJournal j = CommitJournal::Open(path, 42, 5);
    EXPECT_TRUE(j.Resumed());
    // Two whole records were written, and the two stray bytes are too short to be a third, so the
    // count stays at 2.
    EXPECT_EQ(j.Done(), 2);
    j.Record(3);
  }
  EXPECT_EQ(CommitJournal::Open(path, 42, 5).Done(), 3);
  // A header of 16 bytes and three records of 8 make 40. The torn bytes do not add to the size, so
  // record 3 took their place rather than following them.
  EXPECT_EQ(ReadFileText(path).size(), 16u + 3 * 8);
  // Each pair changes just one of the two values, the digest or the step count, which shows that
  // either mismatch alone is enough to refuse the journal.
  for (auto [digest, steps] : {std::pair<uint64_t, int64_t>{43, 5}, {42, 6}}) {
    EXPECT_NE(ErrorOf([&, &digest = digest, &steps = steps] { CommitJournal::Open(path, digest, steps); }).find("journal of another commit"),
              std::string::npos);
  }
  Sh(tmp.Path(), "printf 'VBJ' > journal");  // cut inside its header: nothing was done
  // Three bytes are less than the 16-byte header, so the journal starts over at 0 instead of being
  // refused as another commit's.
  EXPECT_EQ(CommitJournal::Open(path, 42, 5).Done(), 0);
}

}  // namespace
}  // namespace quarn::pwr::bowl
