/*
 * Checks the command with real child processes, so `sh` and `true` must be in PATH and the
 * temporary folder must allow execution. Nonzero statuses are tested through detail::StartAndWait,
 * since Do would end the test process with them; start failures go through Do, because they are
 * thrown and carry its prefix.
 */
#include "cmd/run/run.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cmd/run/run_impl.h"
#include "core/error.h"

namespace cmd::run {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(Run, ExitStatusesAndWorkingFolder) {
  int status = detail::StartAndWait({"true"}, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  status = detail::StartAndWait({"sh", "-c", "exit 3"}, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  // `$$` is the shell's own process id, so the shell dies by the signal and leaves no exit status.
  status = detail::StartAndWait({"sh", "-c", "kill -9 $$"}, "");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  std::string tmpl = (fs::temp_directory_path() / "run-test-XXXXXX").string();
  // mkdtemp replaces the six X in place, so tmpl holds the real folder name from here on.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // Arguments travel as words: no shell sees the blank or the quote.
  status = detail::StartAndWait({"sh", "-c", "pwd > \"$1\"", "sh", "out file'"}, tmpl);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string pwd;
  std::getline(std::ifstream(fs::path(tmpl) / "out file'"), pwd);
  // Both sides are resolved, as the temporary folder may itself be reached through a symbolic
  // link.
  EXPECT_EQ(fs::canonical(pwd), fs::canonical(tmpl));
  // A relative program path is taken from the working folder.
  {
    std::ofstream(fs::path(tmpl) / "prog") << "#!/bin/sh\nexit 7\n";
    ::chmod((fs::path(tmpl) / "prog").c_str(), 0755);
  }
  status = detail::StartAndWait({"./prog"}, tmpl);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  fs::remove_all(tmpl);

  // Status 0 is the one ending after which Do returns.
  EXPECT_NO_THROW(Do({"true"}, ""));
}

TEST(Run, StartFailuresAreWrapped) {
  struct Case {
    std::vector<std::string> command;
    std::string dir;
    std::string message;
  };
  const Case cases[] = {
      {{"no-such-program-h10"}, "", "while running command: exec: \"no-such-program-h10\": executable file not found in $PATH"},
      {{"./missing"}, "", "while running command: exec: \"./missing\": stat ./missing: no such file or directory"},
      {{"true"}, "/no/such/dir", "while running command: chdir /no/such/dir: no such file or directory"},
      {{}, "", "while running command: no command given"},
  };
  for (const Case& c : cases) {
    try {
      Do(c.command, c.dir);
      // Reached only when Do returned without throwing.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace cmd::run
