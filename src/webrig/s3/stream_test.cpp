// StreamUpload against the fake store (tests/fake_service/s3.py).
#include "webrig/s3/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "webrig/s3/fake_s3.h"
#include "webrig/s3/sigv4.h"

namespace webrig::s3 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class StreamUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fake_.Endpoint().empty());
    fake_.Eval("s3.add_credentials('AKIDTEST', 'secret/with+chars', token='session-token-1')");
  }
  // Writes `data` in pieces of `piece` bytes; the error of the first Write
  // that failed, if any.
  static std::optional<core::Error> WriteAll(StreamUpload& up, std::string_view data, size_t piece) {
    for (size_t at = 0; at < data.size(); at += piece) {
      std::string_view chunk = data.substr(at, piece);
      try {
        EXPECT_EQ(up.Write(core::io::AsBytes(chunk)), chunk.size());
      } catch (const core::Error& e) {
        return e;
      }
    }
    return std::nullopt;
  }
  testing::FakeS3 fake_;
};

TEST_F(StreamUploadTest, WritesBecomeTheObject) {
  // Writes that straddle parts, a body that ends on a part boundary, and
  // one that ends inside a part.
  const int64_t part = 5 * 1024 * 1024;
  for (size_t size : {size_t(11 * 1024 * 1024 + 17), size_t(2 * part)}) {
    SCOPED_TRACE(size);
    std::string data = testing::Body(size);
    std::string key = "patch-" + std::to_string(size);
    StreamUpload up(testing::Session(fake_), "bucket", key, {.PartSize = part, .Concurrency = 2});
    int64_t last = 0;
    int calls = 0;
    up.SetProgressListener([&](int64_t accepted) {
      EXPECT_GT(accepted, last);
      last = accepted;
      ++calls;
    });
    EXPECT_FALSE(WriteAll(up, data, 100003).has_value());
    up.Close();
    EXPECT_EQ(last, static_cast<int64_t>(data.size()));
    EXPECT_EQ(calls, static_cast<int>((data.size() + 100002) / 100003));
    EXPECT_EQ(fake_.Eval("hashlib.sha256(s3.objects[('bucket', '" + key + "')]).hexdigest()"),
              "'" + SHA256Hex(data) + "'");
    EXPECT_EQ(fake_.Count("PUT", "partNumber"), static_cast<int>((size + part - 1) / part));
    EXPECT_NO_THROW(up.Close());  // a second Close is harmless
    fake_.Eval("s.requests.clear()");
  }
}

TEST_F(StreamUploadTest, EmptyBodyIsOneEmptyPart) {
  StreamUpload up(testing::Session(fake_), "bucket", "empty");
  up.Close();
  EXPECT_EQ(fake_.Eval("s3.objects[('bucket', 'empty')]"), "b''");
}

TEST_F(StreamUploadTest, FailedTransferIsNeverSuccess) {
  fake_.Eval("s3.fail('part', status=500, part=1, times=4)");
  // One part at a time, so that the writer is still writing when the first
  // part has failed for good.
  StreamUpload up(testing::Session(fake_), "bucket", "patch", {.Concurrency = 1});
  std::string chunk = testing::Body(1024 * 1024);
  std::optional<core::Error> write_err;
  for (int i = 0; i < 64 && !write_err; ++i) write_err = WriteAll(up, chunk, chunk.size());
  ASSERT_TRUE(write_err.has_value());
  EXPECT_THAT(write_err->what(), HasSubstr("s3: UploadPart bucket/patch: HTTP 500"));
  // Later writes and Close give the same error, not a closed pipe.
  try {
    up.Write(core::io::AsBytes(std::string_view("more")));
    ADD_FAILURE() << "write after failure succeeded";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), write_err->what());
  }
  try {
    up.Close();
    ADD_FAILURE() << "close after failure succeeded";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), write_err->what());
  }
  EXPECT_EQ(fake_.Eval("len(s3.aborts)"), "1");
  EXPECT_EQ(fake_.Eval("s3.objects"), "{}");
}

TEST_F(StreamUploadTest, FailureAfterTheLastWriteComesFromClose) {
  fake_.Eval("s3.fail('complete', status=400, times=1)");
  StreamUpload up(testing::Session(fake_), "bucket", "patch");
  EXPECT_FALSE(WriteAll(up, "small body", 4).has_value());
  try {
    up.Close();
    ADD_FAILURE() << "close succeeded";
  } catch (const core::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("s3: CompleteMultipartUpload bucket/patch: HTTP 400"));
  }
  EXPECT_EQ(fake_.Eval("len(s3.aborts)"), "1");
}

TEST_F(StreamUploadTest, RefusedSessionFailsWritesAndClose) {
  StreamUpload up(testing::Session(fake_, {"AKIDTEST", "wrong", "session-token-1"}), "bucket", "patch");
  std::optional<core::Error> err = WriteAll(up, testing::Body(1 << 20), 4096);
  try {
    up.Close();
    ADD_FAILURE() << "close succeeded";
  } catch (const core::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("HTTP 403: SignatureDoesNotMatch"));
    EXPECT_THAT(e.Verbose(), Not(HasSubstr("wrong")));
    if (err) {
      EXPECT_STREQ(err->what(), e.what());
    }
  }
  EXPECT_EQ(fake_.Eval("s3.uploads"), "{}");
}

TEST_F(StreamUploadTest, AbandonedUploadIsAborted) {
  {
    StreamUpload up(testing::Session(fake_), "bucket", "patch");
    EXPECT_FALSE(WriteAll(up, testing::Body(6 * 1024 * 1024), 65536).has_value());
  }
  EXPECT_EQ(fake_.Eval("len(s3.aborts)"), "1");
  EXPECT_EQ(fake_.Eval("s3.objects"), "{}");
}

}  // namespace
}  // namespace webrig::s3
