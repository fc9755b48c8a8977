/*
 * Checks the wipe worker on real trees in a temporary folder, and its retry loop with stubbed
 * steps. Where permissions matter, the parent builds the tree and a child process without root's
 * overrides works on it through RunWithoutOverrides. The child reports as text through a pipe,
 * because a test failure recorded in its own memory would never reach the parent. The WipeSteps
 * tests hand DoWithSteps counters and a recorded sleep, so they check order and delays without
 * waiting.
 */
#include "cmd/wipe/wipe.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cmd/wipe/wipe_impl.h"
#include "core/error.h"

namespace cmd::wipe {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Collects messages as "level: text". The consumer it hands out captures `this`, so the Recorder
// must stay in place for as long as that consumer is used.
struct Recorder {
  std::vector<std::string> lines;
  quarn::state::Consumer Consumer() {
    quarn::state::Consumer c;
    c.OnMessage = [this](std::string_view level, std::string_view msg) {
      lines.push_back(std::string(level) + ": " + std::string(msg));
    };
    return c;
  }
};

class WipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "wipe-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable data() of a local string that
    // is copied to dir_ once the folder exists.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Open everything up again so that a failed test leaves nothing behind.
    std::error_code ec;
    // Each folder gets its mode before increment tries to enter it, so one left at mode 0 is
    // opened in time to be walked. Links are passed over because chmod would change their targets.
    for (auto it = fs::recursive_directory_iterator(dir_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink()) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_, ec);
  }
  std::string P(const std::string& rel) const { return (fs::path(dir_) / rel).string(); }
  void Write(const std::string& rel, const std::string& text = "x") { std::ofstream(P(rel)) << text; }
  void Mkdir(const std::string& rel) { ASSERT_EQ(::mkdir(P(rel).c_str(), 0755), 0) << rel; }
  // The mask drops the file type and keeps the permission bits, so results compare directly with
  // values such as 0700.
  static mode_t Mode(const std::string& path) {
    struct ::stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // lstat looks at the link itself, so a dangling link still counts as existing.
  static bool Exists(const std::string& path) {
    struct ::stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  std::string dir_;
};

// Runs `fn` in a child process that cannot bypass file permissions (root
// loses its overrides), so read-only trees behave as they do for users.
// Returns what the child wrote to the descriptor it is given.
std::string RunWithoutOverrides(const std::function<void(int out)>& fn) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Other users have no overrides to lose and skip this. The exit codes 90 and 91 tell in the
    // parent's "child status" message which of the two system calls failed.
    if (::geteuid() == 0) {
      __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      if (::syscall(SYS_capget, &hdr, data) != 0) ::_exit(90);
      // The sets span two 32-bit words: cap / 32 picks the word and cap % 32 the bit, so
      // CAP_DAC_OVERRIDE, which is 1, is bit 1 of data[0]. Clearing the permitted set too keeps
      // the child from raising the capability again.
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
      }
      if (::syscall(SYS_capset, &hdr, data) != 0) ::_exit(91);
    }
    fn(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Ends when the child exits, which works because the parent has closed its own write end;
  // otherwise read would wait forever. Draining the pipe before waitpid also keeps a child with
  // much output from blocking on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return out;
}

// Writes straight to the descriptor, since the child leaves through _exit, which flushes no stdio
// buffers. The cast and the negation quiet the warning about an unused result.
void Put(int fd, const std::string& line) { (void)!::write(fd, line.data(), line.size()); }

TEST_F(WipeTest, ReadOnlyTreeIsRemovedOnSecondAttemptAndLinkTargetsSurvive) {
  // tree/a (r-x) holds a read-only file and an unreadable folder b with a
  // file; tree/out links to a read-only folder outside the tree.
  Mkdir("tree");
  Mkdir("tree/a");
  Mkdir("tree/a/b");
  Write("tree/a/f");
  Write("tree/a/b/g");
  Mkdir("outside");
  Write("outside/keep");
  ASSERT_EQ(::symlink(P("outside").c_str(), P("tree/out").c_str()), 0);
  ASSERT_EQ(::symlink(P("outside/keep").c_str(), P("tree/a/keeplink").c_str()), 0);
  ::chmod(P("outside/keep").c_str(), 0444);
  ::chmod(P("outside").c_str(), 0555);
  ::chmod(P("tree/a/f").c_str(), 0444);
  ::chmod(P("tree/a/b").c_str(), 0);
  ::chmod(P("tree/a").c_str(), 0555);

  const std::string tree = P("tree");
  // The first attempt can list tree/a but not remove anything from it, as the folder is r-x, and
  // fails. The writable pass then sets a and b to 0700, and the second attempt goes through.
  std::string out = RunWithoutOverrides([&](int fd) {
    quarn::state::Consumer c;
    c.OnMessage = [fd](std::string_view level, std::string_view msg) {
      Put(fd, std::string(level) + ": " + std::string(msg) + "\n");
    };
    try {
      Do(&c, tree);
      Put(fd, "ok\n");
    } catch (const core::Error& e) {
      Put(fd, std::string("failed: ") + e.what() + "\n");
    }
  });
  std::vector<std::string> lines;
  // Splits at newlines and drops the newline itself: "a\nb\n" gives "a" and "b".
  for (size_t i = 0, j; (j = out.find('\n', i)) != std::string::npos; i = j + 1) lines.push_back(out.substr(i, j - i));
  // Exactly four lines also means that the writable pass gave no "While bruteforcing" warning.
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_EQ(lines[0], "debug: rm -rf " + tree);
  EXPECT_THAT(lines[1], HasSubstr("warning: Could not wipe " + tree + ", will retry: "));
  EXPECT_THAT(lines[1], HasSubstr("permission denied"));
  EXPECT_EQ(lines[2], "debug: rm -rf " + tree);
  EXPECT_EQ(lines[3], "ok");
  EXPECT_FALSE(Exists(tree));
  // Unchanged modes show that neither the removal nor the writable pass went through the two
  // links.
  EXPECT_EQ(Mode(P("outside")), 0555u);
  EXPECT_EQ(Mode(P("outside/keep")), 0444u);
}

TEST_F(WipeTest, WritablePassOnlyOpensFoldersForTheOwner) {
  Mkdir("t");
  Mkdir("t/d");
  Mkdir("t/open");
  Write("t/d/f");
  Mkdir("target");
  ASSERT_EQ(::symlink(P("target").c_str(), P("t/link").c_str()), 0);
  ::chmod(P("t/d/f").c_str(), 0400);
  ::chmod(P("t/d").c_str(), 0);
  ::chmod(P("t/open").c_str(), 0755);
  ::chmod(P("target").c_str(), 0500);
  // Calls the pass alone, so the modes it leaves can be inspected. It has to open t/d before
  // listing it; for an ordinary user that is also what lets Mode reach t/d/f afterwards.
  RunWithoutOverrides([&](int) { detail::MakeWritable(P("t")); });
  EXPECT_EQ(Mode(P("t/d")), 0700u);
  EXPECT_EQ(Mode(P("t/d/f")), 0400u);   // files untouched
  EXPECT_EQ(Mode(P("t/open")), 0755u);  // already open: untouched
  EXPECT_EQ(Mode(P("target")), 0500u);  // never through a link
}

TEST_F(WipeTest, LinksAreRemovedNotFollowed) {
  Mkdir("target");
  Write("target/keep");
  ASSERT_EQ(::symlink(P("target").c_str(), P("link").c_str()), 0);
  // A trailing '/' would make the kernel resolve the link; a wipe does not.
  Do(nullptr, P("link") + "/");
  EXPECT_FALSE(Exists(P("link")));
  EXPECT_TRUE(Exists(P("target/keep")));
}

TEST_F(WipeTest, MissingPathsCountAsRemoved) {
  Write("file");
  // Four ways to be missing: no such entry, no parent folder (ENOENT), a parent that is a file
  // (ENOTDIR), and the empty path, which returns before anything is opened. The single debug line
  // shows that no retry took place.
  for (const std::string& path : {P("nope"), P("nope/deeper"), P("file/inside"), std::string()}) {
    Recorder rec;
    quarn::state::Consumer c = rec.Consumer();
    EXPECT_NO_THROW(Do(&c, path)) << path;
    EXPECT_THAT(rec.lines, ElementsAre("debug: rm -rf " + path)) << path;
  }
}

TEST(WipeSteps, RefusedPathsAreNeverAttempted) {
  // Trailing slashes are stripped before the last element is judged: "//" becomes empty, "./"
  // becomes "." and "x/./" becomes "x/.", whose last element is ".".
  for (const char* path : {"/", "//", ".", "./", "..", "../", "a/..", "/tmp/.", "/..", "x/./"}) {
    int tries = 0, passes = 0;
    // The stubs succeed, so a path that was not refused would make DoWithSteps return and reach
    // ADD_FAILURE.
    detail::Steps steps{
        .try_once = [&](const quarn::state::Consumer*, const std::string&) { ++tries; },
        .make_writable = [&](const std::string&) { ++passes; },
        .sleep = [](core::Duration) {},
    };
    try {
      detail::DoWithSteps(nullptr, path, steps);
      ADD_FAILURE() << "no error for " << path;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.Message(), fmt::format("Could not wipe {}: RemoveAll {}: invalid argument", path, path));
    }
    EXPECT_EQ(tries, 0) << path;
    EXPECT_EQ(passes, 0) << path;
    // Try refuses on its own too.
    EXPECT_THROW(Try(nullptr, path), core::Error) << path;
  }
}

TEST(WipeSteps, FiveFailuresGiveFourWarningsPassesAndSleeps) {
  Recorder rec;
  quarn::state::Consumer c = rec.Consumer();
  int tries = 0, passes = 0;
  std::vector<int64_t> slept;
  detail::Steps steps{
      .try_once = [&](const quarn::state::Consumer*, const std::string&) {
        // Numbers each failure, so the final error can be seen to carry the text of the fifth
        // attempt and not of an earlier one.
        throw core::Errorf("boom {}", ++tries);
      },
      .make_writable = [&](const std::string&) {
        // A failing pass must not end the loop: its warning comes right after that of "boom 2",
        // and the 400 ms sleep and the third attempt still follow.
        if (++passes == 2) throw core::New("chmod x: operation not permitted");
      },
      .sleep = [&](core::Duration d) { slept.push_back(d.Milliseconds()); },
  };
  try {
    detail::DoWithSteps(&c, "p", steps);
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "Could not wipe p: boom 5");
    EXPECT_EQ(e.Verbose(), "Could not wipe p: boom 5");  // no stack
  }
  EXPECT_EQ(tries, 5);
  EXPECT_EQ(passes, 4);
  // One sleep after each of failures 1 to 4; the fifth throws before any warning, pass or sleep.
  EXPECT_THAT(slept, ElementsAre(200, 400, 800, 1600));
  EXPECT_THAT(rec.lines, ElementsAre("warning: Could not wipe p, will retry: boom 1",
                                     "warning: Could not wipe p, will retry: boom 2",
                                     "warning: While bruteforcing: chmod x: operation not permitted",
                                     "warning: Could not wipe p, will retry: boom 3",
                                     "warning: Could not wipe p, will retry: boom 4"));
}

TEST(WipeSteps, FirstSuccessEnds) {
  int tries = 0, passes = 0;
  std::vector<int64_t> slept;
  detail::Steps steps{
      .try_once = [&](const quarn::state::Consumer*, const std::string&) {
        // Attempts 1 and 2 fail and the third succeeds, so there are two passes and the first two
        // delays.
        if (++tries < 3) throw core::New("busy");
      },
      .make_writable = [&](const std::string&) { ++passes; },
      .sleep = [&](core::Duration d) { slept.push_back(d.Milliseconds()); },
  };
  detail::DoWithSteps(nullptr, "p", steps);
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(passes, 2);
  EXPECT_THAT(slept, ElementsAre(200, 400));
}

// A chain of `depth` folders below `top`, a file at the bottom, and the
// folder holding that file read-only, so that only the writable pass lets
// the second attempt through. Built without paths: they would be too long.
void MakeDeepTree(const std::string& top, int depth) {
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    // The child is opened before its parent is closed, so building holds at most two of these
    // folders open at any depth.
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ::close(f);
  // Without write permission the file at the bottom cannot be unlinked, so the first attempt walks
  // the whole chain down before it fails.
  ASSERT_EQ(::fchmod(fd, 0500), 0);
  ::close(fd);
}

TEST_F(WipeTest, DeepTreesGoWithFewDescriptors) {
  // In memory where it can be: disks that discard freed blocks take
  // milliseconds per removed folder.
  std::string base = dir_;
  char shm[] = "/dev/shm/wipe-test-XXXXXX";
  // mkdtemp fills in shm itself; if either call fails, base stays the fixture's folder.
  if (::access("/dev/shm", W_OK) == 0 && ::mkdtemp(shm) != nullptr) base = shm;
  // Ten levels would fit in 32 descriptors even with one open per level; 100000 would not, and at
  // two bytes per "/d" the path reaches about 200000 bytes, far over what a system call accepts.
  for (int depth : {10, 100000}) {
    const std::string tree = base + "/deep" + std::to_string(depth);
    MakeDeepTree(tree, depth);
    std::string out = RunWithoutOverrides([&](int fd) {
      // Far fewer descriptors than levels.
      struct ::rlimit lim {32, 32};
      // Lowers the limit in the child alone. A failure here adds a line, so the output no longer
      // equals "ok\n".
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) Put(fd, "setrlimit failed\n");
      quarn::state::Consumer c;
      try {
        Do(&c, tree);
        Put(fd, "ok\n");
      } catch (const core::Error& e) {
        Put(fd, std::string("failed: ") + e.what() + "\n");
      }
    });
    EXPECT_EQ(out, "ok\n") << depth;
    EXPECT_FALSE(Exists(tree)) << depth;
  }
  // Removes the shared memory folder, which rmdir can do once both trees are gone; dir_ is left to
  // TearDown.
  if (base != dir_) ::rmdir(base.c_str());
}

}  // namespace
}  // namespace cmd::wipe
