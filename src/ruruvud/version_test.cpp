/*
 * Checks the version query from the naming of a build to the printed notice, and the JSON text of
 * the result records. Channel plays the update host on a loopback port: a Context pointed at it by
 * SetAddress fetches LATEST from there, and Asked then tells which targets were requested.
 * CaptureLog and CaptureOut redirect the output layer, which is shared by the whole process, so
 * tests that hold them must not overlap. CaptureLog has to be created before other output settings
 * are made, because its constructor resets that layer.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/output.h"
#include "comm/testing.h"
#include "core/log.h"
#include "core/record/json.h"
#include "ruruvud/context.h"
#include "ruruvud/login_impl.h"
#include "ruruvud/results.h"

namespace ruruvud {
namespace {

TEST(VersionTest, CurrentVersionVariantAndChannel) {
  struct Case {
    const char* version;
    const char* commit;
    const char* name;
    const char* variant;
  };
  // A head build takes its name from the commit and ignores the version text; the other rows
  // ignore the commit and lose their leading "v"s.
  const Case cases[] = {
      {"1.0.6", "abc", "1.0.6", "stable"},
      {"v1.0.6", "abc", "1.0.6", "stable"},
      {"vv2", "", "2", "stable"},
      {"head", "abc", "abc", "head"},
      {"head", "", "", "head"},
      {"", "", "", "stable"},
  };
  for (const Case& c : cases) {
    Context ctx;
    ctx.Version = c.version;
    ctx.Commit = c.commit;
    Version v = ctx.CurrentVersion();
    EXPECT_EQ(v.Name, c.name) << c.version;
    EXPECT_EQ(v.Variant, c.variant) << c.version;
    EXPECT_EQ(ctx.CurrentVariant(), c.variant) << c.version;
  }

  Context ctx;
  // Only the ending is compared, as the host in front depends on the addresses built in. The
  // channel name comes from the running system, so these expectations hold on Linux on amd64.
  EXPECT_TRUE(ctx.UpdateBaseURL("stable").ends_with("/tazel/vestoriacli/linux-amd64")) << ctx.UpdateBaseURL("stable");
  EXPECT_TRUE(ctx.UpdateBaseURL("head").ends_with("/tazel/vestoriacli/linux-amd64-head"));
  // On the API host, whatever path the API address has.
  ctx.SetAddress("http://127.0.0.1:9/api/");
  EXPECT_EQ(ctx.UpdateBaseURL("stable"), "http://127.0.0.1:9/tazel/vestoriacli/linux-amd64");
  // A variant other than head reads the stable channel, whatever its name.
  EXPECT_EQ(ctx.UpdateBaseURL("other"), "http://127.0.0.1:9/tazel/vestoriacli/linux-amd64");
}

TEST(VersionTest, StringAndEqual) {
  Version a{"1.0.6", "stable"};
  EXPECT_EQ(a.String(), "1.0.6 (stable)");
  EXPECT_TRUE(a.Equal(Version{"1.0.6", "stable"}));
  EXPECT_FALSE(a.Equal(Version{"1.0.6", "head"}));
  EXPECT_FALSE(a.Equal(Version{"1.0.5", "stable"}));
  EXPECT_FALSE(a.Equal(std::nullopt));
}

// What the output layer printed in human mode.
class CaptureLog {
 public:
  // The callback keeps a pointer to this object, so a CaptureLog must stay where it was built and
  // must not be copied.
  CaptureLog() {
    comm::ResetForTesting();
    core::log::SetOutput([this](std::string_view line) { lines_ += line; });
  }
  ~CaptureLog() {
    // The log goes back to descriptor 2 first, so no later line, not even one from the reset, can
    // reach the callback of a dying object.
    core::log::SetOutput(2);
    comm::ResetForTesting();
  }
  const std::string& Text() const { return lines_; }

 private:
  std::string lines_;
};

// A loopback update channel: answers each target from `files`, 404
// otherwise, and records what was asked.
class Channel {
 public:
  Channel() {
    // The server may call this handler while the test's own thread is in Put or Asked, so all
    // three take the same mutex. A target is recorded before the lookup, which means that a 404
    // shows up in Asked too.
    server_ = login::LocalServer::Listen([this](const login::HTTPRequest& req) {
      std::lock_guard lock(mu_);
      asked_.push_back(req.target);
      auto it = files_.find(req.target);
      if (it == files_.end()) return login::HTTPReply{404, "text/plain", "not found\n", {}};
      return login::HTTPReply{200, "text/plain", it->second, {}};
    });
  }
  std::string Address() const { return "http://" + server_->Address(); }
  void Put(const std::string& target, const std::string& body) {
    std::lock_guard lock(mu_);
    files_[target] = body;
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> asked_;
  // Declared last so that it is destroyed first: the mutex, the map and the list that the handler
  // uses still exist while the server goes away.
  std::unique_ptr<login::LocalServer> server_;
};

// Standard output of the output layer (where a human-mode notice goes),
// read back after the check.
class CaptureOut {
 public:
  // A file in memory takes the place of standard output, while input and error output keep
  // descriptors 0 and 2.
  CaptureOut() : fd_(::memfd_create("out", MFD_CLOEXEC)) { comm::SetStreamsForTesting(0, fd_, 2); }
  ~CaptureOut() { ::close(fd_); }
  std::string Text() const {
    std::string text;
    char buf[4096];
    ssize_t n;
    // pread takes its own offset and leaves the descriptor's position alone, so reading does not
    // disturb where the output layer writes next. The loop stops at 0, the end of the file, and
    // also at -1, an error.
    for (off_t off = 0; (n = ::pread(fd_, buf, sizeof buf, off)) > 0; off += n) text.append(buf, size_t(n));
    return text;
  }

 private:
  int fd_;
};

TEST(VersionTest, QuietCheckAsksNothingAndPrintsNothing) {
  CaptureLog log;
  // Must follow the CaptureLog above, whose constructor resets the output layer and would undo
  // this setting.
  comm::Configure(comm::Settings{.quiet = true});
  Channel channel;
  // The channel offers a version that differs from the 1.0.6 below, so a check that ignored Quiet
  // would leave both a request and a notice behind.
  channel.Put("/tazel/vestoriacli/linux-amd64/LATEST", "1.0.5");
  Context ctx;
  ctx.Quiet = true;
  ctx.Version = "1.0.6";
  ctx.SetAddress(channel.Address());
  EXPECT_EQ(ctx.QueryLatestVersion("stable"), std::nullopt);
  ctx.DoVersionCheck();
  EXPECT_EQ(log.Text(), "");
  EXPECT_TRUE(channel.Asked().empty());
}

TEST(VersionCheckTest, NoticeOnlyWhenTheChannelDiffers) {
  struct Case {
    const char* version;
    const char* commit;
    const char* target;  // what the channel is asked
    const char* latest;  // the LATEST file; null: none (404)
    const char* want;    // in the output; empty: nothing at all
  };
  // In the last column "|" separates pieces that are looked for one by one, and "{}" stands for
  // the channel's address, which is not known until the server listens. The 1.0.5 row shows that
  // an older version on the channel is announced as well.
  const Case cases[] = {
      {"v1.0.6", "", "/tazel/vestoriacli/linux-amd64/LATEST", "1.0.6\n", ""},
      {"1.0.6", "", "/tazel/vestoriacli/linux-amd64/LATEST", " v1.0.6\r\n", ""},
      {"1.0.6", "", "/tazel/vestoriacli/linux-amd64/LATEST", "1.0.5",
       "Current version: 1.0.6 (stable)|Latest version:  1.0.5 (stable)|Run `vestoria-cli upgrade` to get it."},
      {"head", "abc123", "/tazel/vestoriacli/linux-amd64-head/LATEST", "abc123\n", ""},
      {"head", "abc123", "/tazel/vestoriacli/linux-amd64-head/LATEST", "def456",
       "Current version: abc123 (head)|Latest version:  def456 (head)"},
      {"1.0.6", "", "/tazel/vestoriacli/linux-amd64/LATEST", nullptr,
       "Version check failed: HTTP 404: {}/tazel/vestoriacli/linux-amd64/LATEST\n"},
  };
  for (const Case& c : cases) {
    Channel channel;
    if (c.latest != nullptr) channel.Put(c.target, c.latest);
    CaptureLog log;
    CaptureOut out;
    Context ctx;
    ctx.Version = c.version;
    ctx.Commit = c.commit;
    // The extra path must not turn up in the requested target, since the channel lies directly
    // under the host.
    ctx.SetAddress(channel.Address() + "/api");
    ctx.DoVersionCheck();
    // Comparing the whole list also proves that one check makes one request, even when the answer
    // is a 404.
    EXPECT_EQ(channel.Asked(), std::vector<std::string>{c.target}) << c.version << " " << c.target;
    // A failed check writes to the log and a notice to standard output; joined, they show that a
    // row expecting silence printed to neither.
    std::string printed = log.Text() + out.Text();
    std::string want = c.want;
    if (want.empty()) {
      EXPECT_EQ(printed, "") << c.version << " " << c.latest;
      continue;
    }
    if (size_t at = want.find("{}"); at != std::string::npos) want.replace(at, 2, channel.Address());
    if (c.latest == nullptr) {
      // A failure is compared in full, so a notice printed next to it would fail the test.
      EXPECT_EQ(printed, want);
      continue;
    }
    EXPECT_NE(printed.find("New version available"), std::string::npos) << printed;
    // Walks the pieces between bars. For the "def456" row the bar is at 30, so the first piece is
    // 0 to 30 and the next starts at 31; there no bar is left, the piece ends at the size, 61, and
    // from becomes 62, which ends the loop.
    for (size_t from = 0; from <= want.size();) {
      size_t bar = std::min(want.find('|', from), want.size());
      EXPECT_NE(printed.find(want.substr(from, bar - from)), std::string::npos) << printed;
      from = bar + 1;
    }
  }
}

TEST(VersionCheckTest, QueryAnswersBothVersions) {
  Channel channel;
  // The line ends are trimmed first and then both "v"s go, which leaves "2.0.0".
  channel.Put("/tazel/vestoriacli/linux-amd64/LATEST", "vv2.0.0\n\n");
  Context ctx;
  ctx.Version = "1.0.6";
  ctx.SetAddress(channel.Address());
  std::optional<VersionCheckResult> result = ctx.QueryLatestVersion("stable");
  // ASSERT leaves the test here, so the lines below do not dereference an empty optional.
  ASSERT_TRUE(result && result->Current && result->Latest);
  EXPECT_EQ(result->Current->String(), "1.0.6 (stable)");
  EXPECT_EQ(result->Latest->String(), "2.0.0 (stable)");
}

TEST(ResultsTest, JSONNamesAndOmission) {
  using core::record::ToJSON;
  // A size of 0 is left out of a WalkResult, whereas the ContainerResult below writes its zero
  // counts and gives null for a spell that was not set.
  EXPECT_EQ(ToJSON(WalkResult{.Type = "entry", .Path = "a/b", .Size = 0}), R"({"type":"entry","path":"a/b"})");
  EXPECT_EQ(ToJSON(WalkResult{.Type = "totalSize", .Path = "", .Size = 42}), R"({"type":"totalSize","size":42})");
  EXPECT_EQ(ToJSON(FileExtractedResult{"entry", ""}), R"({"type":"entry","path":""})");
  EXPECT_EQ(ToJSON(FileMirroredResult{"entry", "x"}), R"({"type":"entry","path":"x"})");
  ContainerResult empty;
  empty.Type = "zip";
  EXPECT_EQ(ToJSON(empty),
            R"({"type":"zip","spell":null,"numFiles":0,"numDirs":0,"numSymlinks":0,"uncompressedSize":0})");
  EXPECT_EQ(ToJSON(ContainerResult{"tar", std::vector<std::string>{"tar archive", "2 files"}, 2, 1, 0, 1234}),
            R"({"type":"tar","spell":["tar archive","2 files"],"numFiles":2,"numDirs":1,"numSymlinks":0,)"
            R"("uncompressedSize":1234})");
}

}  // namespace
}  // namespace ruruvud
