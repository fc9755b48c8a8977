/*
 * Exercises receipts, ghost removal, the angel swap and the build-driven clean-up on real folders.
 * The fixture gives each of its tests an empty "game" folder; Put fills it, ReceiptOf stands for
 * the previous install, and messages gather in log_ so that tests can check what was reported as
 * well as what is left on disk. Receipts are also unpacked with the gzip command, which checks the
 * format independently of the code that reads it. The last two tests use no fixture: one works on
 * path lists in memory, the other times the progress thread with real sleeps.
 */
#include "installer/bfs/bfs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/error.h"
#include "installer/bfs/receipt.h"
#include "quarn/state/consumer.h"

namespace installer::bfs {
namespace {

namespace fs = std::filesystem;

class BfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bfs-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // The install folder sits one level down, so tests can put siblings such as "outside" or
    // "game-previous" beside it and have them cleaned up too.
    fs::create_directories(dir_ / "game");
    consumer_.OnMessage = [this](std::string_view level, std::string_view msg) {
      log_ << level << ": " << msg << "\n";
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Game() const { return (dir_ / "game").string(); }
  void Put(const std::string& rel, const std::string& body) {
    fs::path p = dir_ / "game" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Returns only what the command prints to standard output; its exit status is dropped.
  static std::string Run(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    ::pclose(f);
    return out;
  }
  std::shared_ptr<Receipt> ReceiptOf(std::vector<std::string> files) {
    auto r = std::make_shared<Receipt>();
    r->Files = std::move(files);
    r->InstallerName = "archive";
    return r;
  }

  fs::path dir_;
  quarn::state::Consumer consumer_;
  std::stringstream log_;
};

TEST_F(BfsTest, ReceiptRoundTripsThroughGzip) {
  Receipt r;
  r.Game = std::make_shared<vestapi::Game>();
  r.Game->ID = 7;
  r.Game->Title = "A <b> & c";
  r.InstallerName = "archive";
  r.WriteReceipt(Game());
  // One gzip member any gzip reads; JSON with <>& escaped and a final LF;
  // files null when absent; no msiProductCode when empty.
  std::string json = Run("gzip -dc '" + ReceiptPath(Game()) + "'");
  EXPECT_EQ(json.back(), '\n');
  EXPECT_NE(json.find(R"("title":"A \u003cb\u003e \u0026 c")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("files":null,"installerName":"archive"})"), std::string::npos) << json;
  auto back = ReadReceipt(Game());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Game->Title, "A <b> & c");
  // The list was written as null and has to come back as absent.
  EXPECT_FALSE(back->HasFiles());

  // A second, shorter receipt replaces the first whole.
  Receipt small;
  // An empty list is not an absent one: it must be written as [] and not null.
  small.Files = std::vector<std::string>{};
  small.InstallerName = "naked";
  small.MSIProductCode = "{X}";
  small.WriteReceipt(Game());
  json = Run("gzip -dc '" + ReceiptPath(Game()) + "'");
  // Comparing the whole text shows that nothing of the longer first receipt remains behind the new
  // one.
  EXPECT_EQ(json, "{\"game\":null,\"upload\":null,\"build\":null,\"files\":[],\"installerName\":\"naked\","
                  "\"msiProductCode\":\"{X}\"}\n");
  struct stat st;
  ASSERT_EQ(::stat(ReceiptPath(Game()).c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. Under a mask
  // of 022 the expected mode is 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(BfsTest, ReceiptReadFailures) {
  EXPECT_EQ(ReadReceipt(Game()), nullptr);  // missing: no error
  // Null is accepted, which lets BustGhosts and SaveAngels pass the receipt pointer on without a
  // check of their own.
  EXPECT_FALSE(HasFiles(nullptr));
  // The shell redirects below create the file but not its folder.
  fs::create_directories(dir_ / "game" / ".vestoria");
  // Each command ends in a redirect to which the receipt's path is appended. The first two cases
  // are not gzip at all; the last two unpack but do not decode as a receipt.
  struct Case {
    std::string write;  // shell command producing the file
    std::string prefix;
  } cases[] = {
      {": >", "creating decompressor for receipt: "},
      {"printf 'not gzip' >", "creating decompressor for receipt: "},
      {"printf 'not json' | gzip >", "decoding receipt: "},
      {"printf '{\"files\":7}' | gzip >", "decoding receipt: "},
  };
  for (const auto& c : cases) {
    Run(c.write + " '" + ReceiptPath(Game()) + "'");
    try {
      ReadReceipt(Game());
      ADD_FAILURE() << c.write;
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.Message()).rfind(c.prefix, 0), 0u) << e.Message();
    }
  }
  // Extra keys are dropped.
  Run("printf '{\"files\":[\"a\"],\"extra\":1}' | gzip > '" + ReceiptPath(Game()) + "'");
  EXPECT_TRUE(ReadReceipt(Game())->HasFiles());
}

TEST_F(BfsTest, ReceiptRefusesMissingFolder) {
  Receipt r;
  std::string gone = (dir_ / "gone").string();
  try {
    r.WriteReceipt(gone);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.Message()).rfind("Refusing to write receipt to non-existent directory: ", 0), 0u);
  }
  // The refusal must not have created the folder on the way.
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(BfsTest, BustGhostsRemovesOldPathsAndEmptiedFolders) {
  Put("a.txt", "a");
  Put("data/old.bin", "o");
  Put("keep/old.bin", "o");
  // Not on the receipt, so it survives, and by being there it keeps its folder from being removed.
  Put("keep/save.dat", "user");
  BustGhosts({.Consumer = &consumer_,
              .Folder = Game(),
              .NewFiles = {"a.txt"},
              .Receipt = ReceiptOf({"a.txt", "data/old.bin", "keep/old.bin"})});
  EXPECT_TRUE(fs::exists(dir_ / "game/a.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "game/data"));
  EXPECT_FALSE(fs::exists(dir_ / "game/keep/old.bin"));
  EXPECT_TRUE(fs::exists(dir_ / "game/keep/save.dat"));
  EXPECT_NE(log_.str().find("Leaving directory behind (" + Game() + "/keep): "), std::string::npos) << log_.str();

  log_.str("");
  // The new list is empty here, so without the early return for a missing receipt everything would
  // look unlisted.
  BustGhosts({.Consumer = &consumer_, .Folder = Game(), .NewFiles = {}, .Receipt = nullptr});
  EXPECT_EQ(log_.str(), "info: No receipt found, leaving potential ghosts alone\n");
}

TEST_F(BfsTest, BustGhostsKeepsWhatTheNewInstallLists) {
  // The old receipt lists folders as an archive install does ("dir/"); the
  // new list names the build's folders without the slash, as a heal does.
  Put("a.txt", "a");
  Put("nest/deep/x.bin", "x");
  Put("gone/old.bin", "o");
  // Already empty, so a removal would succeed; these folders stay because the new list names them,
  // once the slash is cleaned off.
  fs::create_directories(dir_ / "game/empty/inner");
  BustGhosts({.Consumer = &consumer_,
              .Folder = Game(),
              .NewFiles = {"a.txt", "empty", "empty/inner", "nest", "nest/deep"},
              .Receipt = ReceiptOf({"a.txt", "empty/", "empty/inner/", "nest/", "nest/deep/", "nest/deep/x.bin",
                                    "gone/", "gone/old.bin"})});
  EXPECT_TRUE(fs::is_directory(dir_ / "game/empty/inner"));
  // Removing x.bin leaves this folder empty, and only the new list saves it from the folder pass.
  EXPECT_TRUE(fs::is_directory(dir_ / "game/nest/deep"));
  EXPECT_FALSE(fs::exists(dir_ / "game/nest/deep/x.bin"));
  // The entry "gone/" comes before the file in it, so its first removal fails; the folder goes in
  // the later pass.
  EXPECT_FALSE(fs::exists(dir_ / "game/gone"));
  EXPECT_TRUE(fs::exists(dir_ / "game/a.txt"));
}

TEST_F(BfsTest, BustGhostsNeverLeavesTheFolder) {
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "victim") << "v";
  // The path "link/victim" looks as if it lies inside the folder, so cleaning it cannot stop it;
  // refusing links during the walk does. It is listed before "link", while the link still exists.
  fs::create_symlink(dir_ / "outside", dir_ / "game" / "link");
  // A receipt brought by a peer names paths outside and through a link.
  BustGhosts({.Consumer = &consumer_,
              .Folder = Game(),
              .NewFiles = {},
              .Receipt = ReceiptOf({"../outside/victim", "/etc/passwd", "link/victim", "link"})});
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "victim"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "game" / "link"));  // the link itself is a listed ghost: removed
  EXPECT_TRUE(fs::exists(dir_ / "outside"));
}

TEST_F(BfsTest, RemoveUnlistedLeavesWhatTheBuildLists) {
  // The build: a/f, a/l -> f, empty/, top; the folder as a peer sent it.
  quarn::tlc::Container build;
  // "kind" and "asfile" are listed with the opposite kind of what is put on disk below, to show
  // that a mismatch is left in place.
  build.Dirs = {{"a", 0755}, {"empty", 0755}, {"kind", 0755}};
  build.Files = {{"a/f", 0644, 1, 0}, {"top", 0644, 1, 0}, {"asfile", 0644, 1, 0}};
  build.Symlinks = {{"a/l", 0777, "f"}};
  Put("a/f", "x");
  Put("a/extra", "peer");
  Put("a/deep/er/x", "peer");
  Put("top", "x");
  Put("extra-top", "peer");
  Put("empty/sneaky", "peer");
  Put("kind", "a file where the build has a folder");
  Put("asfile/inner", "a folder where the build has a file");
  Put(".vestoria/receipt.json.gz", "the peer's");
  // Not listed, so the link itself has to go without its target being entered.
  fs::create_symlink("/etc", dir_ / "game" / "a" / "outlink");
  // Listed as a link to "f" but pointing elsewhere: only the path is compared, so it stays.
  fs::create_symlink(".", dir_ / "game" / "a" / "l");
  fs::create_directories(dir_ / "game" / "sub" / ".vestoria");
  const int64_t removed =
      RemoveUnlisted({.Consumer = &consumer_, .Folder = Game(), .Build = &build});
  // The seven are a/extra, a/deep, a/outlink, extra-top, empty/sneaky, .vestoria and sub. Whole
  // folders count once, so what lies inside a/deep and sub adds nothing.
  EXPECT_EQ(removed, 7) << log_.str();
  std::vector<std::string> left;
  // The iterator does not follow links to folders by default, so a/l, which points at its own
  // folder, causes no endless walk. Its order is unspecified, hence the sort.
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "game")) {
    left.push_back(e.path().lexically_relative(dir_ / "game").string());
  }
  std::sort(left.begin(), left.end());
  // Kinds are the heal's: a folder where the build has a file stays whole.
  EXPECT_EQ(left, (std::vector<std::string>{"a", "a/f", "a/l", "asfile", "asfile/inner", "empty", "kind", "top"}));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_NE(log_.str().find("Removed (a/outlink): the build does not list it"), std::string::npos) << log_.str();
}

TEST_F(BfsTest, SaveAngelsKeepsUserFiles) {
  Put("game.bin", "old");
  Put("saves/slot1.dat", "mine");
  fs::create_directories(dir_ / "game" / ".vestoria");
  // The receipt knows only game.bin, which makes saves/slot1.dat the one angel.
  auto result = SaveAngels({.Consumer = &consumer_, .Folder = Game(), .Receipt = ReceiptOf({"game.bin"})},
                           [&] { Put("game.bin", "new"); Put("readme.txt", "r"); });
  // The angel is back on disk but not in this list, which was taken before it was moved.
  EXPECT_EQ(result.Files, (std::vector<std::string>{"game.bin", "readme.txt"}));
  EXPECT_EQ(Read(dir_ / "game/game.bin"), "new");
  EXPECT_EQ(Read(dir_ / "game/saves/slot1.dat"), "mine");
  EXPECT_FALSE(fs::exists(dir_ / "game-previous"));
  // The walk skips this folder, so it was not taken for an angel and went with the previous
  // folder.
  EXPECT_FALSE(fs::exists(dir_ / "game/.vestoria"));
}

TEST_F(BfsTest, SaveAngelsRestoresOnFailureAndRefusesLeftovers) {
  Put("game.bin", "old");
  try {
    // The task leaves a file behind before it throws, so the test can see that the half-done
    // folder is wiped and not merged with the old one.
    SaveAngels({.Consumer = &consumer_, .Folder = Game(), .Receipt = ReceiptOf({"game.bin"})},
               [&] { Put("half", "x"); throw core::New("boom"); });
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "performing inner task while saving angels: boom");
  }
  EXPECT_EQ(Read(dir_ / "game/game.bin"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "game/half"));

  fs::create_directories(dir_ / "game-previous");
  // The file matters: a rename may replace an empty folder, and then the leftover would not be
  // noticed.
  std::ofstream(dir_ / "game-previous" / "x") << "x";
  try {
    SaveAngels({.Consumer = &consumer_, .Folder = Game(), .Receipt = nullptr}, [] {});
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.Message()).rfind("renaming destination to temporary name: ", 0), 0u);
  }
  EXPECT_EQ(Read(dir_ / "game/game.bin"), "old");
}

TEST(BfsPureTest, DifferenceAndDirTree) {
  EXPECT_EQ(Difference({"a", "b"}, {"b", "c", "c"}), (std::vector<std::string>{"c", "c"}));
  // Committing and listing work in memory only, so the base folder need not exist.
  DirTree t("/nowhere");
  // The untidy third path counts as x/y/z and adds x and x/y; top.txt adds nothing beyond the
  // root.
  t.CommitFiles({"a/b/c.txt", "a/d.txt", "./x//y/z", "top.txt"});
  auto dirs = t.ListRelativeDirs();
  EXPECT_EQ(dirs.back(), ".");
  auto pos = [&](const std::string& d) { return std::find(dirs.begin(), dirs.end(), d) - dirs.begin(); };
  EXPECT_LT(pos("a/b"), pos("a"));
  EXPECT_LT(pos("x/y"), pos("x"));
  EXPECT_EQ(dirs.size(), 5u);  // a, a/b, x, x/y, .
}

TEST(BfsPureTest, AsymptoticProgressStops) {
  // Atomic because the callback runs on the progress thread while the test reads from its own.
  std::atomic<int> calls{0};
  std::atomic<double> last{0};
  quarn::state::Consumer c;
  c.OnProgress = [&](double a) {
    calls++;
    last = a;
  };
  {
    auto p = StartAsymptoticProgress(&c);
    // Leaves room for reports at about 0.5 and 1 second, which give 0.5/6.5 = 0.077 and 1/7 =
    // 0.143, both within the bounds below.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  // Read after the block has ended, when the destructor has already joined the thread, so the
  // count is final.
  int seen = calls;
  EXPECT_GE(seen, 1);
  EXPECT_GT(last.load(), 0.07);
  EXPECT_LT(last.load(), 0.2);
  // Longer than one 500 ms period, so a thread that was still alive would have reported again.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(calls.load(), seen);
}

}  // namespace
}  // namespace installer::bfs
