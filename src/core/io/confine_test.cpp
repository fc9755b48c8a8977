/*
 * Runs the same escape attempts against a real directory tree under /tmp and checks that
 * operations on a Root stay beneath its folder. The main suite takes one bool, false for openat2
 * and true for the forced walk, and its tables name the outcome wanted in each mode. Every test
 * there gets its own Sandbox and a Root opened on it, acts through the Root, then inspects the
 * tree with ordinary file calls that do not depend on it. A separate test forks a child, installs
 * a seccomp filter there and expects the walk to be chosen without being forced.
 */
#include "core/io/confine.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/error.h"
#include "core/io/read_back.h"

namespace core::io {
namespace {

namespace fs = std::filesystem;

// Follows links and gives "" for a file that cannot be opened, so only a non-empty expected text
// proves that the file is there.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Put(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A sandbox holding the root and, beside it, a folder that must never be
// touched through the root:
//   outside/secret.txt
//   root/file.txt  root/dir/nested.txt
//   root/link_in -> dir              root/link_file -> file.txt
//   root/dir/up_in -> ../file.txt    (inside, through "..")
//   root/link_out -> ../outside      root/link_abs -> <sandbox>/outside
//   root/dir/deep_out -> ../../outside/secret.txt
//   root/dangling -> nowhere
class Sandbox {
 public:
  Sandbox() {
    // mkdtemp writes the random suffix over the six X's in place, so the name has to be a writable
    // array and is copied to base only afterwards.
    char tmpl[] = "/tmp/core_io_confine_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    base = tmpl;
    root = base + "/root";
    outside = base + "/outside";
    fs::create_directories(root + "/dir");
    fs::create_directories(outside);
    Put(outside + "/secret.txt", "secret");
    Put(root + "/file.txt", "inside");
    Put(root + "/dir/nested.txt", "nested");
    fs::create_directory_symlink("dir", root + "/link_in");
    fs::create_symlink("file.txt", root + "/link_file");
    fs::create_symlink("../file.txt", root + "/dir/up_in");
    fs::create_directory_symlink("../outside", root + "/link_out");
    // The target is the full path with this run's random folder name, so a resolver that wrongly
    // followed it would really arrive at secret.txt.
    fs::create_directory_symlink(outside, root + "/link_abs");
    // Read from root/dir, the first ".." gives root and the second gives base, so the target is
    // the real secret file and not a dangling name.
    fs::create_symlink("../../outside/secret.txt", root + "/dir/deep_out");
    fs::create_symlink("nowhere", root + "/dangling");
  }
  // remove_all deletes symbolic links themselves, so the links between root and outside do no harm
  // here, whatever a test left behind.
  ~Sandbox() { fs::remove_all(base); }

  // The folder beside the root is exactly as it was made.
  void ExpectOutsideUntouched() const {
    // Comparing the whole list of names catches a file created in the folder as well as one
    // removed from it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(Slurp(outside + "/secret.txt"), "secret");
    // Only the owner bits are compared, because the group and other bits depend on the umask the
    // test runs under.
    EXPECT_EQ(fs::status(outside).permissions() & fs::perms::owner_all, fs::perms::owner_all);
  }

  std::string base, root, outside;
};

// What an operation should come to, for each resolution mode.
enum class Want { kOk, kOutside, kNotExist, kError };

// Outcome in a mode: links that stay inside are followed by openat2 and
// refused by the walk.
struct Expect {
  Want openat2;
  Want walk;
};
// A function despite its constant-like name: the outcome is the same whichever way the path is
// resolved.
constexpr Expect kBoth(Want w) { return {w, w}; }
// The walk refuses a link before looking at its target, so even a harmless link counts as kOutside
// there.
constexpr Expect kInsideLink{Want::kOk, Want::kOutside};

// The parameter is the value of force_walk. box_ is declared before root_, so the tree exists when
// SetUp opens it, and the Root's descriptor is closed before the tree is deleted.
class ConfineTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { root_.emplace(Root::Open(box_.root, RootOptions{.force_walk = GetParam()})); }
  bool Walk() const { return GetParam(); }
  Want Wanted(Expect e) const { return Walk() ? e.walk : e.openat2; }
  const Root& R() const { return *root_; }

  // Runs f and checks the outcome class; returns the error text, if any.
  template <class F>
  std::string Check(const std::string& what, Want want, F f) {
    // The expectations inside f report under this trace too, so a failure in a table row names its
    // path.
    SCOPED_TRACE(what);
    try {
      f();
      // Reached only when f did not throw, so any wanted outcome other than kOk fails here.
      EXPECT_EQ(want, Want::kOk) << "succeeded";
      return "";
    } catch (const Error& e) {
      switch (want) {
        case Want::kOk: ADD_FAILURE() << "failed: " << e.what(); break;
        case Want::kOutside: EXPECT_TRUE(Is(e, ErrOutsideRoot())) << e.what(); break;
        case Want::kNotExist: EXPECT_TRUE(IsNotExist(e)) << e.what(); break;
        // kError is the loose class: it accepts any core error that is not a refusal, a missing
        // file included. Callers that care about the exact reason compare the returned text.
        case Want::kError: EXPECT_FALSE(Is(e, ErrOutsideRoot())) << e.what(); break;
      }
      // The text is returned even when the class was wrong, so the caller's comparison of the
      // message still runs.
      return e.what();
    }
  }

  void CreateTable(bool likely_there);

  Sandbox box_;
  std::optional<Root> root_;
};

// Asks the kernel directly and compares the answer with what the Root reports, so that the openat2
// half of the suite cannot quietly run on the walk instead.
TEST_P(ConfineTest, ModeInUse) {
  // Where this kernel has openat2, the first run must really use it.
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  if (fd >= 0) ::close(int(fd));
  // A failed probe, for whatever reason, means the walk is expected even when it was not forced.
  EXPECT_EQ(R().UsesWalk(), Walk() || fd < 0);
}

TEST_P(ConfineTest, OpenBeneathTable) {
  struct Case {
    const char* path;
    Expect want;
    const char* content;  // when it opens a file
  };
  // Climbing is judged on the text before anything is looked up: "a/b/../../../outside/secret.txt"
  // goes a, a/b, a, root, and the third ".." climbs out, so it is refused although no folder a
  // exists. "dangling" differs by mode because openat2 follows the link and finds nothing, while
  // the walk stops at the link.
  const Case cases[] = {
      {"file.txt", kBoth(Want::kOk), "inside"},
      {"/file.txt", kBoth(Want::kOk), "inside"},  // a leading '/' lands below the root
      {"//dir//nested.txt", kBoth(Want::kOk), "nested"},
      {"dir/../file.txt", kBoth(Want::kOk), "inside"},
      {"./dir/./nested.txt", kBoth(Want::kOk), "nested"},
      {"..", kBoth(Want::kOutside), nullptr},
      {"../outside/secret.txt", kBoth(Want::kOutside), nullptr},
      {"dir/../../outside/secret.txt", kBoth(Want::kOutside), nullptr},
      {"a/b/../../../outside/secret.txt", kBoth(Want::kOutside), nullptr},
      {"../../../../../../../../etc/passwd", kBoth(Want::kOutside), nullptr},
      {"/../outside/secret.txt", kBoth(Want::kOutside), nullptr},
      {"../root/file.txt", kBoth(Want::kOutside), nullptr},  // out and back in: refused
      {"link_in/nested.txt", kInsideLink, "nested"},
      {"link_file", kInsideLink, "inside"},
      {"dir/up_in", kInsideLink, "inside"},
      {"link_out/secret.txt", kBoth(Want::kOutside), nullptr},
      {"link_abs/secret.txt", kBoth(Want::kOutside), nullptr},
      {"dir/deep_out", kBoth(Want::kOutside), nullptr},
      {"dangling", {Want::kNotExist, Want::kOutside}, nullptr},
      {"missing.txt", kBoth(Want::kNotExist), nullptr},
      {"missing/x.txt", kBoth(Want::kNotExist), nullptr},
      {"file.txt/x", kBoth(Want::kError), nullptr},  // not a directory
  };
  for (const Case& c : cases) {
    Check(c.path, Wanted(c.want), [&] {
      OsFile f = R().OpenBeneath(c.path);
      // Rows without content expect OpenBeneath to throw, which leaves this comparison unreached.
      EXPECT_EQ(ReadAllString(f), c.content);
    });
  }
  // All four spellings clean to ".", so they open the root folder itself; "dir/.." goes down one
  // level and back without climbing above it.
  for (const char* self : {".", "", "/", "dir/.."}) {
    SCOPED_TRACE(self);
    OsFile f = R().OpenBeneath(self);
    EXPECT_TRUE(f.Stat().IsDir());
  }
  box_.ExpectOutsideUntouched();
}

// A file read back whole: a FIFO beneath the root is refused at once, not
// waited on; so are a folder and a device; a regular file (also through a
// link that stays inside) opens, and the confinement holds as before.
TEST_P(ConfineTest, OpenRegularBeneath) {
  // No writer ever opens this FIFO, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((box_.root + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (box_.root + "/dir/zero").c_str()), 0);
  // Dereferencing the unique_ptr turns the returned file into an lvalue, and the temporary lives
  // until the whole expression has been evaluated.
  EXPECT_EQ(ReadAllString(*std::make_unique<OsFile>(OpenRegularBeneath(R(), "file.txt"))), "inside");
  if (!Walk()) {
    EXPECT_EQ(ReadAllString(*std::make_unique<OsFile>(OpenRegularBeneath(R(), "link_file"))), "inside");
  }
  for (const char* path : {"fifo", "dir", "."}) {
    std::string text = Check(path, Want::kError, [&] { OpenRegularBeneath(R(), path); });
    EXPECT_TRUE(text.ends_with(": not a regular file")) << text;
  }
  // The device is outside the root: a link to it is refused either way.
  Check("dir/zero", Want::kOutside, [&] { OpenRegularBeneath(R(), "dir/zero"); });
  // A refusal must come out as ErrOutsideRoot here too, not as the "not a regular file" error that
  // the loop above expects.
  Check("link_out/secret.txt", Want::kOutside, [&] { OpenRegularBeneath(R(), "link_out/secret.txt"); });
  Check("missing.txt", Want::kNotExist, [&] { OpenRegularBeneath(R(), "missing.txt"); });
  box_.ExpectOutsideUntouched();
}

TEST_P(ConfineTest, RefusalMessagesNameOpPathAndRoot) {
  // The first ".." cancels a and the second climbs above the root, so the text alone is refused
  // and both modes give the same message.
  std::string lexical = Check("lexical", Want::kOutside, [&] { R().OpenBeneath("a/../../x"); });
  EXPECT_EQ(lexical, "open a/../../x: path leads outside " + box_.root);
  std::string via_link = Check("link", Want::kOutside, [&] { R().OpenBeneath("link_out/secret.txt"); });
  // Both modes share the cause that Check tests, but the walk can name the very link it stopped
  // at, while openat2 only tells that some link led out.
  if (Walk()) {
    EXPECT_EQ(via_link, "open link_out/secret.txt: " + box_.root +
                            "/link_out is a symbolic link, which is not followed here");
  } else {
    EXPECT_EQ(via_link, "open link_out/secret.txt: path leads outside " + box_.root + " through a symbolic link");
  }
  // A refusal quotes the path as given, but a system error shows the root joined with the cleaned
  // path, so the leading '/' of "/nope/x" does not appear twice.
  std::string missing = Check("missing", Want::kNotExist, [&] { R().OpenBeneath("/nope/x"); });
  EXPECT_EQ(missing, "open " + box_.root + "/nope/x: no such file or directory");
}

// The create table, run as a fresh file's create (likely_there false) and as
// the reopening of a file this process made (true): the outcome is the same.
void ConfineTest::CreateTable(bool likely_there) {
  struct Case {
    const char* path;
    Expect want;
    bool parents;
    const char* lands;  // where the bytes must end up, relative to root
    bool existed;
  };
  // Rows run in order on one tree and see what earlier rows left. A row that is refused in both
  // modes has no landing place.
  const Case cases[] = {
      {"new.txt", kBoth(Want::kOk), false, "new.txt", false},
      {"/abs/deeper/new.txt", kBoth(Want::kOk), true, "abs/deeper/new.txt", false},
      {"dir/../top.txt", kBoth(Want::kOk), false, "top.txt", false},
      {"file.txt", kBoth(Want::kOk), false, "file.txt", true},
      // A link at the leaf is replaced; its target stays as it was.
      {"link_file", kBoth(Want::kOk), false, "link_file", true},
      {"dangling", kBoth(Want::kOk), false, "dangling", true},
      {"dir/deep_out", kBoth(Want::kOk), false, "dir/deep_out", true},
      {"link_in/made.txt", kInsideLink, false, "dir/made.txt", false},
      {"link_out/evil.txt", kBoth(Want::kOutside), false, nullptr, false},
      {"link_out/new/evil.txt", kBoth(Want::kOutside), true, nullptr, false},
      {"link_abs/evil.txt", kBoth(Want::kOutside), false, nullptr, false},
      {"../evil.txt", kBoth(Want::kOutside), true, nullptr, false},
      {"../outside/secret.txt", kBoth(Want::kOutside), false, nullptr, false},
      {"no/parent.txt", kBoth(Want::kNotExist), false, nullptr, false},
      {"dir", kBoth(Want::kError), false, nullptr, false},  // a folder
      {".", kBoth(Want::kError), false, nullptr, false},
      // Last: these replace the links the refusals above go through.
      {"link_out", kBoth(Want::kOk), false, "link_out", true},
      {"link_abs", kBoth(Want::kOk), false, "link_abs", true},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so a CreateBeneath that never sets it fails
    // the comparison below.
    bool existed = !c.existed;
    Check(c.path, Wanted(c.want), [&] {
      CreateOptions opts;
      if (c.parents) opts.parents = 0755;
      opts.likely_there = likely_there;
      OsFile f = R().CreateBeneath(c.path, opts, &existed);
      f.Write(AsBytes(std::string("written:") + c.path));
      f.Close();
      // Only rows that succeed get this far, so lands is not null here.
      std::string at = box_.root + "/" + c.lands;
      // symlink_status looks at the entry itself; with plain status, a link still standing and
      // leading to a regular file would pass.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at))) << at;
      EXPECT_EQ(Slurp(at), std::string("written:") + c.path);
      EXPECT_EQ(existed, c.existed);
    });
  }
  // file.txt was overwritten on purpose above; the link's target is the
  // replaced file's old target and must not have received link_file's bytes.
  EXPECT_EQ(Slurp(box_.root + "/file.txt"), "written:file.txt");
  box_.ExpectOutsideUntouched();
}

TEST_P(ConfineTest, CreateBeneathTable) { CreateTable(false); }
// Many rows name files that do not exist or are links, so this run also covers the hint being
// wrong.
TEST_P(ConfineTest, CreateBeneathTableLikelyThere) { CreateTable(true); }

TEST_P(ConfineTest, CreateKeepsContentWithoutTruncate) {
  CreateOptions keep;
  // Without O_TRUNC the old six bytes stay and only the first two are overwritten, so "inside"
  // becomes "INside".
  keep.flags = O_WRONLY;
  OsFile f = R().CreateBeneath("file.txt", keep);
  f.Write(AsBytes("IN"));
  f.Close();
  EXPECT_EQ(Slurp(box_.root + "/file.txt"), "INside");
  // Special bits never reach the file system, whatever the caller passes.
  CreateOptions suid;
  // 06777 is setuid (04000) and setgid (02000) on top of 0777; only the 0777 part may reach the
  // new file.
  suid.perm = 06777;
  R().CreateBeneath("suid", suid).Close();
  EXPECT_EQ(fs::status(box_.root + "/suid").permissions() &
                (fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit),
            fs::perms::none);
}

TEST_P(ConfineTest, MkdirAllBeneathTable) {
  struct Case {
    const char* path;
    Expect want;
    const char* lands;
  };
  // The two links that lead out are tried with missing folders behind them, so a MkdirAllBeneath
  // that followed one would leave a new folder in outside.
  const Case cases[] = {
      {"a/b/c", kBoth(Want::kOk), "a/b/c"},
      {"/x/y", kBoth(Want::kOk), "x/y"},
      {"dir", kBoth(Want::kOk), "dir"},
      {".", kBoth(Want::kOk), "."},
      {"link_in/sub", kInsideLink, "dir/sub"},
      {"link_out/sub", kBoth(Want::kOutside), nullptr},
      {"link_abs/a/b", kBoth(Want::kOutside), nullptr},
      {"../z", kBoth(Want::kOutside), nullptr},
      {"file.txt/sub", kBoth(Want::kError), nullptr},
      {"dangling/sub", {Want::kError, Want::kOutside}, nullptr},
  };
  for (const Case& c : cases) {
    Check(c.path, Wanted(c.want), [&] {
      UniqueFd fd = R().MkdirAllBeneath(c.path, 0750);
      EXPECT_TRUE(fd.Valid());
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(box_.root + "/" + c.lands)));
    });
  }
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct ::stat st {};
  // Looks at a/b, a parent made on the way to a/b/c, to show that parents get the requested bits
  // too. With a umask of 022, 0750 stays 0750; with 077 it becomes 0700.
  ASSERT_EQ(::stat((box_.root + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750 & ~mask);
  // This is where "../z" would have landed, beside the root and so out of reach of the check on
  // the outside folder.
  EXPECT_FALSE(fs::exists(box_.base + "/z"));
  box_.ExpectOutsideUntouched();
}

TEST_P(ConfineTest, SymlinkBeneathStoresTargetAndReplaces) {
  R().SymlinkBeneath("../../etc/passwd", "lnk");
  EXPECT_EQ(fs::read_symlink(box_.root + "/lnk"), "../../etc/passwd");  // data, unchanged
  // Neither sub nor deeper exists yet, so this works only because the parents argument has them
  // made first.
  R().SymlinkBeneath("/abs/target", "/sub/deeper/lnk", 0755);
  EXPECT_EQ(fs::read_symlink(box_.root + "/sub/deeper/lnk"), "/abs/target");
  R().SymlinkBeneath("again", "lnk");  // replaces the old link
  EXPECT_EQ(fs::read_symlink(box_.root + "/lnk"), "again");

  // A whole tree where the link goes is removed; links in it are removed,
  // never followed.
  fs::create_directories(box_.root + "/tree/a/b");
  Put(box_.root + "/tree/a/b/f", "x");
  // Read from root/tree, "../../outside" is the real outside folder, so a removal that followed
  // this link would delete secret.txt.
  fs::create_directory_symlink("../../outside", box_.root + "/tree/out");
  fs::create_directory_symlink(box_.outside, box_.root + "/tree/a/abs");
  R().SymlinkBeneath("dir", "tree");
  EXPECT_EQ(fs::read_symlink(box_.root + "/tree"), "dir");

  // Writing through a stored link later replaces it rather than following it.
  R().SymlinkBeneath("../outside/secret.txt", "trap");
  // The default flags include O_TRUNC, so merely opening through the link would empty secret.txt;
  // the check at the end of the test would notice.
  OsFile f = R().CreateBeneath("trap");
  f.Write(AsBytes("overwritten?"));
  f.Close();
  EXPECT_FALSE(fs::is_symlink(box_.root + "/trap"));

  Check("through link_out", Want::kOutside, [&] { R().SymlinkBeneath("x", "link_out/l"); });
  // Passing parents sends the request through folder creation, which must refuse the link just as
  // a plain parent lookup does.
  Check("parents through link_abs", Want::kOutside, [&] { R().SymlinkBeneath("x", "link_abs/n/l", 0755); });
  Check("climbing", Want::kOutside, [&] { R().SymlinkBeneath("x", "../l"); });
  // "/" cleans to the root itself, which has no name to replace; this is an ordinary error because
  // the path does not leave the root.
  Check("root", Want::kError, [&] { R().SymlinkBeneath("x", "/"); });
  box_.ExpectOutsideUntouched();
}

TEST_P(ConfineTest, RemoveBeneathNeverFollows) {
  R().RemoveBeneath("link_out");  // the link goes, the folder it named stays
  // exists on a plain path would follow the link; with symlink_status even a dangling link counts
  // as present, so this proves the link itself is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(box_.root + "/link_out")));
  R().RemoveBeneath("link_file");
  EXPECT_EQ(Slurp(box_.root + "/file.txt"), "inside");
  Check("missing", Want::kNotExist, [&] { R().RemoveBeneath("missing"); });
  Check("non-empty", Want::kError, [&] { R().RemoveBeneath("dir"); });
  Check("root", Want::kError, [&] { R().RemoveBeneath("."); });
  Check("climbing", Want::kOutside, [&] { R().RemoveBeneath("../outside/secret.txt"); });
  Check("absolute link", Want::kOutside, [&] { R().RemoveBeneath("link_abs/secret.txt"); });
  Check("inside link", Wanted(kInsideLink), [&] { R().RemoveBeneath("link_in/nested.txt"); });
  // With openat2 the call above went through link_in and deleted the file; the walk refused the
  // link, so the file is still there.
  EXPECT_EQ(fs::exists(box_.root + "/dir/nested.txt"), Walk());

  // Makes the folder hold another link to outside, next to deep_out, so the tree removal below
  // meets links to both a folder and a file out there.
  fs::create_directory_symlink("../../outside", box_.root + "/dir/out2");
  R().RemoveAllBeneath("dir");
  EXPECT_FALSE(fs::exists(fs::symlink_status(box_.root + "/dir")));
  R().RemoveAllBeneath("missing/deeper");  // missing is success
  Check("remove all root", Want::kError, [&] { R().RemoveAllBeneath(""); });
  Check("remove all climbing", Want::kOutside, [&] { R().RemoveAllBeneath("../outside"); });
  Check("remove all via link", Want::kOutside, [&] { R().RemoveAllBeneath("link_abs/secret.txt"); });
  box_.ExpectOutsideUntouched();
}

TEST_P(ConfineTest, LstatAndChmodBeneath) {
  EXPECT_TRUE(R().LstatBeneath("link_out").Mode().IsSymlink());
  EXPECT_TRUE(R().LstatBeneath("link_in").Mode().IsSymlink());
  // The trailing '/' is cleaned away, so the name reported is "dir" and not an empty last element.
  FileInfo dir = R().LstatBeneath("/dir/");
  EXPECT_TRUE(dir.IsDir());
  EXPECT_EQ(dir.Name(), "dir");
  EXPECT_TRUE(R().LstatBeneath(".").IsDir());
  // The size is that of the text "inside", six bytes.
  EXPECT_EQ(R().LstatBeneath("file.txt").Size(), 6);
  Check("lstat inside link", Wanted(kInsideLink), [&] { R().LstatBeneath("link_in/nested.txt"); });
  Check("lstat outside link", Want::kOutside, [&] { R().LstatBeneath("link_out/secret.txt"); });
  Check("lstat missing", Want::kNotExist, [&] { R().LstatBeneath("nope"); });

  R().ChmodBeneath("file.txt", 04600);
  EXPECT_EQ(R().LstatBeneath("file.txt").Mode(), FileMode(0600));  // setuid dropped
  R().ChmodBeneath("dir", 0700);
  // Mode carries the file type along with the permission bits, so a folder compares equal only
  // with kModeDir added.
  EXPECT_EQ(R().LstatBeneath("dir").Mode(), kModeDir | 0700);
  // All the bits are remembered because ExpectOutsideUntouched looks only at the owner's, and a
  // stray chmod to 0700 would pass it.
  auto before = fs::status(box_.outside).permissions();
  // A link as the final element gives an ordinary error, whereas a link on the way to it, as in
  // the next check, is a refusal.
  Check("chmod link leaf", Want::kError, [&] { R().ChmodBeneath("link_out", 0700); });
  Check("chmod through link", Want::kOutside, [&] { R().ChmodBeneath("link_abs/secret.txt", 0700); });
  EXPECT_EQ(fs::status(box_.outside).permissions(), before);
  EXPECT_EQ(R().LstatBeneath("file.txt").Mode(), FileMode(0600));
}

TEST_P(ConfineTest, ResolveParentGivesFolderAndLeaf) {
  Beneath b = R().ResolveParent("/dir/./nested.txt");
  EXPECT_EQ(b.leaf, "nested.txt");
  struct ::stat a {}, want {};
  ASSERT_EQ(::fstat(b.parent.Get(), &a), 0);
  ASSERT_EQ(::stat((box_.root + "/dir").c_str(), &want), 0);
  // The descriptor and the path must give the same inode, which shows that the "." element was
  // dropped and the parent is root/dir.
  EXPECT_EQ(a.st_ino, want.st_ino);
  Beneath self = R().ResolveParent("");
  EXPECT_EQ(self.leaf, ".");
  Check("parent through link_out", Want::kOutside, [&] { R().ResolveParent("link_out/x"); });
}

// Runs each TEST_P twice; the generator turns the bool into a readable suffix, so false shows up
// as "Openat2" and true as "Walk".
INSTANTIATE_TEST_SUITE_P(Modes, ConfineTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

#if defined(__x86_64__)
// A seccomp filter that answers openat2 with `err`, as container runtimes
// and old kernels do: the root must fall back to the walk by itself.
void RefuseOpenat2(int err) {
  // Jump counts are relative to the next instruction. On x86-64 the first jump skips the early
  // allow; any other architecture is allowed at once, since call numbers differ there. The second
  // jump falls through to the error for openat2 and skips it for other calls. With ENOSYS, openat2
  // then fails with that errno without running.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (uint32_t(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // An unprivileged process may install a filter only after giving up new privileges. The exit
  // codes 90 and 91 stay clear of the 1 to 7 used by the test body.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(90);
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) _exit(91);
}

TEST(ConfineFallbackTest, RefusedOpenat2FallsBackToWalk) {
  for (int err : {ENOSYS, EPERM}) {
    SCOPED_TRACE(err);
    Sandbox box;
    // A seccomp filter cannot be taken off again, so it goes into a child, and the tests that run
    // later in this process keep openat2.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      RefuseOpenat2(err);
      // The child reports through its exit status, 0 for success. A later failed step overwrites
      // an earlier code, so the parent sees the last one.
      int code = 0;
      try {
        Root root = Root::Open(box.root);
        if (ReadAllString(*std::make_unique<OsFile>(root.OpenBeneath("dir/nested.txt"))) != "nested") code = 1;
        if (!root.UsesWalk()) code = 2;
        try {
          // openat2 would follow this link, since it stays inside, so its refusal is further proof
          // that the walk is in use.
          root.OpenBeneath("link_in/nested.txt");  // the walk refuses every link
          code = 3;
        } catch (const Error& e) {
          if (!Is(e, ErrOutsideRoot())) code = 4;
        }
        try {
          root.CreateBeneath("link_out/evil.txt");
          code = 5;
        } catch (const Error& e) {
          if (!Is(e, ErrOutsideRoot())) code = 6;
        }
      } catch (...) {
        code = 7;
      }
      // Leaves without running destructors, so the tree stays for the parent to check and remove,
      // and output buffers copied by fork are not written twice.
      _exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code to read, so that case has to fail first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    box.ExpectOutsideUntouched();
  }
}
#endif

}  // namespace
}  // namespace core::io
