/*
 * Runs the validator, the wound consumers and the archive healer against small real builds in
 * temporary folders. A test signs a build while it is intact, damages it with shell commands, then
 * validates or heals it and compares what was reported and what is on disk. Signing has to come
 * before the damage, since the signature is the only record of the right state. Expected ranges
 * follow from the 64 KiB blocks of the signature, so one changed byte shows up as a whole damaged
 * block. The healing tests also need a zip of the intact build, and most of them skip themselves
 * where the zip tool is missing.
 */
#include "quarn/pwr/validate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/io/os_file.h"
#include "keplin/seek_source.h"
#include "quarn/pools/fspool/fspool.h"
#include "quarn/pwr/container_message.h"
#include "quarn/pwr/heal.h"
#include "quarn/state/consumer.h"
#include "quarn/tlc/tree_test_util.h"
#include "quarn/tlc/walk.h"
#include "quarn/werrors/werrors.h"
#include "quarn/wire/read_context.h"
#include "quarn/wire/write_context.h"
#include "testing/error_of_test.h"

namespace quarn::pwr::validate_test {
namespace {

using tlc::testing::ReadFileText;
using tlc::testing::Sh;
using tlc::testing::TempDir;
using tlc::testing::WriteFile;

// The signature's block size, in which the expected ranges are written. The 200,000-byte file "a"
// has three full blocks, up to 196608, and a last one of 3392 bytes.
constexpr int64_t kB = 65536;

// The fixed seed gives the same text on each run. Only lowercase letters come out, so the "Z" that
// the damage commands write is sure to differ from the byte it replaces.
std::string Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char('a' + rng() % 26);
  return s;
}

using testing_support::ErrorOf;

// The build every test starts from: a 200,000-byte file "a", an empty
// file, a folder with a file, and a link.
struct Tree {
  // Has to stay the first member: the initializer of root, and that of zip in Healing, read it.
  TempDir dir;
  std::string root = dir / "build";
  std::string big = Random(200000, 7);
  SignatureInfo sig;

  Tree() {
    Sh(dir.Path(), "mkdir -p build/sub build/emptydir");
    WriteFile(root + "/a", big);
    WriteFile(root + "/empty", "");
    WriteFile(root + "/sub/b", "bee");
    Sh(root, "ln -s a link");
    // The walk comes after the last entry is made, because entries added later would be in neither
    // the container nor the hashes. The pool then reads the files by their index in this
    // container.
    sig.Container = tlc::WalkAny(root);
    pools::fspool::FsPool pool(sig.Container, root);
    sig.Hashes = ComputeSignature(core::Background(), sig.Container, pool, nullptr);
  }
  // Gives the number that Wound.Index uses for a file, or -1 when the container has no such path.
  // Tests look it up so as not to depend on the order of the walk.
  int64_t FileIndex(const std::string& path) const {
    for (size_t i = 0; i < sig.Container.Files.size(); ++i) {
      if (sig.Container.Files[i].Path == path) return int64_t(i);
    }
    return -1;
  }
};

using W = std::tuple<WoundKind, std::string, int64_t, int64_t>;

// Reads a wounds file back: the container it stores and its wounds.
std::vector<W> ReadWounds(const std::string& path, tlc::Container* stored = nullptr) {
  core::io::OsFile f = core::io::Open(path);
  auto src = keplin::seeksource::FromFile(f);
  src->Resume(nullptr);
  wire::ReadContext rc(*src);
  rc.ExpectMagic(wire::kWoundsMagic);
  wire::WoundsHeader h;
  rc.ReadMessage(h);
  tlc::Container c;
  ContainerMessage cm(c);
  rc.ReadMessage(cm);
  std::vector<W> out;
  // The file holds no count of its wounds, so reading goes on until a message fails. End of file
  // is the expected failure; any other error marks the test as failed but still ends the loop, and
  // the wounds read so far are returned.
  for (;;) {
    Wound w;
    try {
      rc.ReadMessage(w);
    } catch (const core::Error& e) {
      EXPECT_TRUE(core::RootCause(e).SameAs(core::ErrEOF())) << e.what();
      break;
    }
    // The index is looked up in the container stored in the same file, which shows that a wounds
    // file can be read without the signature. A bad index makes at() throw instead of reading past
    // the end.
    std::string name = w.Kind == WoundKind::FILE  ? c.Files.at(size_t(w.Index)).Path
                       : w.Kind == WoundKind::DIR ? c.Dirs.at(size_t(w.Index)).Path
                                                  : c.Symlinks.at(size_t(w.Index)).Path;
    out.emplace_back(w.Kind, name, w.Start, w.End);
  }
  if (stored) *stored = c;
  // Workers may finish in any order, so wounds are sorted by kind, path, start and end before a
  // comparison. Lists of expected wounds have to be written in that order too.
  std::sort(out.begin(), out.end());
  return out;
}

constexpr auto F = WoundKind::FILE;
constexpr auto D = WoundKind::DIR;
constexpr auto L = WoundKind::SYMLINK;

TEST(Validate, WoundsFileListsWhatWasDamaged) {
  struct Case {
    const char* name;
    const char* damage;  // shell, run in the build folder
    // Neighbouring bad blocks come back as one wound. Two bytes written at 131071 touch the last
    // byte of block 1 and the first of block 2, which gives the single range 65536 to 196608.
    std::vector<W> want;
    // The sum of the wound lengths, with overlaps counted twice. Cutting "a" to 100000 bytes gives
    // 65536 for the damaged block 1 and 100000 for the missing tail, although both cover 100000 to
    // 131072. Links, folders and empty files add 0.
    int64_t corrupted;
  } cases[] = {
      {"intact", "true", {}, 0},
      {"byte flipped in block 1", "printf Z | dd of=a bs=1 seek=70000 conv=notrunc status=none",
       {{F, "a", kB, 2 * kB}}, kB},
      {"blocks 1 and 2", "printf ZZ | dd of=a bs=1 seek=131071 conv=notrunc status=none",
       {{F, "a", kB, 3 * kB}}, 2 * kB},
      {"truncated", "truncate -s 100000 a", {{F, "a", kB, 2 * kB}, {F, "a", 100000, 200000}}, kB + 100000},
      {"grown", "printf more >> a", {{F, "a", 3 * kB, 200000}, {F, "a", 200000, 200004}}, 3392 + 4},
      {"deleted", "rm a", {{F, "a", 0, 200000}}, 200000},
      {"empty file deleted", "rm empty", {{F, "empty", 0, 0}}, 0},
      {"folder deleted", "rmdir emptydir", {{D, "emptydir", 0, 0}}, 0},
      {"file where a folder belongs", "rmdir emptydir && touch emptydir", {{D, "emptydir", 0, 0}}, 0},
      {"link deleted", "rm link", {{L, "link", 0, 0}}, 0},
      {"link points elsewhere", "rm link && ln -s sub/b link", {{L, "link", 0, 0}}, 0},
      // Entries of another kind are wounds too, not failures of the check.
      {"file where a link belongs", "rm link && touch link", {{L, "link", 0, 0}}, 0},
      {"folder where a link belongs", "rm link && mkdir link", {{L, "link", 0, 0}}, 0},
      {"folder where a file belongs", "rm sub/b && mkdir sub/b", {{F, "sub/b", 0, 3}}, 3},
      {"link to the same content where a file belongs", "mv sub/b sub/c && ln -s c sub/b",
       {{F, "sub/b", 0, 3}}, 3},
      {"link where a folder belongs", "rmdir emptydir && ln -s sub emptydir", {{D, "emptydir", 0, 0}}, 0},
      {"link on the way to a file", "mv sub sub2 && ln -s sub2 sub", {{F, "sub/b", 0, 3}, {D, "sub", 0, 0}}, 3},
      {"file on the way to a file", "rm -r sub && touch sub", {{F, "sub/b", 0, 3}, {D, "sub", 0, 0}}, 3},
      {"exec bit gained", "chmod 755 sub/b", {{F, "sub/b", 0, 3}}, 3},
  };
  for (const auto& c : cases) {
    // A new build for each case, so that the damage of one cannot show up in the next.
    Tree t;
    Sh(t.root, c.damage);
    ValidatorContext v;
    // Next to the build and not in it, so the report never becomes an entry of the folder being
    // checked.
    v.WoundsPath = t.dir / "wounds";
    v.NumWorkers = 2;
    // Damage is a result and not an error here: without FailFast, Validate returns normally and
    // the wounds are read from its consumer.
    ASSERT_NO_THROW(v.Validate(core::Background(), t.root, t.sig)) << c.name;
    EXPECT_EQ(v.WoundsConsumer->TotalCorrupted(), c.corrupted) << c.name;
    // Asked separately from the byte total, because a deleted folder, link or empty file is a
    // wound of 0 bytes.
    EXPECT_EQ(v.WoundsConsumer->HasWounds(), !c.want.empty()) << c.name;
    if (c.want.empty()) {
      EXPECT_NE(::access(v.WoundsPath.c_str(), F_OK), 0) << c.name << ": a clean run writes no file";
      continue;
    }
    tlc::Container stored;
    EXPECT_EQ(ReadWounds(v.WoundsPath, &stored), c.want) << c.name;
    EXPECT_EQ(stored, t.sig.Container) << c.name;
  }
}

TEST(Validate, FailFastGivesTheFirstWound) {
  Tree t;
  EXPECT_NO_THROW(AssertValid(t.root, t.sig));
  EXPECT_NO_THROW(AssertNoGhosts(t.root, t.sig));
  Sh(t.root, "printf Z | dd of=a bs=1 seek=70000 conv=notrunc status=none");
  try {
    AssertValid(t.root, t.sig);
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    // Byte 70000 lies in block 1, which runs from 65536 to 131072. The text therefore names 64 KiB
    // of damage starting 64 KiB into the file, not the single byte.
    EXPECT_STREQ(e.what(), "~64.00 KiB wound 64.00 KiB into a");
    const auto* hw = core::As<ErrHasWound>(e);
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(hw->Wound.Index, t.FileIndex("a"));
  }
  // A ghost is an entry on disk that the signature's container does not list.
  Sh(t.root, "touch ghost");
  EXPECT_NE(ErrorOf([&] { AssertNoGhosts(t.root, t.sig); }), "no error");
}

TEST(Validate, RefusedSettingsAndBadSignatures) {
  Tree t;
  ValidatorContext both;
  both.FailFast = true;
  both.WoundsPath = t.dir / "w";
  EXPECT_EQ(ErrorOf([&] { both.Validate(core::Background(), t.root, t.sig); }),
            "ValidatorContext: FailFast is not compatible with WoundsPath");
  ValidatorContext heal;
  heal.FailFast = true;
  heal.HealPath = "archive,x.zip";
  EXPECT_EQ(ErrorOf([&] { heal.Validate(core::Background(), t.root, t.sig); }),
            "ValidatorContext: FailFast is not compatible with HealPath");

  SignatureInfo short_sig = t.sig;
  // The full signature has 6 hashes: 4 for "a", 1 for "sub/b" and 1 for the empty file, which owns
  // a hash as well. With one removed the message reads "expected to have 6 hashes in signature,
  // had 5".
  short_sig.Hashes.pop_back();
  ValidatorContext v;
  EXPECT_EQ(ErrorOf([&] { v.Validate(core::Background(), t.root, short_sig); }),
            fmt::format("expected to have {} hashes in signature, had {}", t.sig.Hashes.size(),
                        t.sig.Hashes.size() - 1));

  // Paths from a signature stay below the target.
  SignatureInfo evil;
  evil.Container.Dirs.push_back({"../outside", 0755});
  evil.Container.Symlinks.push_back({"../../etc/l", 0777, "x"});
  ValidatorContext e;
  EXPECT_NE(ErrorOf([&] { e.Validate(core::Background(), t.root, evil); }).find("outside"), std::string::npos);
}

// Without a HealPath a missing target is an error, yet the links and folders found missing are
// still written out first. The expected list has no file wounds.
TEST(Validate, MissingTargetReportsEverythingThenFails) {
  Tree t;
  ValidatorContext v;
  v.WoundsPath = t.dir / "wounds";
  EXPECT_NE(ErrorOf([&] { v.Validate(core::Background(), t.dir / "nope", t.sig); }), "no error");
  auto got = ReadWounds(v.WoundsPath);
  EXPECT_EQ(got, (std::vector<W>{{L, "link", 0, 0}, {D, "emptydir", 0, 0}, {D, "sub", 0, 0}}));
}

TEST(Validate, PrinterProgressAndPercentPaths) {
  Tree t;
  Sh(t.root, "mkdir -p 'p%d' && printf x > 'p%d/f%s'");
  // The build has gained a file since Tree's constructor signed it, so the container and the
  // hashes are both made again. The content changes from x to y only afterwards, which leaves one
  // wound of 1 byte.
  t.sig.Container = tlc::WalkAny(t.root);
  pools::fspool::FsPool pool(t.sig.Container, t.root);
  t.sig.Hashes = ComputeSignature(core::Background(), t.sig.Container, pool, nullptr);
  Sh(t.root, "printf y > 'p%d/f%s'");
  std::vector<std::string> debug;
  double last = -1;
  // The callbacks may run on threads of the validator, so the lock guards debug and last. The
  // expectations read both without it, once Validate has returned.
  std::mutex mu;
  state::Consumer c;
  c.OnMessage = [&](std::string_view level, std::string_view msg) {
    std::lock_guard lock(mu);
    if (level == "debug") debug.emplace_back(msg);
  };
  c.OnProgress = [&](double f) {
    std::lock_guard lock(mu);
    last = f;
  };
  ValidatorContext v;
  v.Consumer = &c;
  v.Validate(core::Background(), t.root, t.sig);
  // The path holds %d and %s on purpose: it has to reach the message unchanged and not be taken
  // for a format. Comparing the whole list also shows that there is just one debug message.
  EXPECT_EQ(debug, std::vector<std::string>{"~1 B wound 0 B into p%d/f%s"});
  EXPECT_DOUBLE_EQ(last, 1.0);
  EXPECT_TRUE(v.WoundsConsumer->HasWounds());
}

TEST(Wounds, PrettyStrings) {
  tlc::Container c;
  c.Files.push_back({"f", 0644, 300000, 0});
  c.Dirs.push_back({"d", 0755});
  c.Symlinks.push_back({"l", 0777, "t"});
  auto w = [](WoundKind k, int64_t i, int64_t s, int64_t e) {
    Wound x;
    x.Kind = k;
    x.Index = i;
    x.Start = s;
    x.End = e;
    return x;
  };
  // The first range runs from 65536 to 196608, which is 131072 bytes or 128 KiB. The last two have
  // an index that the one-entry lists do not hold, and get a text of their own instead of a failed
  // lookup.
  struct Case {
    Wound w;
    std::string want;
  } cases[] = {
      {w(F, 0, kB, 3 * kB), "~128.00 KiB wound 64.00 KiB into f"},
      {w(L, 0, 0, 0), "symlink wound (l should point to t)"},
      {w(D, 0, 0, 0), "directory wound (d should exist)"},
      {w(WoundKind::CLOSED_FILE, 0, 0, 1), "unknown wound (3)"},
      {w(F, 5, 0, 1), "FILE wound at index 5 outside the container"},
      {w(D, -1, 0, 0), "DIR wound at index -1 outside the container"},
  };
  for (const auto& cs : cases) EXPECT_EQ(PrettyString(cs.w, c), cs.want);
}

TEST(Wounds, ConsumersStopOnCancel) {
  // A writer that never gets a real wound leaves no file even when cancelled.
  TempDir d;
  WoundsWriter ww(d / "w");
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // Cancelled before Do starts. The channel gets no wound and is never closed, so the cancelled
  // context is what lets Do return.
  cancel();
  ww.Do(ctx, tlc::Container(), WoundChannel(0));
  EXPECT_NE(::access((d / "w").c_str(), F_OK), 0);
  WoundsPrinter none(nullptr);
  // This context is never cancelled and the channel never closed, so the missing consumer has to
  // be noticed before any waiting, or the test would hang.
  EXPECT_EQ(ErrorOf([&] { none.Do(core::Background(), tlc::Container(), WoundChannel(0)); }),
            "Missing Consumer in WoundsPrinter");
}

// --- healing ---

struct Healing : Tree {
  std::string zip = dir / "build.zip";
  // Tree's constructor has finished by now, so the zip holds the intact build. The -y option
  // stores links as links; without it zip would store what they point to.
  Healing() { Sh(root, "zip -q -r -y ../build.zip ."); }
};

TEST(Heal, VerifyInHealModeRepairsFromTheZip) {
  // Has to come before the first Healing is made, because its constructor already runs zip.
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip missing";
  struct Case {
    const char* name;
    const char* damage;
  } cases[] = {
      {"flipped", "printf Z | dd of=a bs=1 seek=70000 conv=notrunc status=none"},
      {"truncated", "truncate -s 1000 a"},
      {"grown", "printf more >> a"},
      {"deleted files and folders", "rm -r a sub emptydir empty"},
      {"link deleted", "rm link"},
  };
  for (const auto& c : cases) {
    Healing h;
    Sh(h.root, c.damage);
    ValidatorContext v;
    v.HealPath = "archive," + h.zip;
    v.NumWorkers = 1;
    ASSERT_NO_THROW(v.Validate(core::Background(), h.root, h.sig)) << c.name;
    // Wounds that have been repaired still count as found. That the build is whole again is shown
    // by the second check, which reads the disk anew.
    EXPECT_TRUE(v.WoundsConsumer->HasWounds()) << c.name;
    EXPECT_NO_THROW(AssertValid(h.root, h.sig)) << c.name;
    EXPECT_EQ(ReadFileText(h.root + "/a"), h.big) << c.name;
  }
  // A target that does not exist is made and filled.
  Healing h;
  ValidatorContext v;
  v.HealPath = "archive," + h.zip;
  ASSERT_NO_THROW(v.Validate(core::Background(), h.dir / "fresh", h.sig));
  EXPECT_NO_THROW(AssertValid(h.dir / "fresh", h.sig));
  // Nothing was there to keep, so the healed bytes equal the size of the whole container.
  EXPECT_EQ(dynamic_cast<Healer&>(*v.WoundsConsumer).TotalHealed(), h.sig.Container.Size);
}

// The type ends at the first comma and its case matters. Later commas belong to the path, so
// "archive,a,b.zip" names the archive "a,b.zip".
TEST(Heal, Specs) {
  struct Case {
    std::string spec;
    std::string error;
  } cases[] = {
      {"archive", "Invalid healer spec: expected 'type,url' but got 'archive'"},
      {"ARCHIVE,x.zip", "Unknown healer type ARCHIVE"},
      {"manifest,x", "Manifest healer: stub"},
      {"archive,a,b.zip", "no error"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Healer> h;
    EXPECT_EQ(ErrorOf([&] { h = NewHealer(c.spec, "/tmp/x"); }), c.error) << c.spec;
    if (h) {
      EXPECT_EQ(dynamic_cast<ArchiveHealer&>(*h).ArchivePath(), "a,b.zip");
    }
  }
}

Wound MakeW(WoundKind k, int64_t i, int64_t s = 0, int64_t e = 0) {
  Wound w;
  w.Kind = k;
  w.Index = i;
  w.Start = s;
  w.End = e;
  return w;
}

// Runs a healer over `wounds` and gives its error text.
std::string HealWith(Healer& h, const tlc::Container& c, std::vector<Wound> wounds,
                     const core::Context& ctx = core::Background()) {
  // All wounds are sent before anything takes from the channel, so it needs room for the whole
  // list or Send would block forever. The extra place keeps the capacity above 0 for an empty
  // list. Closing it before Do tells the healer where the wounds end.
  WoundChannel ch(wounds.size() + 1);
  for (auto& w : wounds) ch.Send(w);
  ch.Close();
  return ErrorOf([&] { h.Do(ctx, c, ch); });
}

TEST(Heal, HealerRules) {
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip missing";
  Healing h;
  const tlc::Container& c = h.sig.Container;
  const int64_t a = h.FileIndex("a");
  {
    // Three wounds of one file: extracted once, every range counted.
    Sh(h.root, "rm a");
    ArchiveHealer healer(h.root, h.zip);
    EXPECT_EQ(HealWith(healer, c, {MakeW(F, a, 0, 10), MakeW(F, a, 10, 30), MakeW(F, a, kB, 2 * kB)}), "no error");
    // The ranges add up to 10 + 20 + 65536 bytes. Healing counts by file instead: the 200,000
    // bytes of "a" once, not three times.
    EXPECT_EQ(healer.TotalCorrupted(), 30 + kB);
    EXPECT_EQ(healer.TotalHealed(), 200000);
    EXPECT_EQ(ReadFileText(h.root + "/a"), h.big);
  }
  {
    // Only markers: progress from the healthy totals, archive never opened.
    ArchiveHealer healer(h.root, h.dir / "missing.zip");
    double last = 0;
    state::Consumer cons;
    cons.OnProgress = [&](double f) { last = f; };
    healer.SetConsumer(&cons);
    std::vector<Wound> ws;
    for (size_t i = 0; i < c.Files.size(); ++i) {
      // One marker per file over its full size, which together account for all the bytes; that is
      // why progress can reach 1.0 with nothing healed.
      ws.push_back(MakeW(WoundKind::CLOSED_FILE, int64_t(i), 0, c.Files[i].Size));
    }
    EXPECT_EQ(HealWith(healer, c, ws), "no error");
    EXPECT_DOUBLE_EQ(last, 1.0);
    EXPECT_FALSE(healer.HasWounds());
    EXPECT_EQ(healer.TotalHealed(), 0);
  }
  struct Case {
    const char* name;
    const char* damage;
    std::vector<Wound> wounds;
    std::string error_part;
  } cases[] = {
      {"index out of range", "true", {MakeW(F, 99)}, "healer: wound index 99 outside the container"},
      {"unknown kind", "true", {MakeW(WoundKind(7), 0)}, "unknown wound kind: 7"},
  };
  for (const auto& cs : cases) {
    Healing t;
    Sh(t.root, cs.damage);
    ArchiveHealer healer(t.root, t.zip);
    const std::string err = HealWith(healer, t.sig.Container, cs.wounds);
    EXPECT_NE(err.find(cs.error_part), std::string::npos) << cs.name << ": " << err;
  }
  {
    // A file the archive lacks, and one whose path leads outside.
    tlc::Container other = c;
    other.Files.push_back({"not-in-zip", 0644, 3, 0});
    other.Files.push_back({"../escape", 0644, 3, 0});
    ArchiveHealer healer(h.root, h.zip);
    EXPECT_NE(HealWith(healer, other, {MakeW(F, int64_t(c.Files.size()))}).find("not-in-zip"), std::string::npos);
    // The ordinary zip tool is not used here, as this archive needs an entry whose name climbs out
    // of the folder. Extracted under root, it would land in the parent folder, which is where the
    // last check looks.
    Sh(h.dir.Path(), "python3 -c 'import zipfile; z = zipfile.ZipFile(\"evil.zip\", \"w\"); z.writestr(\"../escape\", \"bad\"); z.close()'");
    ArchiveHealer healer2(h.root, h.dir / "evil.zip");
    healer2.SetNumWorkers(1);
    const std::string err = HealWith(healer2, other, {MakeW(F, int64_t(c.Files.size() + 1))});
    EXPECT_NE(err.find("outside"), std::string::npos) << err;
    EXPECT_NE(::access((h.dir / "escape").c_str(), F_OK), 0);
  }
}

// Every entry below a folder, links not followed: its kind, its content
// (a link's target), its permission bits.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  // The iterator does not enter linked folders by default, and lstat describes a link itself and
  // not its target. A folder replaced by a link to an equal folder therefore gives a different
  // snapshot.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct ::stat st {};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    std::string v = fmt::format("{:o} ", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      v += "link " + fs::read_symlink(e.path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      v += "dir";
    } else if (S_ISREG(st.st_mode)) {
      const std::string content = ReadFileText(e.path());
      // The hash stands in for the content and keeps failure output short. std::hash need only
      // agree within one run of the program, and both snapshots of a comparison are taken in the
      // same run.
      v += fmt::format("file {} {:x}", content.size(), std::hash<std::string>{}(content));
    } else {
      v += "other";
    }
    // Keys are relative to the root, and the map sorts them, so the order in which the folder is
    // read does not matter.
    out[e.path().lexically_relative(root).string()] = v;
  }
  return out;
}

// A build with every kind of entry: files (one executable), empty and full
// folders, links to a file and to a folder; its zip made by `zip -r -y`.
struct KindsBuild {
  TempDir dir;
  std::string root = dir / "build";
  std::string zip = dir / "build.zip";
  SignatureInfo sig;
  std::map<std::string, std::string> pristine;

  KindsBuild() {
    // The explicit chmod calls make the permission bits independent of the umask. File "a" is
    // random on each run, so tests compare with the snapshot below and not with known text.
    WriteFile(dir / "make.sh",
              "set -e; mkdir -p build/sub build/emptydir build/saves; cd build;"
              "head -c 150000 /dev/urandom > a; printf bee > sub/b; : > empty;"
              "printf '#!/bin/sh\\necho hi\\n' > run; chmod 755 run; chmod 644 a sub/b empty;"
              "ln -s a link; ln -s sub linkdir; zip -q -r -y ../build.zip .");
    Sh(dir.Path(), "sh make.sh");
    sig.Container = tlc::WalkAny(root);
    pools::fspool::FsPool pool(sig.Container, root);
    sig.Hashes = ComputeSignature(core::Background(), sig.Container, pool, nullptr);
    // Taken before a test can damage the build; healing has to bring back exactly this state.
    pristine = Snapshot(root);
  }
};

TEST(Heal, VerifyInHealModeReplacesEntriesOfTheWrongKind) {
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip missing";
  struct Case {
    const char* name;
    const char* damage;  // shell, run in the build folder
  } cases[] = {
      {"link where an empty folder belongs", "rmdir emptydir && ln -s sub emptydir"},
      {"link where a folder with files belongs", "mv sub sub2 && ln -s sub2 sub && rm -r sub2"},
      {"folder where a link belongs", "rm link && mkdir link && echo x > link/inner"},
      {"folder where a link to a folder belongs", "rm linkdir && mkdir -p linkdir/b"},
      {"file where an empty folder belongs", "rmdir saves && echo x > saves"},
      {"file where a folder with files belongs", "rm -r sub && echo x > sub"},
      {"folder where a file belongs", "rm sub/b && mkdir -p sub/b/deep && echo x > sub/b/deep/f"},
      {"file where a link belongs", "rm link && echo x > link"},
      {"link where a file belongs", "rm a && ln -s run a"},
      {"link points elsewhere", "rm link && ln -s run link"},
      {"exec bit lost", "chmod 644 run"},
      {"exec bit gained", "chmod 755 sub/b"},
      {"everything at once",
       "rmdir emptydir saves && ln -s sub emptydir && echo x > saves && rm link && mkdir link && "
       "rm a && ln -s run a && chmod 644 run"},
  };
  for (const auto& c : cases) {
    KindsBuild b;
    Sh(b.root, c.damage);
    ValidatorContext v;
    v.HealPath = "archive," + b.zip;
    v.NumWorkers = 2;
    ASSERT_EQ(ErrorOf([&] { v.Validate(core::Background(), b.root, b.sig); }), "no error") << c.name;
    EXPECT_TRUE(v.WoundsConsumer->HasWounds()) << c.name;
    // Stricter than AssertValid, which accepts changed read and write bits. The snapshot also
    // shows entries left behind, such as the inner files of a folder that stood in the place of a
    // link or a file.
    EXPECT_EQ(Snapshot(b.root), b.pristine) << c.name;
    EXPECT_NO_THROW(AssertValid(b.root, b.sig)) << c.name;
  }
}

TEST(Validate, ExecBitDifferenceIsAWound) {
  KindsBuild b;
  Sh(b.root, "chmod 644 run");
  int64_t run = -1;
  for (size_t i = 0; i < b.sig.Container.Files.size(); ++i) {
    if (b.sig.Container.Files[i].Path == "run") run = int64_t(i);
  }
  // Stops the test when "run" is not found, since -1 turned into size_t would index far outside
  // the list.
  ASSERT_GE(run, 0);
  ValidatorContext v;
  v.WoundsPath = b.dir / "wounds";
  ASSERT_NO_THROW(v.Validate(core::Background(), b.root, b.sig));
  // The content is intact, yet the wound covers the whole file. The script is 18 bytes long, so
  // the range is 0 to 18 and 18 bytes count as corrupted.
  const int64_t size = b.sig.Container.Files[size_t(run)].Size;
  EXPECT_EQ(ReadWounds(v.WoundsPath), (std::vector<W>{{F, "run", 0, size}}));
  EXPECT_EQ(v.WoundsConsumer->TotalCorrupted(), size);
  // Fail fast names it too; read and write bits alone are no wound.
  EXPECT_NE(ErrorOf([&] { AssertValid(b.root, b.sig); }).find("into run"), std::string::npos);
  // Mode 700 drops the execute bits of group and others but keeps the owner's, and that is enough
  // to count as executable.
  Sh(b.root, "chmod 700 run && chmod 600 a");
  EXPECT_NO_THROW(AssertValid(b.root, b.sig));
}

TEST(Heal, LockMapHoldsBackTheHealer) {
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip missing";
  Healing h;
  const int64_t a = h.FileIndex("a");
  Sh(h.root, "rm a");
  {
    auto locks = NewLockMap(h.sig.Container);
    ArchiveHealer healer(h.root, h.zip);
    healer.SetLockMap(locks);
    // Released before Do runs, so the healer finds the file free and heals it. The other files
    // stay locked, which does not matter as no wound names them.
    locks->Release(a);
    EXPECT_EQ(HealWith(healer, h.sig.Container, {MakeW(F, a, 0, 1)}), "no error");
    EXPECT_EQ(ReadFileText(h.root + "/a"), h.big);
  }
  {
    Sh(h.root, "rm a");
    auto locks = NewLockMap(h.sig.Container);
    ArchiveHealer healer(h.root, h.zip);
    healer.SetLockMap(locks);
    auto [ctx, cancel] = core::WithCancel(core::Background());
    std::string err;
    // Nobody releases "a" this time, so the healer can only wait, and Do runs on its own thread to
    // let this one cancel it. The result is the same whether the cancel comes before or during the
    // wait.
    std::jthread run([&, ctx = ctx] { err = HealWith(healer, h.sig.Container, {MakeW(F, a, 0, 1)}, ctx); });
    cancel();
    // The join has to come before err is read, as the other thread writes it.
    run.join();
    EXPECT_EQ(err, "cancelled");
    EXPECT_NE(::access((h.root + "/a").c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace quarn::pwr::validate_test
