// The driver against a fake tool on the search path (the test program has
// no stand-in beside it).
#include "plover/hdiutil/hdiutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/record/describe.h"
#include "plover/hdiutil/run_impl.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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
if [ "$1" = eject ]; then exit 3; fi
if [ "$1" = attach ] && [ "$2" = noisy ]; then
  printf 'This disk image carries a license agreement. Agree Y/N? \n' >&2
  printf 'hdiutil: attach failed - udif: chunk kind 0x80000004 \033[31mis not supported\n\n' >&2
  exit 1
fi
if [ "$1" = attach ] && [ "$2" = other ]; then echo "something else went wrong" >&2; exit 2; fi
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

// The tool's reason (its last line on standard error, without its own
// "hdiutil: <verb> failed - " prefix and with control bytes escaped) is
// the message; the whole text still travels as the payload.
TEST_F(Driver, FailuresSayTheToolsReason) {
  auto host = NewHost(nullptr);
  struct Case {
    std::string verb, arg, message;
  };
  for (const Case& c : std::vector<Case>{
           {"detach", "/not/mounted", "hdiutil detach: No such file or directory (exit status 1)"},
           {"attach", "noisy", "hdiutil attach: udif: chunk kind 0x80000004 \\x1b[31mis not supported (exit status 1)"},
           {"attach", "other", "hdiutil attach: something else went wrong (exit status 2)"},
           {"eject", "x", "hdiutil eject: exit status 3"},
       }) {
    SCOPED_TRACE(c.verb + " " + c.arg);
    try {
      host->Command(c.verb)->WithArgs({c.arg}).Run();
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      const ToolStderr* err = core::As<ToolStderr>(e);
      ASSERT_NE(err, nullptr);
      if (c.verb == "detach") {
        EXPECT_NE(err->Text.find("No such file"), std::string::npos);
      }
    }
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

// Running or a zombie waiting for a parent that does not reap.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// Polls for a condition that another process brings about; false after 20 s.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A caller killed while the tool runs takes the tool with it.
TEST_F(Driver, ToolEndsWithItsCaller) {
  const std::string pidfile = dir_ + "/pid";
  std::ofstream(dir_ + "/slow") << "#!/bin/sh\necho $$ > " << pidfile << ".new && mv " << pidfile << ".new " << pidfile
                                << "\nexec sleep 120\n";
  ::chmod((dir_ + "/slow").c_str(), 0755);
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    try {
      detail::RunProgram(dir_ + "/slow", {}, "");
    } catch (const core::Error&) {
      // The caller is killed before the tool ends; how it ended is not the test.
    }
    ::_exit(0);
  }
  pid_t tool = 0;
  ASSERT_TRUE(Eventually([&] { return (std::ifstream(pidfile) >> tool) && tool > 0; }));
  EXPECT_TRUE(Alive(tool));
  ::kill(caller, SIGKILL);
  ::waitpid(caller, nullptr, 0);
  EXPECT_TRUE(Eventually([&] { return !Alive(tool); }));
  if (Alive(tool)) ::kill(tool, SIGKILL);
}

}  // namespace
}  // namespace plover::hdiutil
