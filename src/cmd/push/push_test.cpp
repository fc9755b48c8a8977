/*
 * Tests the parts of push that need no service: upload labels, user version reading, the masked
 * description of an upload spec, and the walk's hand-off. The walk tests use real temporary
 * folders and threads, and receive through the same Select on both queues that Do uses for a dry
 * run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "cmd/push/push.h"
#include "cmd/push/upload_work.h"
#include "core/error.h"
#include "core/select.h"
#include "quarn/wsync/pool.h"
#include "vestapi/records_builds.h"

namespace cmd::push {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the X's in place, so it needs a writable string of its own.
    std::string pattern = (std::filesystem::temp_directory_path() / "push-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(UploadLabelTest, Table) {
  // 10240 bytes is the last size labelled "almost there", even at high speed; one byte more gives
  // 10241 / 1024, shown as 10.00 KiB. Speeds 0 and 1 both read as idle, and 1536.9 / 1024 is shown
  // as 1.50.
  struct Row {
    int64_t left;
    double speed;
    std::string label;
  } rows[] = {
      {10240, 5e6, "- almost there"},
      {-5, 0, "- almost there"},
      {10241, 0, "- network idle, 10.00 KiB left"},
      {10241, 1, "- network idle, 10.00 KiB left"},
      {3 * 1024 * 1024, 1536.9, "@ 1.50 KiB/s, 3.00 MiB left"},
  };
  for (const Row& r : rows) EXPECT_EQ(UploadLabel(r.left, r.speed), r.label) << r.left << " " << r.speed;
}

TEST(ReadUserVersionTest, FromFlagOrFile) {
  TempFolder dir;
  struct Row {
    std::string content;
    std::string want;  // empty: an error
  } rows[] = {
      {"1.2\n", "1.2"},
      {"\t 1.2 \r\n", "1.2"},
      {"\xc2\xa0v3\xe3\x80\x80\xe2\x80\x8a", "v3"},  // no-break, ideographic and hair spaces
      {"1\n2", ""},
      {"1\r2\n", ""},
  };
  for (const Row& r : rows) {
    // Each row overwrites the same file, as ofstream truncates by default.
    std::string file = dir.File("version", r.content);
    if (r.want.empty()) {
      try {
        ReadUserVersion("", file);
        ADD_FAILURE() << "no error for " << r.content;
      } catch (const core::Error& e) {
        EXPECT_EQ(e.Message(), file + " contains line breaks, refusing to use as userversion");
      }
    } else {
      EXPECT_EQ(ReadUserVersion("", file), r.want);
    }
  }
  // The flag wins and the file is not read.
  EXPECT_EQ(ReadUserVersion("9.9", dir.Path() + "/missing"), "9.9");
  EXPECT_EQ(ReadUserVersion("", ""), "");
  EXPECT_THROW(ReadUserVersion("", dir.Path() + "/missing"), core::Error);
}

TEST(DescribeUploadSpecTest, NamesButNoRights) {
  vestapi::FileUploadSpec spec;
  spec.ID = 7;
  spec.UploadURL = "https://storage.example/upload/b/o?upload_id=SECRET-ID&X-Goog-Signature=SIG";
  spec.UploadParams = {{"x-goog-signature", "PARAM-SECRET"}};
  spec.UploadHeaders = {{"x-goog-meta-a", "HEADER-SECRET"}};
  spec.Provider = "s3";
  spec.AWSSession = std::make_shared<vestapi::AWSSession>();
  spec.AWSSession->AccessKey = "AWS-SECRET";
  std::string text = DescribeUploadSpec(spec);
  // Comparing the whole text catches any value that slips through: the address is cut to its path,
  // map keys keep their names with *** as value, and the session shows only that it is set.
  EXPECT_EQ(text,
            "{ID:7 UploadURL:/upload/b/o UploadParams:map[x-goog-signature:***] "
            "UploadHeaders:map[x-goog-meta-a:***] Provider:s3 AWSSession:(set)}");
}

TEST(DoWalkTest, HandsOverResultOrError) {
  TempFolder dir;
  dir.File("a.txt", "hello");
  WalkQueues queues;
  StartWalk(dir.Path(), queues, true, {});
  std::optional<std::shared_ptr<WalkResult>> result;
  std::optional<core::Error> err;
  core::Select(core::Recv(queues.results, result), core::Recv(queues.errors, err));
  // The message is evaluated only when the assertion fails, which is when `err` holds a value.
  ASSERT_FALSE(err.has_value()) << err->what();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->container.Files.size(), 1u);
  EXPECT_NE((*result)->pool, nullptr);

  // Fresh queues, as a walk hands over one value. The missing folder must arrive as an error on
  // the queue, not as an exception.
  WalkQueues failing;
  StartWalk(dir.Path() + "/missing", failing, false, {});
  result.reset();
  core::Select(core::Recv(failing.results, result), core::Recv(failing.errors, err));
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(err->what(), HasSubstr("missing"));
}

TEST(DoWalkTest, ClosedQueuesLetTheWalkEnd) {
  TempFolder dir;
  dir.File("a.txt", "hello");
  for (bool close_first : {true, false}) {
    WalkQueues queues;
    // Calls DoWalk directly because the detached thread of StartWalk could not be observed ending.
    // `queues` is declared first and so outlives the future, whose destructor waits for the walk.
    auto walk = std::async(std::launch::async, [&] { DoWalk(dir.Path(), queues, false, {}); });
    // Gives the walk time to block on its hand-off before the close; the other round closes
    // without waiting.
    if (!close_first) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    { CloseQueuesOnExit closer(queues); }
    EXPECT_EQ(walk.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    queues.Close();  // again: harmless
  }
}

}  // namespace
}  // namespace cmd::push
