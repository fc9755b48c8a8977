/*
 * Builds pairs of folder trees with shell commands, diffs them into real patches and checks that
 * patching yields the new tree. The round trip runs through a fresh folder and in place, straight
 * through, stopped at each checkpoint, and with read-ahead. Other tests cut the commit of an
 * in-place bowl at successive steps and finish it in a new bowl, or put foreign files in its way.
 * The last group writes patches message by message, so that malformed series can be fed to the
 * patcher and, for wrong lengths, compared with the one-shot applier. Trees are compared through a
 * sorted text description.
 */
#include "quarn/pwr/patcher/patcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "core/context.h"
#include "core/io/buffer.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/record/binary.h"
#include "keplin/seek_source.h"
#include "quarn/compressors/cbrotli/cbrotli.h"
#include "quarn/decompressors/cbrotli/cbrotli.h"
#include "quarn/pools/fspool/fspool.h"
#include "quarn/pwr/apply.h"
#include "quarn/pwr/compression.h"
#include "quarn/pwr/container_message.h"
#include "quarn/pwr/diff.h"
#include "quarn/pwr/sign.h"
#include "quarn/tlc/tree_test_util.h"
#include "quarn/tlc/walk.h"
#include "quarn/wire/write_context.h"
#include "testing/error_of_test.h"

namespace quarn::pwr::patcher {
namespace {

using tlc::testing::Sh;
using tlc::testing::TempDir;

// Each test calls this first, so that it also works when run alone; the flag keeps the
// registrations to one per process.
void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    compressors::cbrotli::Register();
    decompressors::cbrotli::Register();
    keplin::RegisterTypes();
    wire::RegisterTypes();
    RegisterTypes();
  });
}

using testing_support::ErrorOf;

// Old and new builds made by shell commands in `old` and `new`.
struct Pair {
  // Each command runs inside its own folder, and the two folders are siblings, so new_cmd can
  // reach the old files as ../old.
  std::string name, old_cmd, new_cmd;
};

const char* kBig = "head -c 1500000 /dev/urandom > big";
// Two 4-byte overwrites, at offsets 70000 and 900000, and 5000 bytes added at the end: the file
// grows from 1500000 to 1505000 bytes and most of it can be copied from the old one. conv=notrunc
// keeps dd from cutting the file off behind the overwrite.
const char* kBigEdit =
    "cp ../old/big big; printf XXXX | dd of=big bs=1 seek=70000 conv=notrunc 2>/dev/null;"
    "printf YYYY | dd of=big bs=1 seek=900000 conv=notrunc 2>/dev/null; head -c 5000 /dev/urandom >> big";

// Other tests depend on this table: one takes entry 0 ("mixed"), and "modes" and "big edits" are
// looked up by name. Renaming "big edits" would silently drop the check on the number of stops.
const std::vector<Pair>& Pairs() {
  static const std::vector<Pair> pairs = {
      {"mixed",
       "mkdir -p a/b gone/deep; echo same > a/same; echo old > a/changed; echo bye > gone/deep/f;"
       "echo moved > here; ln -s a/same lnk; ln -s nowhere lnk2; : > empty; echo x > x.sh; chmod 755 x.sh",
       "mkdir -p a/b c; echo same > a/same; echo new content > a/changed; echo moved > there;"
       "ln -s a/changed lnk; ln -s nowhere lnk2; ln -s c newlnk; : > empty; : > c/empty2;"
       "echo x > x.sh; chmod 755 x.sh; echo fresh > c/fresh; chmod 600 c/fresh"},
      {"big edits", kBig, kBigEdit},
      {"swap", "echo aaaaaaaaa > a; echo bbbbbbbbb > b", "echo bbbbbbbbb > a; echo aaaaaaaaa > b"},
      {"one old file, three new", "echo payload > x", "mkdir y z; echo payload > x; echo payload > y/x1; echo payload > z/x2"},
      {"moved and patched in place", "echo base-content > p", "echo base-content > q; echo base-content-2 > p"},
      {"from empty", "", "mkdir d; echo hi > d/f; ln -s d/f l"},
      {"to empty", "mkdir d; echo hi > d/f; ln -s d/f l", ""},
      {"folder becomes file", "mkdir thing", "echo now a file > thing"},
      // Entries that change kind: the old file's bytes move into the
      // folder that takes its place, a full folder becomes one of its own
      // files, links become files and folders and the other way round.
      {"file becomes folder", "echo conv bytes > conv; echo k > keep",
       "mkdir conv; echo conv bytes > conv/conv; echo inner > conv/x; echo k > keep"},
      {"full folder becomes file",
       "mkdir -p conv2/sub conv3; echo alpha > conv2/a; echo beta > conv2/sub/b; echo gamma > conv2/g;"
       "echo x > conv3/x",
       "echo alpha > conv2; echo gamma > g; echo brand new > conv3"},
      {"links become files", "echo tt > t; ln -s t l; ln -s t l2", "echo tt > t; echo tt > l; echo fresh > l2"},
      {"files become links", "echo ff > f; echo moved away > f2", "ln -s g f; echo moved away > f3; ln -s f3 f2"},
      {"links and folders swap", "ln -s x d; mkdir e; echo in > e/in", "mkdir d; echo in > d/in; ln -s d e"},
      {"modes",
       "echo run > run.sh; echo same > same.sh; echo drop > drop; echo mv > a.sh; head -c 200000 /dev/urandom > big;"
       "echo down > down; chmod 755 down",
       "echo run2 > run.sh; chmod 755 run.sh; echo same > same.sh; chmod 755 same.sh; echo drop > drop;"
       "echo mv > b.sh; chmod 755 b.sh; cp ../old/big big; echo tail >> big; chmod 755 big;"
       "echo down2 > down; echo new > new.sh; chmod 4755 new.sh"},
  };
  return pairs;
}

// Owns the temporary folder that the three paths point into, so they are good only while this
// object lives.
struct Built {
  TempDir tmp;
  std::string old_dir, new_dir, patch;
};

void MakePatch(const std::string& old_dir, const std::string& new_dir, const std::string& patch,
               wire::CompressionAlgorithm algo) {
  // Old and new map to the diff's terms as in the patcher: the old build is the target, the new
  // build the source.
  tlc::Container oldc = tlc::WalkDir(old_dir);
  tlc::Container newc = tlc::WalkDir(new_dir);
  pools::fspool::FsPool old_pool(oldc, old_dir);
  // The diff never sees the old files themselves, only their container and this signature.
  std::vector<wsync::BlockHash> sig = ComputeSignature(core::Background(), oldc, old_pool, nullptr);
  pools::fspool::FsPool new_pool(newc, new_dir);
  DiffContext dctx;
  dctx.Compression = wire::CompressionSettings{};
  dctx.Compression->Algorithm = algo;
  dctx.Compression->Quality = 1;
  dctx.SourceContainer = &newc;
  dctx.Pool = &new_pool;
  dctx.TargetContainer = &oldc;
  dctx.TargetSignature = sig;
  core::io::OsFile out = core::io::Create(patch);
  // The diff also writes a signature, which these tests do not use; it ends in memory and is
  // dropped.
  core::io::BufferWriter sigout;
  dctx.WritePatch(core::Background(), out, sigout);
  if (out.IsOpen()) out.Close();
}

std::unique_ptr<Built> Build(const Pair& p, wire::CompressionAlgorithm algo) {
  auto b = std::make_unique<Built>();
  b->old_dir = b->tmp / "old";
  b->new_dir = b->tmp / "new";
  b->patch = b->tmp / "patch.pwr";
  // Both folders exist before either command runs, and the old tree is filled first because
  // new_cmd may copy from it. An empty command leaves an empty tree, as in "from empty" and "to
  // empty".
  Sh(b->tmp.Path(), "mkdir old new");
  if (!p.old_cmd.empty()) Sh(b->old_dir, p.old_cmd);
  if (!p.new_cmd.empty()) Sh(b->new_dir, p.new_cmd);
  MakePatch(b->old_dir, b->new_dir, b->patch, algo);
  return b;
}

// Every folder, link (with its text), file (with a digest of its bytes)
// and, when asked, file mode (the nine bits OR 0644, as walkers store
// them) of a tree.
std::string Describe(const std::string& dir, bool modes) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    std::string rel = fs::relative(p, dir).string();
    // Looks at the link itself, not at what it points to, so a dangling link such as lnk2 ->
    // nowhere is listed like any other.
    fs::file_status st = fs::symlink_status(p);
    if (fs::is_symlink(st)) {
      lines.push_back(fmt::format("L {} -> {}", rel, fs::read_symlink(p).string()));
    } else if (fs::is_directory(st)) {
      lines.push_back("D " + rel);
    } else {
      std::string bytes = tlc::testing::ReadFileText(p.string());
      // The digest is compared only with others made in the same process, which is as far as
      // std::hash promises equal results.
      std::string line = fmt::format("F {} {} {:x}", rel, bytes.size(), std::hash<std::string>{}(bytes));
      // A file with mode 0600 is described as 0644, and one with 4755 as 755, so differences the
      // walkers do not store do not fail a comparison.
      if (modes) line += fmt::format(" {:o}", (static_cast<unsigned>(st.permissions()) & 0777) | 0644);
      lines.push_back(line);
    }
  }
  // Directory iteration has no fixed order; sorting makes equal trees give equal text.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

enum class Kind { kFresh, kOverlay };

struct Applier {
  Kind kind;
  const Built* b;
  std::string out;    // the folder that becomes the new build
  std::string stage;  // overlay only
  std::string journal = {};
  // Gets the step number and whether the step has been recorded in the journal yet. Tests throw
  // from it to cut a commit short.
  std::function<void(int64_t, bool)> on_step = nullptr;

  std::unique_ptr<bowl::Bowl> MakeBowl(Patcher& p, wsync::Pool& pool) const {
    if (kind == Kind::kFresh) {
      // The fresh bowl gets the pool to read old files from. The overlay bowl gets none, as it
      // works in the folder that already holds the old build.
      return bowl::NewFreshBowl({.TargetContainer = &p.GetTargetContainer(),
                                 .SourceContainer = &p.GetSourceContainer(),
                                 .TargetPool = &pool,
                                 .OutputFolder = out});
    }
    return bowl::NewOverlayBowl({.TargetContainer = &p.GetTargetContainer(),
                                 .SourceContainer = &p.GetSourceContainer(),
                                 .OutputFolder = out,
                                 .StageFolder = stage,
                                 .CommitJournal = journal,
                                 .OnCommitStep = on_step});
  }
  // In place, the old build is the copy in `out`, so the patcher's pool has to read from there and
  // not from the built pair.
  std::string OldFolder() const { return kind == Kind::kFresh ? b->old_dir : out; }
};

class StopEverySave final : public SaveConsumer {
 public:
  bool ShouldSave() override { return true; }
  AfterSaveAction Save(std::shared_ptr<Checkpoint> c) override {
    // Through the stored form, as apply2 keeps it.
    saved = std::make_shared<Checkpoint>();
    // A value that the record definitions leave out is lost in this round trip, and the next
    // patcher has to resume without it.
    core::record::DecodeBinary(core::record::EncodeBinary(*c), saved.get());
    return AfterSaveStop;
  }
  std::shared_ptr<Checkpoint> saved;
};

// Applies the patch, stopping after every checkpoint and going on in a new
// patcher each time. Returns the number of stops.
int ApplyWithStops(const Applier& a, bool stop, const std::function<void()>& before_commit,
                   bool read_ahead = false) {
  // Null in the first round, which starts at the first file. Later rounds start from the last
  // stored checkpoint.
  std::shared_ptr<Checkpoint> c;
  int stops = 0;
  for (;;) {
    // File, source, patcher, pool and bowl are all made anew in each round. What survives a stop
    // is the checkpoint and whatever lies on disk, as if another process had taken over.
    core::io::OsFile f = core::io::Open(a.b->patch);
    auto src = keplin::seeksource::FromFile(f);
    auto p = New(*src, nullptr, {.ReadAhead = read_ahead});
    auto sc = std::make_shared<StopEverySave>();
    if (read_ahead) {
      // The refused consumer is not stored, so the read-ahead run goes on without one.
      EXPECT_EQ(ErrorOf([&] { p->SetSaveConsumer(sc); }), "patcher: no checkpoint can be taken while reading ahead");
    }
    if (stop) p->SetSaveConsumer(sc);
    pools::fspool::FsPool pool(p->GetTargetContainer(), a.OldFolder());
    auto bowl = a.MakeBowl(*p, pool);
    try {
      p->Resume(c, pool, *bowl);
    } catch (const core::Error& e) {
      // Only the planned stop leads to another round; any other failure leaves the function and
      // fails the test.
      if (!core::Is(e, ErrStop())) throw;
      c = sc->saved;
      stops++;
      continue;
    }
    // Runs once, after the round that got through the whole patch and before the commit changes
    // anything.
    before_commit();
    bowl->Commit();
    return stops;
  }
}

TEST(PatcherTest, BuildPairsRoundTrip) {
  RegisterAll();
  for (auto algo : {wire::CompressionAlgorithm::NONE, wire::CompressionAlgorithm::BROTLI}) {
    for (const Pair& pair : Pairs()) {
      auto b = Build(pair, algo);
      // Both descriptions are taken before any patching, so they serve as fixed references for the
      // six runs of the pair.
      const std::string want_modes = Describe(b->new_dir, true);
      const std::string old_snapshot = Describe(b->old_dir, true);
      for (Kind kind : {Kind::kFresh, Kind::kOverlay}) {
        for (int run = 0; run < 3; run++) {
          // Straight through, stopping at every checkpoint, reading ahead.
          const bool stop = run == 1;
          const bool read_ahead = run == 2;
          SCOPED_TRACE(fmt::format("{} / {} / {} / stops {} / read ahead {}", pair.name, static_cast<int>(algo),
                                   kind == Kind::kFresh ? "fresh" : "overlay", stop, read_ahead));
          TempDir work;
          Applier a{kind, b.get(), work / "out", work / "stage"};
          // In-place runs get a copy, which keeps the built pair intact for the runs that follow.
          if (kind == Kind::kOverlay) Sh(work.Path(), "cp -a " + b->old_dir + " out");
          int stops = ApplyWithStops(
              a, stop,
              [&] {
                // Until the commit the old build is untouched.
                EXPECT_EQ(Describe(a.OldFolder(), true), old_snapshot);
              },
              read_ahead);
          EXPECT_EQ(Describe(a.out, true), want_modes);
          EXPECT_EQ(Describe(b->old_dir, true), old_snapshot);
          // Guards the test itself: a patcher that never offered a checkpoint would pass the tree
          // comparisons above. The uncompressed large file has to give at least three stops.
          if (stop && algo == wire::CompressionAlgorithm::NONE && pair.name == "big edits") {
            EXPECT_GT(stops, 2);
          }
        }
      }
    }
  }
}

// The modes a file of the new build ends with: its own (less setuid,
// setgid, sticky), in place too, also for a file whose only change is its
// mode.
TEST(PatcherTest, Modes) {
  RegisterAll();
  const Pair* modes = nullptr;
  for (const Pair& p : Pairs()) {
    if (p.name == "modes") modes = &p;
  }
  // Ends the test here if the pair was renamed, before the pointer is used below.
  ASSERT_NE(modes, nullptr);
  auto b = Build(*modes, wire::CompressionAlgorithm::NONE);
  // "same.sh" keeps its bytes and changes its mode only, "down" loses its execute bits, and
  // "new.sh" is created as 4755 and must end as 0755, without setuid.
  const std::map<std::string, mode_t> want = {{"run.sh", 0755}, {"drop", 0644},   {"b.sh", 0755},   {"big", 0755},
                                              {"down", 0644},   {"new.sh", 0755}, {"same.sh", 0755}};
  for (Kind kind : {Kind::kFresh, Kind::kOverlay}) {
    TempDir work;
    Applier a{kind, b.get(), work / "out", work / "stage"};
    if (kind == Kind::kOverlay) Sh(work.Path(), "cp -a " + b->old_dir + " out");
    ApplyWithStops(a, false, [] {});
    for (const auto& [path, perm] : want) {
      EXPECT_EQ(tlc::testing::PermOf(a.out + "/" + path), perm) << path << (kind == Kind::kFresh ? " fresh" : " overlay");
    }
  }
}

// A patcher over a's patch, with the pool and bowl over a's folders.
struct Opened {
  // The initialisers run in the order the members are declared, and each one uses those before it:
  // the source reads the file, the patcher the source, and pool and bowl need the patcher's
  // containers. Reordering the members would use one that is not built yet; destruction runs the
  // other way round.
  explicit Opened(const Applier& a)
      : f(core::io::Open(a.b->patch)),
        src(keplin::seeksource::FromFile(f)),
        p(New(*src, nullptr)),
        pool(p->GetTargetContainer(), a.OldFolder()),
        bowl(a.MakeBowl(*p, pool)) {}
  core::io::OsFile f;
  std::unique_ptr<keplin::SeekSource> src;
  std::unique_ptr<Patcher> p;
  pools::fspool::FsPool pool;
  std::unique_ptr<bowl::Bowl> bowl;
};

// A type of its own, outside the exception classes used elsewhere, so a test that catches it
// cannot take a real failure for the planned cut.
struct Cut {};

// Patches in place and commits; `lists` gets the bowl's final state first.
void PatchAndCommit(const Applier& a, std::shared_ptr<bowl::BowlCheckpoint>& lists) {
  Opened o(a);
  o.p->Resume(nullptr, o.pool, *o.bowl);
  // Stored through the reference before Commit is called. A return value would be lost when the
  // commit is cut by an exception.
  lists = o.bowl->Save();
  o.bowl->Commit();
}

// What apply2 does after a cut commit: a new bowl from the final state.
void CommitAgain(const Applier& a, const std::shared_ptr<bowl::BowlCheckpoint>& lists) {
  // The patcher is opened for its containers only. Its Resume is not called, since the files are
  // already staged and just the bowl's lists and the commit are needed.
  Opened o(a);
  o.bowl->Resume(lists);
  o.bowl->Commit();
}

// A commit cut after every step, and after every step's record, goes on
// from there in a new bowl and ends with the same tree (bytes, modes,
// links) as one that was never cut.
TEST(PatcherTest, CommitCutAtEveryStep) {
  RegisterAll();
  for (const Pair& pair : Pairs()) {
    auto b = Build(pair, wire::CompressionAlgorithm::NONE);
    std::string want;
    // Round -1 is never cut, because `seen` starts at 0, and provides the reference tree. Rounds
    // 0, 1, 2 and so on each cut one callback later, on a fresh copy of the old build.
    for (int64_t cut = -1;; cut++) {
      SCOPED_TRACE(fmt::format("{}: cut {}", pair.name, cut));
      TempDir work;
      Sh(work.Path(), "cp -a " + b->old_dir + " out");
      Applier a{Kind::kOverlay, b.get(), work / "out", work / "stage", work / "journal"};
      int64_t seen = 0;
      a.on_step = [&](int64_t, bool) {
        // The count is compared before it goes up, so cut 2 throws on the third callback.
        if (seen++ == cut) throw Cut{};
      };
      std::shared_ptr<bowl::BowlCheckpoint> lists;
      bool was_cut = false;
      try {
        // `lists` is filled even when this throws, and the recovery below depends on it.
        PatchAndCommit(a, lists);
      } catch (const Cut&) {
        was_cut = true;
      }
      if (cut == -1) {
        want = Describe(a.out, true);
        EXPECT_EQ(want, Describe(b->new_dir, true));
        continue;
      }
      // The commit finished before the callback number `cut` was reached, so every callback has
      // had its turn and the pair is done.
      if (!was_cut) break;
      a.on_step = nullptr;
      // Uses the same folders, stage and journal as the cut commit; the journal tells the new bowl
      // where to go on.
      CommitAgain(a, lists);
      EXPECT_EQ(Describe(a.out, true), want);
      // Once more: a commit that had finished does nothing again.
      CommitAgain(a, lists);
      EXPECT_EQ(Describe(a.out, true), want);
    }
  }
}

// A resumed commit whose stage lost a file fails before it changes
// anything more.
TEST(PatcherTest, ResumedCommitChecksWhatIsLeft) {
  RegisterAll();
  auto b = Build(Pairs()[0], wire::CompressionAlgorithm::NONE);  // mixed: every kind of step
  TempDir work;
  Sh(work.Path(), "cp -a " + b->old_dir + " out");
  Applier a{Kind::kOverlay, b.get(), work / "out", work / "stage", work / "journal"};
  a.on_step = [](int64_t step, bool recorded) {
    // Lets step 1 finish and be recorded, so that the commit is resumed from the middle and not
    // from its beginning.
    if (step == 1 && recorded) throw Cut{};
  };
  std::shared_ptr<bowl::BowlCheckpoint> lists;
  EXPECT_THROW(PatchAndCommit(a, lists), Cut);
  // At this cut c/fresh is still waiting in the stage. Removing it makes a later step impossible,
  // which the resumed commit has to notice up front.
  Sh(work.Path(), "rm stage/c/fresh");
  // The half-committed tree, not the old one: the refused attempts below must leave exactly this
  // state.
  const std::string cut = Describe(a.out, true);
  a.on_step = nullptr;
  EXPECT_NE(ErrorOf([&] { CommitAgain(a, lists); }).find("stage/c/fresh: no such file or directory"),
            std::string::npos);
  EXPECT_EQ(Describe(a.out, true), cut);
  // A journal of another plan is refused, also before anything changes.
  Sh(work.Path(), "printf 'VBJ1\\001\\000\\000\\000xxxxxxxx' > journal");
  EXPECT_NE(ErrorOf([&] { CommitAgain(a, lists); }).find("journal of another commit"), std::string::npos);
  EXPECT_EQ(Describe(a.out, true), cut);
}

// A folder that becomes a file, or a link, while it holds entries of
// neither build: the commit refuses before it changes anything, and says
// what is in the way.
TEST(PatcherTest, KindChangeOverForeignEntries) {
  RegisterAll();
  struct Case {
    Pair pair;
    std::string foreign, want;
  };
  // Both pairs also change the unrelated file m. A commit that began its work before finding the
  // obstacle would show up in the tree comparison at the end.
  const std::vector<Case> cases = {
      {{"to file", "mkdir -p d/sub; echo a > d/a; echo b > d/sub/b; echo m > m", "echo new > d; echo m2 > m"},
       "d/sub/save.dat",
       "overlaybowl: folder 'd' becomes a file, but it holds 'd/sub/save.dat', which is not part of the old build"},
      {{"to link", "mkdir d; echo a > d/a; echo m > m", "ln -s m d; echo m2 > m"},
       "d/mine",
       "overlaybowl: folder 'd' becomes a link, but it holds 'd/mine', which is not part of the old build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair.name);
    auto b = Build(c.pair, wire::CompressionAlgorithm::NONE);
    TempDir work;
    Sh(work.Path(), "cp -a " + b->old_dir + " out");
    // Added after the copy, so neither container of the patch knows the entry.
    Sh(work.Path(), "mkdir -p out/" + core::io::DirName(c.foreign) + "; echo mine > out/" + c.foreign);
    // Includes the foreign entry, so the last check also proves that it is still there.
    const std::string before = Describe(work / "out", true);
    Applier a{Kind::kOverlay, b.get(), work / "out", work / "stage", work / "journal"};
    std::shared_ptr<bowl::BowlCheckpoint> lists;
    EXPECT_EQ(ErrorOf([&] { PatchAndCommit(a, lists); }), c.want);
    EXPECT_EQ(Describe(work / "out", true), before);
  }
}

// A patch written by hand: the containers and, per new file, a header and
// its ops.
struct HandPatch {
  tlc::Container oldc, newc;
  // One callback per new file as a rule, run in order after the containers. Nothing checks what
  // they write, which is what allows broken series.
  std::vector<std::function<void(wire::WriteContext&)>> series;

  std::string Bytes() {
    core::io::BufferWriter out;
    wire::WriteContext w(out);
    // The order mirrors the patcher's constructor: magic, header, old container, new container.
    // The messages behind the header go to the same plain writer, with no compressor in between.
    w.WriteMagic(wire::kPatchMagic);
    wire::PatchHeader h;
    h.Compression = wire::CompressionSettings{};
    w.WriteMessage(h);
    w.WriteMessage(ContainerMessage(oldc));
    w.WriteMessage(ContainerMessage(newc));
    for (auto& s : series) s(w);
    return std::string(out.String());
  }
};

void Header(wire::WriteContext& w, int64_t index, wire::SyncHeaderType t = wire::SyncHeaderType::RSYNC) {
  wire::SyncHeader h;
  h.FileIndex = index;
  h.Type = t;
  w.WriteMessage(h);
}
void Data(wire::WriteContext& w, std::string_view bytes) {
  wire::SyncOp op;
  op.Type = wire::SyncOpType::DATA;
  auto s = core::io::AsBytes(bytes);
  op.Data.assign(s.begin(), s.end());
  w.WriteMessage(op);
}
// The end marker of a series. The "truncated" case leaves it out, and the reader runs into the end
// of the stream.
void End(wire::WriteContext& w) {
  wire::SyncOp op;
  op.Type = wire::SyncOpType::HEY_YOU_DID_IT;
  w.WriteMessage(op);
}

TEST(PatcherTest, CorruptPatches) {
  RegisterAll();
  struct Case {
    std::string name;
    std::function<void(HandPatch&)> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"rsync series past the declared size",
       [](HandPatch& h) {
         h.series.push_back([](wire::WriteContext& w) {
           Header(w, 0);
           Data(w, "12345");
           // The file is declared with 5 bytes and the first op fills it exactly, so it is this
           // sixth byte that must be refused.
           Data(w, "6");
           End(w);
         });
       },
       "corrupted patch: f is 5 bytes, but its series writes more"},
      {"header of another file",
       [](HandPatch& h) { h.series.push_back([](wire::WriteContext& w) { Header(w, 3); }); },
       "corrupted patch or internal error: expected file 0, got file 3"},
      {"unknown series kind",
       [](HandPatch& h) {
         h.series.push_back([](wire::WriteContext& w) { Header(w, 0, static_cast<wire::SyncHeaderType>(2)); });
       },
       "unknown patch series kind 2 for 'f'"},
      {"block range of a missing old file",
       [](HandPatch& h) {
         h.series.push_back([](wire::WriteContext& w) {
           Header(w, 0);
           wire::SyncOp op;
           // The old container is empty, so any index is out of range. The type is left at its
           // default, which is read as a block range, as the wanted message shows.
           op.FileIndex = 7;
           op.BlockSpan = 1;
           w.WriteMessage(op);
         });
       },
       "corrupted patch: block range names old file 7 of 0"},
      {"truncated", [](HandPatch& h) { h.series.push_back([](wire::WriteContext& w) { Header(w, 0); }); }, "EOF"},
  };
  for (const auto& c : cases) {
    // With read-ahead the patch is decoded on another thread; its errors have to arrive at the
    // caller with the same text.
    for (bool read_ahead : {false, true}) {
      HandPatch h;
      h.newc.Files.push_back({.Path = "f", .Mode = 0644, .Size = 5, .Offset = 0});
      h.newc.Size = 5;
      c.make(h);
      std::string bytes = h.Bytes();
      core::io::BytesReader r{std::string_view(bytes)};
      auto src = keplin::seeksource::NewWithSize(r, static_cast<int64_t>(bytes.size()));
      TempDir work;
      Sh(work.Path(), "mkdir old");
      // Opening the patch is inside as well, so a failure counts wherever it first appears.
      std::string err = ErrorOf([&] {
        auto p = New(*src, nullptr, {.ReadAhead = read_ahead});
        pools::fspool::FsPool pool(p->GetTargetContainer(), work / "old");
        auto b = bowl::NewFreshBowl({.TargetContainer = &p->GetTargetContainer(),
                                     .SourceContainer = &p->GetSourceContainer(),
                                     .TargetPool = &pool,
                                     .OutputFolder = work / "out"});
        p->Resume(nullptr, pool, *b);
      });
      // Searches for the text instead of comparing it whole, since an error may carry context
      // added on its way up.
      EXPECT_NE(err.find(c.want), std::string::npos) << c.name << (read_ahead ? " (read ahead)" : "") << ": " << err;
    }
  }
}

// A series must write exactly the size its file declares: both appliers,
// into a fresh folder and in place, fail the same way, with the same
// message.
TEST(PatcherTest, SeriesLengthsAsTheOneShotApplier) {
  RegisterAll();
  struct Case {
    std::string name;
    int64_t size;
    std::vector<std::string> data;  // one DATA op each
    std::string want;               // empty: a failure, the same in both appliers
  };
  // "long" declares 2 bytes: "a" leaves room for one, and "bc" would make 3. "no ops" has just a
  // header and an end marker, which must not pass for a finished 4-byte file. "exact" shows that
  // splitting the data over two ops is fine.
  const std::vector<Case> cases = {
      {"short", 10, {"abc"}, "corrupted patch: f is 10 bytes, but its series wrote 3"},
      {"no ops", 4, {}, "corrupted patch: f is 4 bytes, but its series wrote 0"},
      {"long", 2, {"a", "bc"}, "corrupted patch: f is 2 bytes, but its series writes more"},
      {"a petabyte", int64_t{1} << 50, {"abc"}, "corrupted patch: f is 1125899906842624 bytes, but its series wrote 3"},
      {"exact", 3, {"a", "bc"}, "no error"},
  };
  for (const auto& c : cases) {
    HandPatch h;
    h.newc.Files.push_back({.Path = "f", .Mode = 0644, .Size = c.size, .Offset = 0});
    h.newc.Size = c.size;
    h.series.push_back([&](wire::WriteContext& w) {
      Header(w, 0);
      for (const auto& d : c.data) Data(w, d);
      End(w);
    });
    const std::string bytes = h.Bytes();
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, in_place ? "in place" : "fresh folder"));
      TempDir work;
      Sh(work.Path(), "mkdir old");
      // In place, the output is the old folder itself; otherwise it is a folder that does not
      // exist yet.
      const std::string out = in_place ? work / "old" : work / "out";
      const std::string one_shot = ErrorOf([&] {
        core::io::BytesReader r{std::string_view(bytes)};
        auto src = keplin::seeksource::NewWithSize(r, static_cast<int64_t>(bytes.size()));
        // The one-shot applier is given a source that has already been started, whereas New starts
        // its source itself.
        src->Resume(nullptr);
        ApplyPatch({.TargetPath = work / "old",
                    .OutputPath = out,
                    .InPlace = in_place,
                    .StagePath = work / "apply-stage"},
                   *src);
      });
      // Puts the folders back to their first state, so the second applier does not meet what the
      // first one left. The two also use different stage folders.
      Sh(work.Path(), "rm -rf old out; mkdir old");
      const std::string resumable = ErrorOf([&] {
        core::io::BytesReader r{std::string_view(bytes)};
        auto src = keplin::seeksource::NewWithSize(r, static_cast<int64_t>(bytes.size()));
        auto p = New(*src, nullptr);
        pools::fspool::FsPool pool(p->GetTargetContainer(), work / "old");
        // No built pair is needed: MakeBowl does not touch `b`. OldFolder would, for a fresh bowl,
        // so the pool above gets its folder directly.
        Applier a{in_place ? Kind::kOverlay : Kind::kFresh, nullptr, out, work / "stage"};
        auto b = a.MakeBowl(*p, pool);
        p->Resume(nullptr, pool, *b);
        b->Commit();
      });
      // 2 to the power of 50 bytes into a fresh folder. The exact text is not fixed here, only
      // that both appliers fail and say the same; in place, the short-series message is expected
      // as usual.
      if (c.size == int64_t{1} << 50 && !in_place) {
        // Laying the folder out refuses the size first, in both.
        EXPECT_NE(one_shot, "no error");
        EXPECT_EQ(one_shot, resumable);
        continue;
      }
      EXPECT_NE(one_shot.find(c.want), std::string::npos) << one_shot;
      EXPECT_NE(resumable.find(c.want), std::string::npos) << resumable;
      // ErrorOf gives this text when nothing was thrown, so the successful case runs through the
      // same checks and then has its bytes compared.
      if (c.want == "no error") {
        EXPECT_EQ(tlc::testing::ReadFileText(out + "/f"), "abc");
      }
    }
  }
}

TEST(PatcherTest, NotAPatch) {
  RegisterAll();
  // Made from a C string, so it ends before the \x00 and holds four bytes.
  std::string bytes = "\x01\x5f\xef\x0f\x00";
  core::io::BytesReader r{std::string_view(bytes)};
  auto src = keplin::seeksource::NewWithSize(r, static_cast<int64_t>(bytes.size()));
  // The magic is checked in the constructor, so New itself throws and no Resume is needed.
  EXPECT_NE(ErrorOf([&] { New(*src, nullptr); }).find("wrong magic (invalid input file)"), std::string::npos);
}

}  // namespace
}  // namespace quarn::pwr::patcher
