/*
 * Runs downloads against a local file and a fake web service, then compares the result's bytes,
 * the log lines and the error thrown. The fixture gives each test its own temporary folder with a
 * source file, a staging folder and a destination. Its Download helper passes the same staging
 * folder and destination on every call, so a test sets up a resume by cutting the destination and
 * writing the checkpoint file before it calls. The near-the-end save test bypasses that helper and
 * drives the extractor directly, to see the offsets saved.
 */
#include "cmd/operate/downloadextractor/downloadextractor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bolvind/errors.h"
#include "core/clock.h"
#include "core/io/os_file.h"
#include "keplin/foldersink.h"
#include "keplin/keplin.h"
#include "quarn/eos/eos.h"
#include "quarn/state/consumer.h"
#include "testing/fake_service_test.h"

namespace cmd::operate::downloadextractor {
namespace {

namespace fs = std::filesystem;

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keplin::RegisterTypes();
    // Process id and test name keep tests that run in parallel processes out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("operate-download-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "stage");
    fs::create_directories(dir_ / "out");
    data_.resize(300'000);
    // The pattern repeats only every 2048 bytes, so data resumed at a wrong offset would nearly
    // always differ. Byte 1 is 7919 >> 3 = 989, cut to 221. The digest test's service script
    // repeats this formula and must change with it.
    for (size_t i = 0; i < data_.size(); i++) data_[i] = static_cast<char>((i * 7919) >> 3);
    std::ofstream(dir_ / "src.bin", std::ios::binary) << data_;
    c_.OnMessage = [this](std::string_view level, std::string_view msg) {
      std::lock_guard lock(mu_);
      log_.push_back(std::string(level) + ": " + std::string(msg));
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Dest() const { return (dir_ / "out" / "game.bin").string(); }
  std::string State() const { return (dir_ / "stage" / "download-state.dat").string(); }
  std::string ReadDest() const {
    std::ifstream in(Dest(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Matches a whole line, level prefix included, not a part of one.
  bool Logged(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }
  void Download(core::io::File& f, const core::Context& ctx = core::Background()) {
    DownloadInstallSource(&c_, (dir_ / "stage").string(), ctx, f, Dest());
  }

  fs::path dir_;
  std::string data_;
  quarn::state::Consumer c_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(DownloadTest, LocalFileFromScratchThenFromCheckpoint) {
  auto src = core::io::Open((dir_ / "src.bin").string());
  Download(src);
  EXPECT_EQ(ReadDest(), data_);
  // 300,000 / 1024 = 292.97.
  EXPECT_TRUE(Logged("info: ⇓ Pre-allocating 292.97 KiB on disk"));
  EXPECT_TRUE(Logged("info: ↻ Resuming @ 0 B"));
  EXPECT_TRUE(Logged("info: Not performing integrity checks (not an HTTP resource)"));

  // A checkpoint at 1000 bytes: those stay, the rest is appended.
  fs::resize_file(Dest(), 1000);
  // Both offsets equal the length the destination was just cut to; the entry's size is that of the
  // full source.
  std::ofstream(State()) << R"({"sourceCheckpoint":{"offset":1000,"data":null},"entryIndex":0,)"
                            R"("entry":{"canonicalPath":"game.bin","kind":2,"mode":420,"compressedSize":0,)"
                            R"("uncompressedSize":300000,"writeOffset":1000,"linkname":""},"progress":0,"data":null})";
  auto again = core::io::Open((dir_ / "src.bin").string());
  Download(again);
  EXPECT_EQ(ReadDest(), data_);
  EXPECT_TRUE(Logged("info: ↻ Resuming @ 1000 B"));
}

// The three states fail at different points: decoding the text, finding no entry, and resuming the
// source at a negative offset. From the second case on, a complete destination from the case
// before is already there, so starting over must also work on top of an existing file.
TEST_F(DownloadTest, DamagedCheckpointsStartOver) {
  struct Case {
    std::string state;
    std::string warning_prefix;
  } cases[] = {
      {"garbage", "warning: Could not load checkpoint: decoding extractor checkpoint: "},
      {R"({"sourceCheckpoint":{"offset":5},"entry":null})", "warning: Invalid checkpoint, starting over"},
      {R"({"sourceCheckpoint":{"offset":-5},"entry":{"canonicalPath":"game.bin","kind":2,"uncompressedSize":300000}})",
       "warning: Could not resume source, starting over: "},
  };
  for (const auto& c : cases) {
    log_.clear();
    std::ofstream(State()) << c.state;
    auto src = core::io::Open((dir_ / "src.bin").string());
    Download(src);
    EXPECT_EQ(ReadDest(), data_);
    bool found = false;
    // rfind from position 0 is a starts-with test; the rest of the line is error text that may
    // vary.
    for (const auto& l : log_) found |= l.rfind(c.warning_prefix, 0) == 0;
    EXPECT_TRUE(found) << c.warning_prefix;
  }
}

// The context is cancelled before the copy begins. At this source size a live context would bring
// no save, as the near-the-end test shows, so the checkpoint expected here depends on the
// exception for cancelled operations.
TEST_F(DownloadTest, CancelSavesThenAnswers499) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  auto src = core::io::Open((dir_ / "src.bin").string());
  try {
    Download(src, ctx);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_TRUE(bolvind::IsCode(e, bolvind::CodeOperationCancelled)) << e.Message();
  }
  EXPECT_TRUE(fs::exists(State()));  // the checkpoint to resume from stays
}

// Wants a save after every chunk and records the offsets saved.
struct EagerSaveConsumer final : keplin::SaveConsumer {
  std::vector<int64_t> offsets;
  bool ShouldSave(int64_t) override { return true; }
  // Answering "continue" lets the copy run to its end; a stop would make Resume throw.
  keplin::AfterSaveAction Save(const keplin::ExtractorCheckpoint& c) override {
    offsets.push_back(c.SourceCheckpoint->Offset);
    return keplin::AfterSaveContinue;
  }
};

// No save starts once less is left than was copied since the last one (the
// end comes first), unless the operation is cancelled.
TEST_F(DownloadTest, NoSaveNearTheEndUnlessCancelled) {
  data_.assign(2 << 20, 'x');
  std::ofstream(dir_ / "src.bin", std::ios::binary | std::ios::trunc) << data_;
  // Cancelling only lifts the near-the-end rule here. It does not stop the copy, because the save
  // consumer answers "continue", so this case still expects the whole file.
  auto [cancelled, cancel] = core::WithCancel(core::Background());
  cancel();
  // Named because the cases keep its address, which is also compared below to tell the live
  // context from the cancelled one.
  const core::Context background = core::Background();
  struct Case {
    const char* name;
    size_t size;
    const core::Context* ctx;
    bool saves;
  } cases[] = {
      {"large", data_.size(), &background, true},
      {"one chunk and a tail", 300'000, &background, false},
      {"one chunk and a tail, cancelled", 300'000, &cancelled, true},
  };
  for (const Case& c : cases) {
    // Sizes may only stay equal or shrink from case to case: growing the file would fill it with
    // zeros, which data_ does not hold.
    fs::resize_file(dir_ / "src.bin", c.size);
    auto src = core::io::Open((dir_ / "src.bin").string());
    auto eager = std::make_shared<EagerSaveConsumer>();
    keplin::FolderSink sink((dir_ / "out").string());
    DownloadExtractor ex(src, "game.bin");
    ex.SetSaveConsumer(eager);
    ex.SetContext(c.ctx);
    ex.Resume(nullptr, sink);
    sink.Close();
    EXPECT_EQ(ReadDest(), data_.substr(0, c.size)) << c.name;
    EXPECT_EQ(!eager->offsets.empty(), c.saves) << c.name;
    // Two saves are needed to know the step between them. With saves at 1,000,000 and 1,500,000 of
    // 2,097,152 bytes, 597,152 are left, at least the step of 500,000, so the last save was due.
    // Saves at 1,100,000 and 1,600,000 would leave 497,152 and fail.
    if (c.ctx == &background && eager->offsets.size() >= 2) {
      const int64_t last = eager->offsets.back();
      const int64_t step = last - eager->offsets[eager->offsets.size() - 2];
      EXPECT_GE(static_cast<int64_t>(c.size) - last, step) << c.name;
    }
  }
}

TEST_F(DownloadTest, IntegrityFailuresRetryOnTheClockThenGiveUp) {
  // The declared checksum does not match the body, so each try copies all the bytes and then fails
  // its check.
  testing_support::FakeServiceProcess fake(
      {}, "", "s.put('/g.bin', b'x' * 5000, goog_hash='crc32c=AAAAAA==')");
  auto clock = std::make_shared<core::FakeClock>();
  auto ctx = core::WithClock(core::Background(), clock);
  std::atomic<bool> done{false};
  // Download sleeps on the fake clock in the test's own thread, so another thread has to move the
  // time. The bounded wait lets the loop notice `done` when no timer comes.
  std::jthread advancer([&] {
    while (!done) {
      if (clock->WaitForTimers(1, core::kMillisecond * 50)) clock->Advance(core::kSecond * 1000);
    }
  });
  auto f = quarn::eos::Open(fake.FirstLine());
  try {
    Download(*f, ctx);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.Message()).rfind("download: performing integrity checks: checking size, hashes etc.: ", 0),
              0u)
        << e.Message();
  }
  // Must come before the end of the scope: the jthread joins in its destructor and would otherwise
  // wait forever.
  done = true;
  int restarts = 0;
  for (const auto& l : log_) restarts += l == "warning: Had integrity errors, we have to start over";
  // The tenth failure logs the warning too, before the download gives up.
  EXPECT_EQ(restarts, 10);
}

// The digest is taken while writing; a resume hashes the bytes already on
// disk, so damage below the resume offset is still found.
TEST_F(DownloadTest, DigestCoversBytesWrittenBeforeAResume) {
  testing_support::FakeServiceProcess fake(
      {}, "", "s.put('/g.bin', bytes(((i * 7919) >> 3) & 255 for i in range(300000)), goog_hash=True)");
  const std::string checkpoint =
      R"({"sourceCheckpoint":{"offset":100000,"data":null},"entryIndex":0,)"
      R"("entry":{"canonicalPath":"game.bin","kind":2,"mode":420,"compressedSize":0,)"
      R"("uncompressedSize":300000,"writeOffset":100000,"linkname":""},"progress":0,"data":null})";
  // "whole" must run first: it leaves the complete file that the resumed cases cut to 100,000
  // bytes.
  struct Case {
    const char* name;
    bool resume;
    bool damage;  // a byte below the resume offset flipped
    int restarts;
  } cases[] = {
      {"whole", false, false, 0},
      {"resumed", true, false, 0},
      {"resumed over damage", true, true, 1},
  };
  for (const Case& c : cases) {
    log_.clear();
    if (c.resume) {
      fs::resize_file(Dest(), 100000);
      if (c.damage) {
        // Opening for both reading and writing keeps the contents; writing alone would truncate
        // the file.
        std::fstream f(Dest(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(10);
        // Inverting all the bits guarantees a different byte: 170 becomes 85.
        f.put(static_cast<char>(~data_[10]));
      }
      std::ofstream(State()) << checkpoint;
    }
    auto f = quarn::eos::Open(fake.FirstLine());
    Download(*f);
    EXPECT_EQ(ReadDest(), data_) << c.name;
    // 100,000 / 1024 = 97.66. The damaged case logs this as well, since it resumes first and
    // starts over only after the check fails.
    EXPECT_EQ(Logged("info: ↻ Resuming @ 97.66 KiB"), c.resume) << c.name;
    int restarts = 0;
    for (const auto& l : log_) restarts += l == "warning: Had integrity errors, we have to start over";
    EXPECT_EQ(restarts, c.restarts) << c.name;
  }
}

TEST_F(DownloadTest, CancelDuringRetryPauseAnswers499) {
  testing_support::FakeServiceProcess fake(
      {}, "", "s.put('/g.bin', b'x' * 5000, goog_hash='crc32c=AAAAAA==')");
  auto clock = std::make_shared<core::FakeClock>();
  auto [ctx, cancel] = core::WithCancel(core::WithClock(core::Background(), clock));
  // A waiting timer means the first try has failed and its retry pause has begun. Nothing advances
  // this clock, so only the cancel can end the pause.
  std::jthread canceller([&, cancel = cancel] {
    clock->WaitForTimers(1);
    cancel();
  });
  auto f = quarn::eos::Open(fake.FirstLine());
  try {
    Download(*f, ctx);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_TRUE(bolvind::IsCode(e, bolvind::CodeOperationCancelled)) << e.Message();
  }
}

}  // namespace
}  // namespace cmd::operate::downloadextractor
