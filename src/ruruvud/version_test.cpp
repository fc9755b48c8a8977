#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "comm/output.h"
#include "comm/testing.h"
#include "core/log.h"
#include "core/record/json.h"
#include "ruruvud/context.h"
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
  EXPECT_TRUE(ctx.UpdateBaseURL("stable").ends_with("/tazel/vestoriacli/linux-amd64")) << ctx.UpdateBaseURL("stable");
  EXPECT_TRUE(ctx.UpdateBaseURL("head").ends_with("/tazel/vestoriacli/linux-amd64-head"));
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
  CaptureLog() {
    comm::ResetForTesting();
    core::log::SetOutput([this](std::string_view line) { lines_ += line; });
  }
  ~CaptureLog() {
    core::log::SetOutput(2);
    comm::ResetForTesting();
  }
  const std::string& Text() const { return lines_; }

 private:
  std::string lines_;
};

TEST(VersionTest, QuietCheckAsksNothingAndPrintsNothing) {
  CaptureLog log;
  comm::Configure(comm::Settings{.quiet = true});
  Context ctx;
  ctx.Quiet = true;
  ctx.Version = "1.0.6";
  EXPECT_EQ(ctx.QueryLatestVersion("stable"), std::nullopt);
  ctx.DoVersionCheck();
  EXPECT_EQ(log.Text(), "");
}

TEST(VersionTest, FailedCheckIsOneInfoLine) {
  CaptureLog log;
  Context ctx;
  ctx.Version = "1.0.6";
  EXPECT_THROW(ctx.QueryLatestVersion("stable"), core::Error);
  ctx.DoVersionCheck();
  EXPECT_TRUE(log.Text().starts_with("Version check failed: querying latest version at ")) << log.Text();
  EXPECT_EQ(std::count(log.Text().begin(), log.Text().end(), '\n'), 1) << log.Text();
}

TEST(ResultsTest, JSONNamesAndOmission) {
  using core::record::ToJSON;
  EXPECT_EQ(ToJSON(WalkResult{.Type = "entry", .Path = "a/b", .Size = 0}), R"({"type":"entry","path":"a/b"})");
  EXPECT_EQ(ToJSON(WalkResult{.Type = "totalSize", .Path = "", .Size = 42}), R"({"type":"totalSize","size":42})");
  EXPECT_EQ(ToJSON(FileExtractedResult{"entry", ""}), R"({"type":"entry","path":""})");
  EXPECT_EQ(ToJSON(FileMirroredResult{"entry", "x"}), R"({"type":"entry","path":"x"})");
  ContainerResult empty;
  empty.Type = "zip";
  EXPECT_EQ(ToJSON(empty),
            R"({"type":"zip","spell":[],"numFiles":0,"numDirs":0,"numSymlinks":0,"uncompressedSize":0})");
  EXPECT_EQ(ToJSON(ContainerResult{"tar", {"tar archive", "2 files"}, 2, 1, 0, 1234}),
            R"({"type":"tar","spell":["tar archive","2 files"],"numFiles":2,"numDirs":1,"numSymlinks":0,)"
            R"("uncompressedSize":1234})");
}

}  // namespace
}  // namespace ruruvud
