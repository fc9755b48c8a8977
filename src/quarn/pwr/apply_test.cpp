// Diff then apply on generated build pairs (fresh folder, in place, a pool,
// a dry run), with every coder, and the applier's refusals of bad patches.
#include "quarn/pwr/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io/buffer.h"
#include "quarn/pools/nullpool/nullpool.h"
#include "quarn/pools/pools.h"
#include "quarn/pwr/compression.h"
#include "quarn/pwr/container_message.h"
#include "quarn/pwr/diff.h"
#include "quarn/pwr/sign.h"
#include "quarn/pwr/test_util_test.h"
#include "quarn/pwr/validating_pool.h"
#include "quarn/tlc/tree_test_util.h"
#include "quarn/tlc/walk.h"
#include "quarn/wire/write_context.h"

namespace quarn::pwr {
namespace {

namespace fs = std::filesystem;
using tlc::testing::ReadFileText;
using tlc::testing::TempDir;
using tlc::testing::WriteFile;

// A tree entry: kind 'f' (file), 'd' (folder) or 'l' (link to data).
struct Node {
  // Relative to the root given to Make; missing parents are created there, so a list need not name
  // them.
  std::string path;
  char kind = 'f';
  // The bytes of a file or the text of a link; a folder ignores it.
  std::string data;
  // Applied to files only; Make creates folders and links without looking at it.
  mode_t mode = 0644;
};

// Returns n bytes that depend only on n and seed, so two calls with equal arguments give equal
// files. A shorter call yields a prefix of a longer one with the same seed. Seeds differ in their
// starting state because the multiplier is odd. The top byte of x is taken, as the low bits of
// such a generator repeat after short periods.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = uint32_t(seed) * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 24);
  }
  return s;
}

// Builds the tree at root. With no nodes it still leaves an empty folder, which the pairs with an
// empty tree rely on.
void Make(const std::string& root, const std::vector<Node>& nodes) {
  fs::create_directories(root);
  for (const auto& n : nodes) {
    const fs::path p = fs::path(root) / n.path;
    fs::create_directories(p.parent_path());
    if (n.kind == 'd') {
      fs::create_directories(p);
    } else if (n.kind == 'l') {
      // The text is stored as given and its target need not exist, so a link may be listed before
      // the file it names.
      fs::create_symlink(n.data, p);
    } else {
      WriteFile(p.string(), n.data, n.mode);
    }
  }
}

// The filter accepts everything, so no entry is left out of a container and tree comparisons see
// stray files too. Diff also calls this with /dev/null as an old build without entries.
tlc::Container WalkAll(const std::string& path) {
  tlc::WalkOpts opts;
  opts.Filter = [](const core::io::FileInfo&) { return true; };
  return tlc::WalkAny(path, opts);
}

// Expects `got` to hold exactly the tree at `want`: paths of every kind,
// link texts, file bytes and, when asked, file modes.
void ExpectSameTree(const std::string& want, const std::string& got, bool modes,
                    const std::string& what) {
  // Both trees are walked first and reduced to maps from path to kind, so an extra entry in got
  // counts as much as a lacking one. A link's text is part of its value; folder modes are not
  // compared.
  const tlc::Container w = WalkAll(want), g = WalkAll(got);
  auto paths = [](const tlc::Container& c) {
    std::map<std::string, std::string> m;
    for (const auto& d : c.Dirs) m[d.Path] = "dir";
    for (const auto& l : c.Symlinks) m[l.Path] = "-> " + l.Dest;
    for (const auto& f : c.Files) m[f.Path] = "file";
    return m;
  };
  // Leaves this function on a mismatch, so the loop below never opens a file that got lacks. The
  // calling test still goes on.
  ASSERT_EQ(paths(w), paths(g)) << what;
  for (const auto& f : w.Files) {
    EXPECT_EQ(ReadFileText(want + "/" + f.Path), ReadFileText(got + "/" + f.Path)) << what << " " << f.Path;
    if (modes) {
      EXPECT_EQ(tlc::testing::PermOf(want + "/" + f.Path), tlc::testing::PermOf(got + "/" + f.Path))
          << what << " " << f.Path;
    }
  }
}

// The serialized output of one WritePatch run: the patch, and the signature that its result is
// later validated against.
struct Made {
  std::string patch, sig;
};

// Produces a patch in memory from two folders. The old build enters only through its container and
// block hashes; the new build is read through its pool.
Made Diff(const std::string& old_path, const std::string& new_path,
          const wire::CompressionSettings& cs) {
  SignatureInfo old_sig;
  old_sig.Container = WalkAll(old_path);
  auto old_pool = pools::New(old_sig.Container, old_path);
  old_sig.Hashes = ComputeSignature(core::Background(), old_sig.Container, *old_pool, nullptr);
  const tlc::Container source = WalkAll(new_path);
  auto pool = pools::New(source, new_path);
  DiffContext dc;
  dc.Compression = cs;
  // DiffContext holds pointers here, so source, pool and old_sig must live until WritePatch
  // returns.
  dc.SourceContainer = &source;
  dc.Pool = pool.get();
  dc.TargetContainer = &old_sig.Container;
  dc.TargetSignature = old_sig.Hashes;
  core::io::BufferWriter p, s;
  dc.WritePatch(core::Background(), p, s);
  return {std::string(p.String()), std::string(s.String())};
}

// Wraps the patch in a new in-memory source on each call, so one patch string can be applied many
// times. Errors of ApplyPatch pass through to the caller.
ApplyResult Apply(const ApplyOptions& options, const std::string& patch) {
  testing::MemSource src(patch);
  src.source->Resume(nullptr);
  return ApplyPatch(options, *src.source);
}

SignatureInfo ReadSig(const std::string& sig) {
  testing::MemSource src(sig);
  src.source->Resume(nullptr);
  return ReadSignature(core::Background(), *src.source);
}

// The shared contents use different seeds, so a file counts as a copy of another only where a pair
// names the same constant twice.
const std::string kKeep = Pattern(100000, 1);
const std::string kDeep = Pattern(70000, 2);
const std::string kShrink = Pattern(200000, 3);
const std::string kMoved = Pattern(130000, 4);
// Above kInlineLimit (1 << 20 = 1048576), so its series goes through ApplyOpsReadAhead. Edited
// leaves it above too: 1500000 + 14 - 1000 = 1499014 bytes.
const std::string kLarge = Pattern(1500000, 12);

// Puts in 14 bytes at 30000, then drops 1000 bytes at 50000 of the longer string. What follows
// moves 986 bytes towards the start, so old data has to be found at shifted offsets: kDeep goes
// from 70000 to 69014 bytes. The input needs at least 49986 bytes, else erase throws.
std::string Edited(std::string s) {
  s.insert(30000, "inserted bytes");
  s.erase(50000, 1000);
  return s;
}

struct Pair {
  // Also the key for the statistics checks in the round trip: a renamed pair still runs, but its
  // counts are silently no longer checked.
  const char* name;
  std::vector<Node> old_tree;  // empty name list + old_is_null: /dev/null
  std::vector<Node> new_tree;
  // Diffs against /dev/null instead of a folder; such a pair has no in-place run.
  bool old_is_null = false;
};

// The build pairs of the round trip. File contents matter as much as paths: equal bytes under
// another path turn into a transposition in place, and the expected counts follow from that.
std::vector<Pair> Pairs() {
  return {
      {"mixed",
       {{"a/keep", 'f', kKeep},
        {"a/b/deep", 'f', kDeep},
        {"grow", 'f', Pattern(5000, 5)},
        {"shrink", 'f', kShrink},
        {"gone", 'f', "bye"},
        {"toempty", 'f', "abc"},
        {"tolink", 'f', "x"},
        {"mode", 'f', kKeep, 0644},
        {"rename-me", 'f', kMoved},
        {"oldlink", 'l', "a/keep"},
        {"olddir/inner", 'd', ""}},
       {{"a/keep", 'f', kKeep},
        {"a/b/deep", 'f', Edited(kDeep)},
        {"grow", 'f', Pattern(5000, 5) + Pattern(80000, 6)},
        {"shrink", 'f', kShrink.substr(0, 50000)},
        {"toempty", 'f', ""},
        {"tolink", 'l', "grow"},
        {"mode", 'f', kKeep, 0755},
        {"renamed/here", 'f', kMoved},
        {"added", 'f', "new"},
        {"emptydir", 'd', ""},
        {"oldlink", 'l', "grow"},
        {"x/y/z/w", 'f', Pattern(66000, 7)}}},
      {"from nothing", {}, {{"f", 'f', Pattern(200000, 8)}, {"e", 'f', ""}, {"d/l", 'l', "../f"}}, true},
      {"to nothing", {{"f", 'f', "abc"}, {"d/g", 'f', kKeep}}, {}},
      {"swapped names",
       {{"one", 'f', kKeep}, {"two", 'f', kDeep}},
       {{"one", 'f', kDeep}, {"two", 'f', kKeep}}},
      {"one old file twice",
       {{"src", 'f', kMoved}},
       {{"copy1", 'f', kMoved}, {"copy2", 'f', kMoved}}},
      // Files above 1 MiB have their operations read ahead on a thread.
      {"large files",
       {{"big", 'f', kLarge}, {"other", 'f', "x"}},
       {{"big", 'f', Edited(kLarge)}, {"other", 'f', kLarge}}},
      // Entries that change kind, some of them carrying their bytes along:
      // into the folder that takes a file's place, out of a full folder
      // that becomes a file, into the path a link held.
      {"file becomes folder",
       {{"conv", 'f', kMoved}, {"conv2", 'f', "plain"}},
       {{"conv/conv", 'f', kMoved}, {"conv/x", 'f', "inner"}, {"conv2/y", 'f', "y"}}},
      {"full folder becomes file",
       {{"conv2/a", 'f', kKeep}, {"conv2/sub/b", 'f', "beta"}, {"conv2/g", 'f', kDeep}, {"conv3/x", 'f', "x"}},
       {{"conv2", 'f', kKeep}, {"g", 'f', kDeep}, {"conv3", 'f', "brand new"}}},
      {"links and files",
       {{"t", 'f', kKeep}, {"l", 'l', "t"}, {"l2", 'l', "t"}, {"f", 'f', "ff"}, {"f2", 'f', kMoved}},
       {{"t", 'f', kKeep}, {"l", 'f', kKeep}, {"l2", 'f', "fresh"}, {"f", 'l', "t"}, {"f3", 'f', kMoved},
        {"f2", 'l', "f3"}}},
      {"links and folders",
       {{"d", 'l', "x"}, {"e/in", 'f', kDeep}, {"e/deeper/more", 'f', "m"}},
       {{"d/in", 'f', kDeep}, {"e", 'l', "d"}}},
      {"mode only", {{"run", 'f', "no magic here", 0644}}, {{"run", 'f', "no magic here", 0755}}},
  };
}

class RoundTrip : public ::testing::TestWithParam<wire::CompressionAlgorithm> {
 protected:
  // Runs before the test body, because Diff and Apply need the coder of the chosen algorithm to be
  // registered.
  void SetUp() override { testing::RegisterCoders(); }
  wire::CompressionSettings Settings() const {
    wire::CompressionSettings cs;
    cs.Algorithm = GetParam();
    cs.Quality = 1;
    return cs;
  }
};

// Makes one patch per pair and applies it to a new folder, to a pool, as a dry run and in place.
// The first three leave the old tree alone, so they can share it; the in-place run changes its
// target and gets a copy.
TEST_P(RoundTrip, FreshFolderInPlacePoolAndDryRun) {
  for (const Pair& pair : Pairs()) {
    TempDir dir;
    const std::string old_path = pair.old_is_null ? "/dev/null" : dir / "old";
    if (!pair.old_is_null) Make(old_path, pair.old_tree);
    Make(dir / "new", pair.new_tree);
    const Made m = Diff(old_path, dir / "new", Settings());
    // Passed by pointer to the validated runs below, so it has to outlive them.
    const SignatureInfo sig = ReadSig(m.sig);

    // Fresh folder, validated against the fresh signature.
    const ApplyResult fresh =
        Apply({.TargetPath = old_path, .OutputPath = dir / "out", .Signature = &sig}, m.patch);
    ExpectSameTree(dir / "new", dir / "out", true, std::string(pair.name) + " fresh");
    // In a new folder nothing can be moved or kept, so unchanged and empty files count as touched
    // as well.
    EXPECT_EQ(fresh.Stats.TouchedFiles, int64_t(fresh.SourceContainer.Files.size()));

    // A validating pool over a null pool, as diff --verify does.
    pools::nullpool::NullPool null_pool(fresh.SourceContainer);
    // Checks the written bytes against the signature without an output folder. It only points at
    // null_pool, the container and sig, which all live to the end of the round.
    ValidatingPool vp;
    vp.Pool = &null_pool;
    vp.Container = &fresh.SourceContainer;
    vp.Signature = &sig;
    Apply({.TargetPath = old_path, .OutputPool = &vp}, m.patch);

    // Passes if nothing is thrown. No OutputPath is given, since it is refused together with
    // DryRun.
    Apply({.TargetPath = old_path, .DryRun = true}, m.patch);

    if (pair.old_is_null) continue;
    const std::string work = dir / "work";
    // The -a option keeps modes and links, without which the later mode comparison would test the
    // copy and not the applier.
    tlc::testing::Sh(dir.Path(), "cp -a old work");
    const ApplyResult inplace =
        Apply({.TargetPath = work, .OutputPath = work, .InPlace = true, .Signature = &sig}, m.patch);
    ExpectSameTree(dir / "new", work, true, std::string(pair.name) + " in place");
    // With no StagePath set, the stage stands beside the folder with "-stage" added to its name;
    // StageGuard must have removed it.
    EXPECT_FALSE(fs::exists(work + "-stage")) << pair.name;
    const std::string name = pair.name;
    if (name == "mixed") {
      // The new build has 9 files. a/keep and mode stay, rename-me moves, and the other 6 are
      // written: a/b/deep, grow, shrink, toempty, added and x/y/z/w.
      EXPECT_EQ(inplace.Stats.MovedFiles, 1);    // rename-me
      // Two more old files vanish without being counted: rename-me is the old path of a
      // transposition, which DeleteGhosts skips, and tolink is still a path of the new build, now
      // as a link.
      EXPECT_EQ(inplace.Stats.DeletedFiles, 1);  // gone
      // keep, mode and the moved file are not written again.
      EXPECT_EQ(inplace.Stats.TouchedFiles, int64_t(inplace.SourceContainer.Files.size()) - 3);
      // An unchanged file takes its new mode in place too.
      EXPECT_EQ(tlc::testing::PermOf(work + "/mode"), 0755u);
    } else if (name == "swapped names") {
      // Each destination is the other's source, so a temporary name is needed, yet both files get
      // there by renaming and no content is written.
      EXPECT_EQ(inplace.Stats.MovedFiles, 2);
      EXPECT_EQ(inplace.Stats.TouchedFiles, 0);
    } else if (name == "one old file twice") {
      // src can be renamed only once, so one of the two new files is a copy, counted as touched,
      // and the other is the move.
      EXPECT_EQ(inplace.Stats.MovedFiles, 1);
      EXPECT_EQ(inplace.Stats.TouchedFiles, 1);
    } else if (name == "to nothing") {
      // f and d/g. The folder d goes as well, but only file ghosts are counted.
      EXPECT_EQ(inplace.Stats.DeletedFiles, 2);
    } else if (name == "large files") {
      EXPECT_EQ(inplace.Stats.MovedFiles, 1);  // old big becomes other; the new big is staged
      EXPECT_EQ(inplace.Stats.TouchedFiles, 1);
    }
  }
}

// In place, an old folder that becomes a file or a link while it holds
// entries of no build fails the application before the folder changes.
TEST(ApplyTest, KindChangeOverForeignEntries) {
  // Shows that the refusal comes before any step that changes the folder, by comparing the whole
  // tree with a snapshot.
  testing::RegisterCoders();
  struct Case {
    const char* name;
    std::vector<Node> old_tree, new_tree;
    // foreign is a path below the folder, written after the diff so that neither build knows it;
    // want is looked for inside the error text.
    std::string foreign, want;
  };
  // Both cases also change m, by a move or by new bytes. If such work ran before the refusal, the
  // comparison with the snapshot would show it.
  const std::vector<Case> cases = {
      {"to file",
       {{"d/a", 'f', kKeep}, {"d/sub/b", 'f', "b"}, {"m", 'f', kMoved}},
       {{"d", 'f', kKeep}, {"m2", 'f', kMoved}},
       "d/sub/save.dat",
       "apply: folder 'd' becomes a file, but it holds 'd/sub/save.dat', which is not part of the old build"},
      {"to link",
       {{"d/a", 'f', "a"}, {"m", 'f', "m"}},
       {{"d", 'l', "m"}, {"m", 'f', "m2"}},
       "d/mine",
       "apply: folder 'd' becomes a link, but it holds 'd/mine', which is not part of the old build"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Make(dir / "old", c.old_tree);
    Make(dir / "new", c.new_tree);
    const Made m = Diff(dir / "old", dir / "new", {});
    const std::string work = dir / "work";
    tlc::testing::Sh(dir.Path(), "cp -a old work");
    // Must come after the copy from old and before the snapshot, so that the foreign file is in
    // both trees compared at the end.
    WriteFile(work + "/" + c.foreign, "mine", 0644);
    tlc::testing::Sh(dir.Path(), "cp -a work before");
    const std::string err = testing::ErrorOf(
        [&] { Apply({.TargetPath = work, .OutputPath = work, .InPlace = true}, m.patch); });
    EXPECT_NE(err.find(c.want), std::string::npos) << c.name << ": " << err;
    ExpectSameTree(dir / "before", work, true, c.name);
    EXPECT_FALSE(fs::exists(work + "-stage")) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Coders, RoundTrip,
                         ::testing::Values(wire::CompressionAlgorithm::NONE,
                                           wire::CompressionAlgorithm::BROTLI,
                                           wire::CompressionAlgorithm::ZSTD));

// Writes a NONE patch by hand: containers, then the given frames.
std::string HandPatch(const tlc::Container& target, const tlc::Container& source,
                      const std::function<void(wire::WriteContext&)>& body) {
  // The old container goes before the new one, as the applier reads them in that order. Nothing
  // checks that they fit what body writes, which is how the bad patches below are made.
  core::io::BufferWriter out;
  wire::WriteContext w(out);
  w.WriteMagic(wire::kPatchMagic);
  wire::PatchHeader h;
  h.Compression = wire::CompressionSettings{};
  w.WriteMessage(h);
  tlc::Container t = target, s = source;
  w.WriteMessage(ContainerMessage(t));
  w.WriteMessage(ContainerMessage(s));
  // No closing frame is added afterwards, so a body that stops early gives a patch that ends right
  // there.
  body(w);
  return std::string(out.String());
}

// Fields that a type does not use can stay at their defaults. The type may be a cast number
// outside the enum, for an operation the format does not know.
wire::SyncOp Op(wire::SyncOpType t, int64_t file = 0, int64_t block = 0, int64_t span = 0,
                std::string data = {}) {
  wire::SyncOp op;
  op.Type = t;
  op.FileIndex = file;
  op.BlockIndex = block;
  op.BlockSpan = span;
  for (char c : data) op.Data.push_back(std::byte(c));
  return op;
}

TEST(ApplyTest, RefusesBadPatches) {
  TempDir dir;
  Make(dir / "old", {{"a", 'f', "hello"}});
  // One file of 5 bytes: the only valid old file index is 0, and its only block is 0.
  tlc::Container target = WalkAll(dir / "old");
  tlc::Container source;
  // The offsets run on from file to file: x covers bytes 0 to 2 and y bytes 3 to 4, which gives
  // the container's size of 5.
  source.Files = {{"x", 0644, 3, 0}, {"y", 0644, 2, 3}};
  source.Size = 5;
  wire::SyncHeader h0, h1;
  h1.FileIndex = 1;
  wire::SyncHeader h3;
  h3.FileIndex = 3;
  const auto end = Op(wire::SyncOpType::HEY_YOU_DID_IT);
  // The order of the entries matters: large_cases below takes the bodies at 1, 2 and 5, so a case
  // put in before those would shift them.
  struct Case {
    const char* name;
    std::function<void(wire::WriteContext&)> body;
    std::string want;
  } cases[] = {
      {"series out of order",
       [&](wire::WriteContext& w) { w.WriteMessage(h3); },
       "corrupted patch or internal error: expected file 0, got file 3"},
      {"unknown op",
       [&](wire::WriteContext& w) {
         w.WriteMessage(h0);
         w.WriteMessage(Op(wire::SyncOpType(7)));
       },
       "unknown sync op type: 7"},
      {"old file outside the old build",
       [&](wire::WriteContext& w) {
         w.WriteMessage(h0);
         w.WriteMessage(Op(wire::SyncOpType::BLOCK_RANGE, 5, 0, 1));
       },
       "corrupted patch: block range names old file 5 of 1"},
      {"block outside the old file",
       [&](wire::WriteContext& w) {
         w.WriteMessage(h0);
         // The index names an existing old file, but block 3 would begin far past its 5 bytes.
         w.WriteMessage(Op(wire::SyncOpType::BLOCK_RANGE, 0, 3, 1));
       },
       "block"},
      {"writes past the declared size",
       [&](wire::WriteContext& w) {
         w.WriteMessage(h0);
         // 7 bytes for a file declared with 3, so the surplus is refused while writing.
         w.WriteMessage(Op(wire::SyncOpType::DATA, 0, 0, 0, "toolong"));
         w.WriteMessage(end);
       },
       "corrupted patch: x is 3 bytes, but its series writes more"},
      {"writes less than declared",
       [&](wire::WriteContext& w) {
         w.WriteMessage(h0);
         // Here the shortfall of one byte can only be noticed at the end of the series.
         w.WriteMessage(Op(wire::SyncOpType::DATA, 0, 0, 0, "ab"));
         w.WriteMessage(end);
       },
       "corrupted patch: x is 3 bytes, but its series wrote 2"},
      {"cut after one series",
       [&](wire::WriteContext& w) {
         w.WriteMessage(h0);
         w.WriteMessage(Op(wire::SyncOpType::DATA, 0, 0, 0, "abc"));
         // The series of x is complete, so the end is met where the header of y is expected.
         w.WriteMessage(end);
       },
       "EOF"},
      {"cut inside a series",
       [&](wire::WriteContext& w) {
         w.WriteMessage(h0);
         w.WriteMessage(Op(wire::SyncOpType::DATA, 0, 0, 0, "abc"));
         w.WriteMessage(end);
         // The header of y is there but its operations are not, so the end is met one step later
         // than in the case before.
         w.WriteMessage(h1);
       },
       "EOF"},
  };
  for (const auto& c : cases) {
    const std::string patch = HandPatch(target, source, c.body);
    const std::string got =
        testing::ErrorOf([&] { Apply({.TargetPath = dir / "old", .OutputPath = dir / "out"}, patch); });
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }

  // The same refusals from the read-ahead series of a large file.
  tlc::Container large;
  // 2 << 20 is 2097152 bytes, above kInlineLimit. An error in reading now arises on the second
  // thread: it closes the queue, and ApplyOps gets the error from reading.Wait() when Receive
  // returns nothing.
  large.Files = {{"big", 0644, 2 << 20, 0}};
  large.Size = 2 << 20;
  const Case large_cases[] = {
      {"unknown op", cases[1].body, "unknown sync op type: 7"},
      {"old file outside the old build", cases[2].body, "corrupted patch: block range names old file 5 of 1"},
      {"writes less than declared", cases[5].body, "corrupted patch: big is 2097152 bytes, but its series wrote 2"},
      {"cut inside the series",
       [&](wire::WriteContext& w) {
         w.WriteMessage(h0);
         w.WriteMessage(Op(wire::SyncOpType::DATA, 0, 0, 0, "ab"));
       },
       "EOF"},
  };
  for (const auto& c : large_cases) {
    const std::string patch = HandPatch(target, large, c.body);
    const std::string got =
        testing::ErrorOf([&] { Apply({.TargetPath = dir / "old", .OutputPath = dir / "out"}, patch); });
    EXPECT_NE(got.find(c.want), std::string::npos) << "large, " << c.name << ": " << got;
  }

  // Every truncation of a real patch fails cleanly, in place without
  // touching the old folder.
  Make(dir / "new", {{"a", 'f', "hello world"}, {"b", 'f', Pattern(70000, 9)}, {"c", 'f', kLarge}});
  const Made m = Diff(dir / "old", dir / "new", {});
  // Steps by 1 up to 8 and then by about an eighth of n (8 to 10, 80 to 91), so early cuts are
  // tried densely and long patches stay cheap. The bound keeps n at least two bytes short of the
  // whole patch, which would succeed.
  for (size_t n = 0; n + 1 < m.patch.size(); n += 1 + n / 8) {
    // All rounds share one old folder, without a new copy, so the checks below also catch damage
    // left by an earlier round.
    const ApplyOptions in_place{.TargetPath = dir / "old", .OutputPath = dir / "old", .InPlace = true};
    EXPECT_NE(testing::ErrorOf([&] { Apply(in_place, m.patch.substr(0, n)); }), "no error") << n;
    EXPECT_EQ(ReadFileText(dir / "old/a"), "hello") << n;
    EXPECT_FALSE(fs::exists(dir / "old-stage")) << n;
  }
}

// A series of a kind the format does not know is refused at its header,
// before its ops are read as anything: a fresh folder never gets zeros for
// it, and in place the old folder stays as it was.
TEST(ApplyTest, RefusesUnknownSeriesKind) {
  TempDir dir;
  // g is not in the new build, so it would be removed as a ghost; finding it afterwards shows that
  // the removal never began.
  Make(dir / "old", {{"f", 'f', "old"}, {"g", 'f', "gone"}});
  const tlc::Container target = WalkAll(dir / "old");
  tlc::Container source;
  source.Files = {{"f", 0644, 3, 0}};
  source.Size = 3;
  const std::string patch = HandPatch(target, source, [&](wire::WriteContext& w) {
    wire::SyncHeader h;
    h.Type = wire::SyncHeaderType(99);
    w.WriteMessage(h);
    // These frames would be a valid rsync series of the declared 3 bytes, so only the unknown kind
    // in the header can cause the refusal.
    w.WriteMessage(Op(wire::SyncOpType::DATA, 0, 0, 0, "abc"));
    w.WriteMessage(Op(wire::SyncOpType::HEY_YOU_DID_IT));
  });
  const std::string want = "unknown patch series kind 99 for 'f'";
  EXPECT_EQ(testing::ErrorOf([&] { Apply({.TargetPath = dir / "old", .OutputPath = dir / "out"}, patch); }), want);
  EXPECT_EQ(testing::ErrorOf([&] {
              Apply({.TargetPath = dir / "old", .OutputPath = dir / "old", .InPlace = true}, patch);
            }),
            want);
  EXPECT_EQ(ReadFileText(dir / "old/f"), "old");
  EXPECT_EQ(ReadFileText(dir / "old/g"), "gone");
  EXPECT_FALSE(fs::exists(dir / "old-stage"));
  // A dry run writes nothing but has to check the series kind as well.
  EXPECT_EQ(testing::ErrorOf([&] { Apply({.TargetPath = dir / "old", .DryRun = true}, patch); }), want);
}

// A compressed patch whose containers hold far more entries than its
// bytes can carry is refused while the first container decodes.
TEST(ApplyTest, RefusesContainerBombs) {
  testing::RegisterCoders();
  TempDir dir;
  Make(dir / "old", {});
  tlc::Container bomb;
  // The entries are all alike, so they compress to almost nothing while the decoded container
  // stays large.
  bomb.Files.assign(200000, tlc::File{.Path = "a"});
  core::io::BufferWriter out;
  auto raw = wire::NewWriteContext(out);
  // Magic and header go out uncompressed through raw; only what is written through wc is
  // compressed, and the reader needs the header to know the algorithm.
  raw->WriteMagic(wire::kPatchMagic);
  wire::PatchHeader h;
  h.Compression = wire::CompressionSettings{};
  h.Compression->Algorithm = wire::CompressionAlgorithm::ZSTD;
  h.Compression->Quality = 19;
  raw->WriteMessage(h);
  auto wc = CompressWire(raw, &*h.Compression);
  wc->WriteMessage(ContainerMessage(bomb));
  wc->WriteMessage(ContainerMessage(bomb));
  // Ends the compressed stream; out must not be read before this.
  wc->Close();
  const std::string patch(out.String());
  // Keeps the case meaningful: below 500 bytes the limit of 65536 + 4 * carried stays under 67536,
  // far less than the 200000 entries.
  ASSERT_LT(patch.size(), 500u);
  // The compressed part (after magic and header) carries the containers.
  const size_t carried = patch.size() - 4 - 7;
  EXPECT_EQ(testing::ErrorOf([&] { Apply({.TargetPath = dir / "old", .DryRun = true}, patch); }),
            fmt::format("tlc: malformed container: more than {} entries, more than its stream can carry",
                        65536 + 4 * carried));
}

TEST(ApplyTest, OptionConflicts) {
  TempDir dir;
  Make(dir / "old", {{"a", 'f', "hello"}});
  Make(dir / "new", {{"a", 'f', "hello!"}});
  const Made m = Diff(dir / "old", dir / "new", {});
  const SignatureInfo sig = ReadSig(m.sig);
  pools::nullpool::NullPool np(sig.Container);
  struct Case {
    const char* name;
    std::function<void(ApplyOptions&)> set;
    std::string want;
  } cases[] = {
      {"pool and path", [&](ApplyOptions& a) { a.OutputPool = &np; a.OutputPath = dir / "o"; },
       "cannot specify both OutputPath and OutputPool"},
      {"dry run and path", [&](ApplyOptions& a) { a.DryRun = true; a.OutputPath = dir / "o"; },
       "cannot specify both OutputPath and DryRun"},
      {"wounds and heal",
       [&](ApplyOptions& a) {
         a.OutputPath = dir / "o";
         a.Signature = &sig;
         a.WoundsPath = dir / "w";
         a.HealPath = "archive,x.zip";
       },
       "apply: HealPath and WoundsPath cannot be specified at the same time"},
      {"no target", [&](ApplyOptions& a) { a.TargetPath.clear(); a.OutputPath = dir / "o"; },
       "apply: need either TargetPool or TargetPath"},
  };
  for (const auto& c : cases) {
    // Starts with a valid target alone, so the conflict comes entirely from what set adds or
    // clears.
    ApplyOptions options{.TargetPath = dir / "old"};
    c.set(options);
    EXPECT_EQ(testing::ErrorOf([&] { Apply(options, m.patch); }), c.want) << c.name;
  }
}

TEST(ApplyTest, StageFolder) {
  TempDir dir;
  Make(dir / "old", {{"a", 'f', "hello"}, {"b", 'f', kKeep}});
  Make(dir / "new", {{"a", 'f', "hello again"}, {"b", 'f', kKeep}});
  const Made m = Diff(dir / "old", dir / "new", {});

  // A named stage that holds something is refused before anything is done.
  Make(dir / "stage", {{"mine", 'f', "precious"}});
  const ApplyOptions busy{
      .TargetPath = dir / "old", .OutputPath = dir / "old", .InPlace = true, .StagePath = dir / "stage"};
  EXPECT_NE(testing::ErrorOf([&] { Apply(busy, m.patch); }).find("must be missing or empty"),
            std::string::npos);
  // Prepare throws before it sets armed_, so the guard's Cleanup does nothing and leaves the
  // foreign file in place.
  EXPECT_EQ(ReadFileText(dir / "stage/mine"), "precious");
  EXPECT_EQ(ReadFileText(dir / "old/a"), "hello");

  // An empty one is used and emptied, and stays; a missing one with missing
  // parents is made and removed with them.
  fs::create_directories(dir / "empty");
  for (const std::string& stage : {dir / "empty", dir / "p/q/stage"}) {
    // Starts again from the old build, since the round before has already updated work.
    tlc::testing::Sh(dir.Path(), "rm -rf work && cp -a old work");
    const ApplyResult r = Apply(
        {.TargetPath = dir / "work", .OutputPath = dir / "work", .InPlace = true, .StagePath = stage}, m.patch);
    EXPECT_EQ(ReadFileText(dir / "work/a"), "hello again");
    // The length of "hello again". b is unchanged, so it becomes a transposition and never enters
    // the stage.
    EXPECT_EQ(r.Stats.StageSize, 11);
  }
  // Prepare took over an existing folder and noted nothing in made_, so Cleanup empties it without
  // removing it.
  EXPECT_TRUE(fs::is_empty(dir / "empty"));
  // made_ lists stage, then q, then p; rmdir in that order finds each one empty in turn.
  EXPECT_FALSE(fs::exists(dir / "p"));

  // A failing application removes the stage too.
  const ApplyOptions failing{.TargetPath = dir / "work", .OutputPath = dir / "work", .InPlace = true};
  // Only the last 3 bytes are cut, so the failure comes late. work still holds the result of the
  // last round, which does not matter here.
  EXPECT_NE(testing::ErrorOf([&] { Apply(failing, m.patch.substr(0, m.patch.size() - 3)); }),
            "no error");
  EXPECT_FALSE(fs::exists(dir / "work-stage"));
}

TEST(ApplyTest, SignatureMismatchAndWounds) {
  TempDir dir;
  Make(dir / "old", {{"a", 'f', "hello"}});
  Make(dir / "new", {{"a", 'f', Pattern(70000, 11)}});
  const Made m = Diff(dir / "old", dir / "new", {});
  SignatureInfo sig = ReadSig(m.sig);
  // The new file has two blocks, of 65536 and 4464 bytes. Flipping one bit in the second block's
  // hash makes correct output look corrupt there.
  sig.Hashes[1].StrongHash[0] ^= std::byte{1};

  const ApplyOptions strict{.TargetPath = dir / "old", .OutputPath = dir / "out1", .Signature = &sig};
  // Without a WoundsPath, a hash mismatch ends the application with an error.
  EXPECT_NE(testing::ErrorOf([&] { Apply(strict, m.patch); }).find("expected strong hash"),
            std::string::npos);

  // With a WoundsPath the same mismatch is recorded as a wound and the application runs to its
  // end.
  const ApplyResult lenient = Apply(
      {.TargetPath = dir / "old", .OutputPath = dir / "out2", .WoundsPath = dir / "wounds", .Signature = &sig},
      m.patch);
  ASSERT_NE(lenient.WoundsConsumer, nullptr);
  EXPECT_TRUE(lenient.WoundsConsumer->HasWounds());
  // 4464 bytes: the second block alone, as the first still matches its hash.
  EXPECT_EQ(lenient.WoundsConsumer->TotalCorrupted(), 70000 - 65536);
  EXPECT_TRUE(fs::exists(dir / "wounds"));
}

}  // namespace
}  // namespace quarn::pwr
