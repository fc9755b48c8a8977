// The driver against a fake tool on the search path (the test program has
// no stand-in beside it).
#include "plover/hdiutil/hdiutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/record/describe.h"

namespace plover::hdiutil {
namespace {

struct Echo {
  std::string Args;   // "args"
  std::string Input;  // "input"
};
VESTORIA_RECORD(Echo) {
  FIELD(Args).Json("args");
  FIELD(Input).Json("input");
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/hdiutil-driver-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    // Prints its arguments and standard input as a property list; "detach"
    // of anything fails like the tool does for a point that is not mounted.
    std::ofstream(dir_ + "/hdiutil") << R"(#!/bin/sh
if [ "$1" = detach ]; then echo "hdiutil: detach failed - No such file or directory" >&2; exit 1; fi
in=$(cat)
printf '<plist version="1.0"><dict><key>args</key><string>%s</string><key>input</key><string>%s</string></dict></plist>' "$*" "$in"
)";
    ::chmod((dir_ + "/hdiutil").c_str(), 0755);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, old_path_;
};

TEST_F(Driver, RunsWithTheLastArgumentsAndLogsThem) {
  std::vector<std::string> lines;
  auto c = std::make_shared<quarn::state::Consumer>();
  c->OnMessage = [&](std::string_view level, std::string_view msg) { lines.push_back(std::string(level) + " " + std::string(msg)); };
  auto host = NewHost(c);
  Echo e;
  host->Command("imageinfo")->WithArgs({"-x"}).WithArgs({"-plist", "/tmp/a.dmg"}).RunAndDecode(&e);
  EXPECT_EQ(e.Args, "imageinfo -plist /tmp/a.dmg");
  EXPECT_EQ(e.Input, "");  // no input: an empty standard input
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "debug hdiutil ::: imageinfo ::: -plist ::: /tmp/a.dmg");

  host->Command("attach")->WithInput("Y").RunAndDecode(&e);
  EXPECT_EQ(e.Input, "Y");
}

TEST_F(Driver, FailuresKeepTheToolsTextOutOfTheMessage) {
  auto host = NewHost(nullptr);
  try {
    host->Command("detach")->WithArgs({"/not/mounted"}).Run();
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "hdiutil detach: exit status 1");
    const ToolStderr* err = core::As<ToolStderr>(e);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Text.find("No such file"), std::string::npos);
  }
}

TEST_F(Driver, DumpSeesTheDecodedMap) {
  auto host = NewHost(nullptr);
  std::vector<Any> seen;
  host->SetDump([&](const std::vector<Any>& v) { seen = v; });
  Echo e;
  host->Command("udifderez")->WithArgs({"-xml", "/x"}).RunAndDecode(&e);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].IsObject());
}

TEST_F(Driver, OutputOfAnotherShapeIsTheDecodersError) {
  std::ofstream(dir_ + "/hdiutil") << "#!/bin/sh\necho '<plist version=\"1.0\"><array/></plist>'\n";
  Echo e;
  try {
    NewHost(nullptr)->Command("imageinfo")->RunAndDecode(&e);
    FAIL();
  } catch (const core::Error& err) {
    EXPECT_EQ(std::string(err.what()).rfind("decoding hdiutil imageinfo output: ", 0), 0u) << err.what();
  }
}

TEST_F(Driver, MissingToolIsAnError) {
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_THROW(NewHost(nullptr)->Command("imageinfo")->Run(), core::Error);
}

}  // namespace
}  // namespace plover::hdiutil
