/*
 * Runs Do on temporary trees and compares its JSON output and its error text. JsonOf puts the
 * output layer in JSON mode, captures standard output and cuts the time, which differs from run to
 * run.
 */
#include "cmd/walk/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "comm/output.h"
#include "core/error.h"
#include "core/log.h"
#include "quarn/tlc/tree_test_util.h"

namespace cmd::walk {
namespace {

using quarn::tlc::testing::TempDir;
using quarn::tlc::testing::WriteFile;

// Runs Do in JSON mode and returns the lines with their "time" member cut.
std::string JsonOf(const std::string& dir, bool dereference) {
  comm::Configure(comm::Settings{.json = true});
  ::testing::internal::CaptureStdout();
  Do(dir, dereference);
  std::string out = ::testing::internal::GetCapturedStdout();
  // Back to the default settings, so that later tests in this process do not inherit JSON mode.
  comm::Configure(comm::Settings{});
  std::string cut;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    std::string line = out.substr(pos, end - pos);
    size_t t = line.find("\"time\":");
    // Erases up to and including the next comma: in {"time":17,"type":"result"} t is 1 and the
    // comma is at 10, so 10 characters go and {"type":"result"} stays.
    if (t != std::string::npos) line.erase(t, line.find(',', t) + 1 - t);
    cut += line + "\n";
    pos = end + 1;
  }
  return cut;
}

TEST(Walk, JsonListsFilesThenLinksAndTotal) {
  TempDir t;
  // An empty folder still gives the total; its zero size and empty path are left out of the JSON.
  EXPECT_EQ(JsonOf(t.Path(), false), "{\"type\":\"result\",\"value\":{\"type\":\"totalSize\"}}\n");

  ::mkdir((t / ".git").c_str(), 0755);
  WriteFile(t / ".git/HEAD", "ref");
  WriteFile(t / "target", "12345");
  ::symlink("target", (t / "a-link").c_str());
  ::mkfifo((t / "pipe").c_str(), 0644);
  // The 8 is 3 bytes of .git/HEAD plus 5 of target: the link adds nothing and the pipe is not
  // listed.
  EXPECT_EQ(JsonOf(t.Path(), false),
            "{\"type\":\"result\",\"value\":{\"type\":\"entry\",\"path\":\".git/HEAD\"}}\n"
            "{\"type\":\"result\",\"value\":{\"type\":\"entry\",\"path\":\"target\"}}\n"
            "{\"type\":\"result\",\"value\":{\"type\":\"entry\",\"path\":\"a-link\"}}\n"
            "{\"type\":\"result\",\"value\":{\"type\":\"totalSize\",\"size\":8}}\n");
  // Dereferenced, the link is a file and its target's size counts.
  EXPECT_NE(JsonOf(t.Path(), true).find("\"size\":13"), std::string::npos);
}

TEST(Walk, FileFailsWrapped) {
  TempDir t;
  WriteFile(t / "f", "x");
  try {
    Do(t / "f", false);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.what()), "walking: can't walk non-directory " + (t / "f"));
  }
}

}  // namespace
}  // namespace cmd::walk
