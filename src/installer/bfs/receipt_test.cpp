#include "installer/bfs/receipt.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/error.h"
#include "core/io/confine.h"

namespace installer::bfs {
namespace {

namespace fs = std::filesystem;

class ReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("receipt-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "game");
    fs::create_directories(dir_ / "outside");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Game() const { return (dir_ / "game").string(); }
  fs::path Outside() const { return dir_ / "outside"; }
  static void Run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string ReadError(const std::string& folder) {
    try {
      ReadReceipt(folder);
    } catch (const core::Error& e) {
      return e.Message();
    }
    return "";
  }

  fs::path dir_;
};

// Inflating stops at the first byte that cannot start JSON and at the size
// bound: what lies beyond is never inflated (here a gzip stream that breaks
// further on, whose own fault is never reached).
TEST_F(ReceiptTest, ParsedAsInflated) {
  fs::create_directories(dir_ / "game" / ".vestoria");
  const std::string path = ReceiptPath(Game());
  const std::string big = std::to_string(kMaxReceiptSize + 1);
  struct Case {
    const char* name;
    std::string write;  // shell command writing the file (stdout)
    std::string want;   // error; "" for a good receipt
  } cases[] = {
      {"NUL bytes, stream cut short", "head -c 4M /dev/zero | gzip | head -c 2000",
       "decoding receipt: json: invalid character 0x00 at line 1, column 1 (offset 0)"},
      {"garbage after a line, stream cut short",
       "{ printf '\\n  {\"files\":x'; head -c 4M /dev/zero; } | gzip | head -c 2000",
       "decoding receipt: json: invalid character 'x' at line 2, column 12 (offset 12)"},
      {"a receipt, then a broken stream", "{ printf '{\"files\":[\"a\"]}\\n'; head -c 4M /dev/zero; } | gzip | head -c 2000",
       ""},
      {"valid, but past the bound",
       "{ printf '{\"files\":['; head -c " + big + " /dev/zero | tr '\\0' ' '; printf ']}'; } | gzip -1",
       "decoding receipt: json: document larger than 67108864 bytes"},
      {"cut in the middle", "printf '{\"files\":[\"a\"' | gzip",
       "decoding receipt: json: unexpected end of JSON input at line 1, column 14 (offset 13)"},
  };
  for (const Case& c : cases) {
    Run("(" + c.write + ") > '" + path + "'");
    EXPECT_EQ(ReadError(Game()), c.want) << c.name;
  }
}

// A ".vestoria" that leads out of the install folder is neither read nor
// written through; a receipt that is a link to a file outside is replaced
// by a file, its target untouched.
TEST_F(ReceiptTest, StaysBeneathTheInstallFolder) {
  Receipt theirs;
  theirs.InstallerName = "theirs";
  fs::create_directories(Outside() / "dot");
  theirs.WriteReceipt(Outside().string());
  fs::copy_file(Outside() / ".vestoria" / "receipt.json.gz", Outside() / "dot" / "receipt.json.gz");
  const std::string before = Slurp(Outside() / "dot" / "receipt.json.gz");

  Receipt ours;
  ours.InstallerName = "archive";
  struct Case {
    const char* name;
    fs::path link;    // made in the game folder
    fs::path target;  // what it points to
  } cases[] = {
      {"absolute folder link", ".vestoria", Outside() / "dot"},
      {"relative folder link", ".vestoria", "../outside/dot"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "game" / ".vestoria");
    fs::create_symlink(c.target, dir_ / "game" / c.link);
    std::string err = ReadError(Game());
    EXPECT_EQ(err.rfind("reading receipt: open .vestoria/receipt.json.gz: path leads outside", 0), 0u)
        << c.name << ": " << err;
    try {
      ours.WriteReceipt(Game());
      ADD_FAILURE() << c.name;
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.Message()).rfind("creating receipt parent directory: ", 0), 0u) << e.Message();
      EXPECT_TRUE(core::Is(e, core::io::ErrOutsideRoot())) << e.Message();
    }
    EXPECT_EQ(Slurp(Outside() / "dot" / "receipt.json.gz"), before) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(Outside() / "dot"), fs::directory_iterator()), 1) << c.name;
  }

  // The receipt itself a link to a file outside: refused on reading,
  // replaced on writing.
  fs::remove_all(dir_ / "game" / ".vestoria");
  fs::create_directories(dir_ / "game" / ".vestoria");
  fs::create_symlink(Outside() / "dot" / "receipt.json.gz", dir_ / "game" / ".vestoria" / "receipt.json.gz");
  EXPECT_NE(ReadError(Game()).find("path leads outside"), std::string::npos) << ReadError(Game());
  ours.WriteReceipt(Game());
  EXPECT_FALSE(fs::is_symlink(dir_ / "game" / ".vestoria" / "receipt.json.gz"));
  EXPECT_EQ(ReadReceipt(Game())->InstallerName, "archive");
  EXPECT_EQ(Slurp(Outside() / "dot" / "receipt.json.gz"), before);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "game" / ".vestoria"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace installer::bfs
