#include "quarn/pwr/sign.h"

#include <gtest/gtest.h>

#include <map>

#include "core/context.h"
#include "quarn/pwr/compression.h"
#include "quarn/pwr/container_message.h"
#include "quarn/pwr/test_util_test.h"
#include "quarn/werrors/werrors.h"
#include "quarn/wire/read_context.h"

namespace quarn::pwr::sign_test {
namespace {

using testing::ErrorOf;
using testing::Hex;
using testing::MemSource;

// A pool over file contents held in memory.
class MemPool final : public wsync::Pool {
 public:
  explicit MemPool(std::vector<std::string> files) : files_(std::move(files)) {}
  void Close() override {
    closes++;
    if (fail_close) throw core::New("close failed");
  }
  core::io::ReadSeeker& GetReadSeeker(int64_t i) override {
    if (i == fail_index) throw core::New("cannot open");
    reader_ = core::io::BytesReader(std::string_view(files_.at(static_cast<size_t>(i))));
    return reader_;
  }
  core::io::Reader& GetReader(int64_t i) override { return GetReadSeeker(i); }
  int64_t GetSize(int64_t i) override { return static_cast<int64_t>(files_.at(static_cast<size_t>(i)).size()); }
  int closes = 0;
  bool fail_close = false;
  int64_t fail_index = -1;

 private:
  std::vector<std::string> files_;
  core::io::BytesReader reader_;
};

tlc::Container ContainerOf(const std::vector<std::string>& files) {
  tlc::Container c;
  for (size_t i = 0; i < files.size(); i++) {
    tlc::File f;
    f.Path = "f" + std::to_string(i);
    f.Mode = 0644;
    f.Size = static_cast<int64_t>(files[i].size());
    f.Offset = c.Size;
    c.Size += f.Size;
    c.Files.push_back(f);
  }
  return c;
}

std::string WriteSignature(const tlc::Container& c, const std::vector<std::string>& files,
                           const CompressionSettings& settings) {
  core::io::BufferWriter out;
  auto wc = StartSignature(out, settings);
  wc->WriteMessage(ContainerMessage(const_cast<tlc::Container&>(c)));
  MemPool pool(files);
  ComputeSignatureToWriter(core::Background(), c, pool, nullptr, BlockHashWriter(*wc));
  wc->Close();
  return std::string(out.String());
}

SignatureInfo Read(const std::string& bytes) {
  MemSource mem(bytes);
  mem.source->Resume(nullptr);
  return ReadSignature(core::Background(), *mem.source);
}

// The exact bytes of the signature of a one-file build, worked out from
// the layout by hand: magic; SignatureHeader{compression{}}; Container
// {files{path "a" mode 0644 size 3} size 3}; BlockHash{weak 0x024A0126,
// MD5("abc")}.
TEST(SignatureTest, GoldenBytesWithoutCompression) {
  std::vector<std::string> files{"abc"};
  tlc::Container c;
  c.Files.push_back({"a", 0644, 3, 0});
  c.Size = 3;
  CompressionSettings none;
  EXPECT_EQ(Hex(WriteSignature(c, files, none)),
            "01 5f ef 0f 02 0a 00 0d 0a 08 0a 01 61 10 a4 03 18 03 80 01 03 17 08 a6 82 a8 12 12 10 "
            "90 01 50 98 3c d2 4f b0 d6 96 3f 7d 28 e1 7f 72");
}

// Each frame's body, with the framing stripped, reads in protoc as the
// field numbers say.
TEST(SignatureTest, ProtocDecodesEveryFrame) {
  if (std::system("command -v protoc >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc missing";
  tlc::Container c;
  c.Files.push_back({"a", 0644, 3, 0});
  c.Size = 3;
  std::string bytes = WriteSignature(c, {"abc"}, CompressionSettings());
  const char* want[] = {
      "1: \"\"\n",  // an empty message reads as empty bytes
      "1 {\n  1: \"a\"\n  2: 420\n  3: 3\n}\n16: 3\n",
      "1: 38404390\n2: \"\\220\\001P\\230<\\322O\\260\\326\\226?}(\\341\\177r\"\n",
  };
  size_t pos = 4;
  for (const char* w : want) {
    auto len = static_cast<unsigned char>(bytes[pos]);
    ASSERT_LT(len, 0x80);
    int status = 0;
    std::string out = testing::RunWithInput("protoc --decode_raw", std::string_view(bytes).substr(pos + 1, len), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, w);
    pos += 1 + len;
  }
  EXPECT_EQ(pos, bytes.size());
}

class SignatureRoundTrip : public ::testing::TestWithParam<CompressionAlgorithm> {
 protected:
  void SetUp() override { testing::RegisterCoders(); }
};

TEST_P(SignatureRoundTrip, BlockRule) {
  std::string big(65537, 'x');
  big[65536] = 'y';
  std::vector<std::string> files{"", std::string(65536, 'z'), big, "short"};
  tlc::Container c = ContainerOf(files);
  CompressionSettings s;
  s.Algorithm = GetParam();
  s.Quality = 1;
  SignatureInfo info = Read(WriteSignature(c, files, s));
  EXPECT_EQ(info.Container, c);
  MemPool pool(files);
  auto want = ComputeSignature(core::Background(), c, pool, nullptr);
  ASSERT_EQ(info.Hashes.size(), 5u);  // 1 + 1 + 2 + 1
  EXPECT_EQ(info.Hashes, want);
  struct Row {
    int64_t file, block;
    int32_t short_size;
  } rows[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 1, 1}, {3, 0, 5}};
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(info.Hashes[i].FileIndex, rows[i].file) << i;
    EXPECT_EQ(info.Hashes[i].BlockIndex, rows[i].block) << i;
    EXPECT_EQ(info.Hashes[i].ShortSize, rows[i].short_size) << i;
    EXPECT_EQ(info.Hashes[i].StrongHash.size(), 16u);
  }
  EXPECT_EQ(pool.closes, 1);
}

INSTANTIATE_TEST_SUITE_P(Coders, SignatureRoundTrip,
                         ::testing::Values(CompressionAlgorithm::NONE, CompressionAlgorithm::BROTLI,
                                           CompressionAlgorithm::ZSTD),
                         [](const auto& info) { return wire::ToString(info.param); });

TEST(SignatureTest, ShortStreamsGiveFewerHashes) {
  std::vector<std::string> files{"a", "b", "c", std::string(3 * 65536, 'd'), "e"};
  tlc::Container c = ContainerOf(files);
  std::string full = WriteSignature(c, files, CompressionSettings());
  // Frame ends: walk the frames after the magic.
  std::vector<size_t> ends;
  for (size_t pos = 4; pos < full.size();) {
    size_t len = static_cast<unsigned char>(full[pos]);
    pos += 1 + len;
    ends.push_back(pos);
  }
  ASSERT_EQ(ends.size(), 2u + 7u);  // header, container, 7 hashes
  // Ends right after the container: no hashes, no error.
  EXPECT_TRUE(Read(full.substr(0, ends[1])).Hashes.empty());
  // Ends between two hashes of file 3: files 0-2 and file 3's first two.
  SignatureInfo part = Read(full.substr(0, ends[1 + 5]));
  ASSERT_EQ(part.Hashes.size(), 5u);
  EXPECT_EQ(part.Hashes.back().FileIndex, 3);
  EXPECT_EQ(part.Hashes.back().BlockIndex, 1);
  // Ends inside a frame's body.
  EXPECT_EQ(ErrorOf([&] { Read(full.substr(0, ends[1 + 5] - 3)); }), "unexpected EOF");
  // Ends before its container, or one byte into its frame: no build at
  // all, never an empty one that any folder would pass.
  EXPECT_EQ(ErrorOf([&] { Read(full.substr(0, ends[0])); }), "signature ends before its container");
  EXPECT_EQ(ErrorOf([&] { Read(full.substr(0, ends[0] + 1)); }), "signature ends before its container");
}

// A compressed container of many entries from a few hundred bytes: each
// entry is checked as it is decoded, and no more entries are built than
// the signature's bytes can carry.
TEST(SignatureTest, ContainerBombsAreRefusedAsTheyDecode) {
  testing::RegisterCoders();
  CompressionSettings zstd;
  zstd.Algorithm = CompressionAlgorithm::ZSTD;
  zstd.Quality = 19;
  auto signature_of = [&](const tlc::File& entry, int n) {
    tlc::Container c;
    c.Files.assign(static_cast<size_t>(n), entry);
    core::io::BufferWriter out;
    auto wc = StartSignature(out, zstd);
    wc->WriteMessage(ContainerMessage(c));
    wc->Close();
    return std::string(out.String());
  };
  const std::string empty_paths = signature_of(tlc::File{}, 200000);
  const std::string same_path = signature_of(tlc::File{.Path = "a"}, 200000);
  EXPECT_LT(empty_paths.size(), 500u);
  EXPECT_LT(same_path.size(), 500u);
  EXPECT_EQ(ErrorOf([&] { Read(empty_paths); }), "tlc: malformed container: file 0 has an empty path");
  // The compressed part (after magic and header) carries the container.
  const int64_t bound = 65536 + 4 * static_cast<int64_t>(same_path.size() - 4 - 7);
  EXPECT_EQ(ErrorOf([&] { Read(same_path); }),
            fmt::format("tlc: malformed container: more than {} entries, more than its stream can carry", bound));
}

TEST(SignatureTest, EmptyContainer) {
  tlc::Container c;
  std::string bytes = WriteSignature(c, {}, CompressionSettings());
  EXPECT_EQ(Hex(bytes), "01 5f ef 0f 02 0a 00 00");
  SignatureInfo info = Read(bytes);
  EXPECT_TRUE(info.Hashes.empty());
  EXPECT_TRUE(info.Container.Files.empty());
}

TEST(SignatureTest, Errors) {
  // A patch is not a signature.
  std::string patch("\x00\x5f\xef\x0f\x00", 5);
  MemSource mem(patch);
  mem.source->Resume(nullptr);
  try {
    ReadSignature(core::Background(), *mem.source);
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "wrong magic (invalid input file)");
    EXPECT_TRUE(core::Is(e, wire::ErrFormat()));
  }
  // GZIP has no coder.
  std::string gzip("\x01\x5f\xef\x0f\x04\x0a\x02\x08\x02", 9);
  EXPECT_EQ(ErrorOf([&] { Read(gzip); }), "no decompressor registered for GZIP");

  // Cancelled before the first file: nothing hashed, the error unwrapped.
  std::vector<std::string> files{"abc"};
  tlc::Container c = ContainerOf(files);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  MemPool pool(files);
  int handed = 0;
  try {
    ComputeSignatureToWriter(ctx, c, pool, nullptr, [&](const wsync::BlockHash&) { handed++; });
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::RootCause(e).Message() == "cancelled" && core::Is(e, werrors::ErrCancelled()));
  }
  EXPECT_EQ(handed, 0);
  EXPECT_EQ(pool.closes, 1);

  // A file the pool cannot open, a writer that fails, a close that fails.
  MemPool failing(files);
  failing.fail_index = 0;
  EXPECT_EQ(ErrorOf([&] { ComputeSignature(core::Background(), c, failing, nullptr); }), "cannot open");
  EXPECT_EQ(failing.closes, 1);
  MemPool ok(files);
  EXPECT_EQ(ErrorOf([&] {
              ComputeSignatureToWriter(core::Background(), c, ok, nullptr,
                                       [](const wsync::BlockHash&) { throw core::New("disk full"); });
            }),
            "disk full");
  MemPool bad_close(files);
  bad_close.fail_close = true;
  EXPECT_EQ(ErrorOf([&] { ComputeSignature(core::Background(), c, bad_close, nullptr); }), "close failed");
}

TEST(SignatureTest, ProgressAndLabels) {
  std::vector<std::string> files{std::string(100, 'a'), std::string(300, 'b')};
  tlc::Container c = ContainerOf(files);
  std::vector<std::string> labels;
  double last = 0;
  state::Consumer consumer;
  consumer.OnProgressLabel = [&](std::string_view l) { labels.emplace_back(l); };
  consumer.OnProgress = [&](double a) {
    EXPECT_GE(a, last);
    last = a;
  };
  MemPool pool(files);
  ComputeSignature(core::Background(), c, pool, &consumer);
  EXPECT_EQ(labels, (std::vector<std::string>{"f0", "f1"}));
  EXPECT_DOUBLE_EQ(last, 1.0);
}

}  // namespace
}  // namespace quarn::pwr::sign_test
