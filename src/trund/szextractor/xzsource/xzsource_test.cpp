#include "trund/szextractor/xzsource/xzsource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "trund/szextractor/sztest_util.h"

namespace trund::szextractor::xzsource {
namespace {

using sztest::fs::path;
using ::testing::HasSubstr;

class XzSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new sztest::Scratch("szx_xz");
    const path& d = scratch_->dir;
    // Varied bytes over several pipe chunks.
    std::string data;
    for (uint64_t i = 0; i < 400000; ++i) data += static_cast<char>((i * 7919) % 251);
    data += std::string(500000, 'z');
    sztest::Spit(d / "plain", data);
    ASSERT_EQ(sztest::Sh("xz -k -c " + (d / "plain").string() + " > " + (d / "data.xz").string()), 0);
    // Several blocks, with their sizes in the headers (threaded, which the
    // library decodes on several threads) and without (one thread).
    ASSERT_EQ(sztest::Sh("xz -T2 --block-size=128KiB -k -c " + (d / "plain").string() + " > " + (d / "blocks.xz").string()), 0);
    ASSERT_EQ(sztest::Sh("xz -T1 --block-size=128KiB -k -c " + (d / "plain").string() + " > " + (d / "blocks1.xz").string()), 0);
    sztest::Spit(d / "not.xz", "this is not compressed at all");
  }
  static void TearDownTestSuite() { delete scratch_; }
  static path Dir() { return scratch_->dir; }

  // Everything the source gives, and the error that ended it ("" for a clean end).
  static std::pair<std::string, std::string> Drain(keplin::Source& s) {
    std::string out;
    try {
      for (;;) {
        auto view = s.Borrow();
        if (view.empty()) return {out, ""};
        out.append(core::io::AsString(view));
        s.Consume(view.size());
      }
    } catch (const core::Error& err) {
      return {out, err.what()};
    }
  }
  // A damaged stream is refused at its opening, or its reads end in an
  // error and stay failed. What was decoded before the error (nothing when
  // refused at the opening).
  static std::string DecodedBeforeTheDamage(const path& p) {
    auto file = sztest::OpenFile(p);
    std::unique_ptr<keplin::Source> src;
    try {
      src = New(*file, nullptr);
    } catch (const core::Error& err) {
      EXPECT_THAT(err.what(), HasSubstr("opening xz stream with 7-zip"));
      return "";
    }
    src->Resume(nullptr);
    auto [out, err] = Drain(*src);
    EXPECT_THAT(err, HasSubstr("decompressing xz stream with 7-zip: "));
    EXPECT_THROW(src->Borrow(), core::Error);
    return out;
  }
  static sztest::Scratch* scratch_;
};
sztest::Scratch* XzSourceTest::scratch_ = nullptr;

TEST_F(XzSourceTest, DecodesWholeStream) {
  auto file = sztest::OpenFile(Dir() / "data.xz");
  auto log = std::make_shared<std::string>();
  auto consumer = std::make_shared<quarn::state::Consumer>();
  consumer->OnMessage = [log](std::string_view, std::string_view m) { *log += std::string(m) + "\n"; };
  bool progressed = false;
  consumer->OnProgress = [&](double) { progressed = true; };
  auto src = New(*file, consumer);
  EXPECT_EQ(src->Features().Name, "xz");
  EXPECT_EQ(src->Features().ResumeSupport, keplin::ResumeSupportNone);
  try {
    src->ReadByte();
    ADD_FAILURE() << "read before Resume";
  } catch (const core::Error& err) {
    EXPECT_TRUE(core::Is(err, keplin::ErrUninitializedSource())) << err.what();
  }
  try {
    src->Resume(std::make_shared<keplin::SourceCheckpoint>());
    ADD_FAILURE() << "resumed from a checkpoint";
  } catch (const core::Error& err) {
    EXPECT_STREQ(err.what(), "xzsource doesn't support checkpoints");
  }
  EXPECT_EQ(src->Resume(nullptr), 0);
  auto first = src->ReadByte();
  ASSERT_TRUE(first);
  auto [rest, err] = Drain(*src);
  EXPECT_EQ(err, "");
  EXPECT_EQ(static_cast<char>(*first) + rest, sztest::Slurp(Dir() / "plain"));
  EXPECT_FALSE(src->ReadByte());
  EXPECT_EQ(src->Progress(), 1.0);
  EXPECT_FALSE(progressed);  // progress stays with the source
  EXPECT_THAT(*log, HasSubstr("→ Starting fresh extraction"));
}

TEST_F(XzSourceTest, DamagedStreamIsAnError) {
  std::string good = sztest::Slurp(Dir() / "data.xz");
  struct Case {
    std::string name, bytes;
  };
  std::vector<Case> cases;
  for (size_t cut : {good.size() / 4, good.size() / 2, good.size() - 40, good.size() - 1}) {
    cases.push_back({fmt::format("cut at {}", cut), good.substr(0, cut)});
  }
  for (size_t at : {good.size() / 3, good.size() - 30}) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
    cases.push_back({fmt::format("flip at {}", at), flipped});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sztest::Spit(Dir() / "bad.xz", c.bytes);
    DecodedBeforeTheDamage(Dir() / "bad.xz");
  }
}

TEST_F(XzSourceTest, StreamOfSeveralBlocks) {
  const std::string plain = sztest::Slurp(Dir() / "plain");
  for (const char* name : {"blocks.xz", "blocks1.xz"}) {
    SCOPED_TRACE(name);
    auto file = sztest::OpenFile(Dir() / name);
    auto src = New(*file, nullptr);
    src->Resume(nullptr);
    auto [out, err] = Drain(*src);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out.size(), plain.size());
    EXPECT_TRUE(out == plain);
  }
  // A damaged block in the middle or at the end fails the stream, however
  // many blocks were decoded beside it.
  const std::string good = sztest::Slurp(Dir() / "blocks.xz");
  for (size_t at : {good.size() / 2, good.size() - 100}) {
    SCOPED_TRACE(at);
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
    sztest::Spit(Dir() / "badblocks.xz", flipped);
    EXPECT_LT(DecodedBeforeTheDamage(Dir() / "badblocks.xz").size(), plain.size());
  }
  // A reader that stops early releases every decoding thread.
  auto file = sztest::OpenFile(Dir() / "blocks.xz");
  auto src = New(*file, nullptr);
  src->Resume(nullptr);
  char buf[100];
  EXPECT_GT(src->Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(buf), sizeof buf)), 0u);
  src.reset();
}

TEST_F(XzSourceTest, NotXz) {
  auto file = sztest::OpenFile(Dir() / "not.xz");
  try {
    New(*file, nullptr);
    ADD_FAILURE() << "opened";
  } catch (const core::Error& err) {
    EXPECT_STREQ(err.what(), "opening xz stream with 7-zip: could not open with 7-zip, tried [.xz signature]");
  }
}

TEST_F(XzSourceTest, AbandonedEarly) {
  auto file = sztest::OpenFile(Dir() / "data.xz");
  auto src = New(*file, nullptr);
  src->Resume(nullptr);
  char buf[100];
  EXPECT_GT(src->Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(buf), sizeof buf)), 0u);
  src.reset();  // returns only once the task is released and joined
}

}  // namespace
}  // namespace trund::szextractor::xzsource
