/*
 * Runs the save consumer against real files in a temporary folder made for each test. A fake clock
 * moves the interval and a cancellable context brings about the stop answer, so the timing test
 * never sleeps. The checkpoint is read back through Load and also as raw text, which pins the
 * format and not just the round trip. Warnings are collected in log_, while sync and load failures
 * are expected as exceptions.
 */
#include "installer/archive/intervalsaveconsumer/intervalsaveconsumer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/clock.h"
#include "core/error.h"
#include "keplin/keplin.h"
#include "quarn/state/consumer.h"

namespace installer::archive::intervalsaveconsumer {
namespace {

namespace fs = std::filesystem;

class IntervalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keplin::RegisterTypes();
    // Process id and test name keep tests that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("isc-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c_.OnMessage = [this](std::string_view level, std::string_view msg) {
      log_.push_back(std::string(level) + ": " + std::string(msg));
    };
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path() const { return (dir_ / "install-state.dat").string(); }
  static keplin::ExtractorCheckpoint Checkpoint(int64_t offset) {
    keplin::ExtractorCheckpoint cp;
    cp.SourceCheckpoint = std::make_shared<keplin::SourceCheckpoint>();
    cp.SourceCheckpoint->Offset = offset;
    cp.EntryIndex = 3;
    cp.Progress = 0.25;
    return cp;
  }

  fs::path dir_;
  quarn::state::Consumer c_;
  std::vector<std::string> log_;
};

TEST_F(IntervalTest, SavesOncePerIntervalAndStopsWhenCancelled) {
  auto clock = std::make_shared<core::FakeClock>();
  auto [ctx, cancel] = core::WithCancel(core::WithClock(core::Background(), clock));
  SaveConsumer sc(Path(), kDefaultInterval, &c_, ctx);
  EXPECT_EQ(sc.Load(), nullptr);  // no file: no checkpoint, no error
  // The interval counts from construction, so nothing is due yet even though nothing was ever
  // saved.
  EXPECT_FALSE(sc.ShouldSave(1 << 20));
  // One millisecond short of the interval of 1000 ms. The next advance reaches it exactly, and
  // equality is enough.
  clock->Advance(core::kMillisecond * 999);
  EXPECT_FALSE(sc.ShouldSave(0));
  clock->Advance(core::kMillisecond);
  EXPECT_TRUE(sc.ShouldSave(0));
  int synced = 0;
  // The sync may run on the writer's thread, so synced is not read until the stop answer further
  // down has waited for it.
  EXPECT_EQ(sc.SaveAfterSync(Checkpoint(4096), [&] { synced++; }), keplin::AfterSaveContinue);
  EXPECT_FALSE(sc.ShouldSave(0));  // the interval starts again at the save
  cancel();
  // The clock has not moved since the save; the cancel alone makes this true.
  EXPECT_TRUE(sc.ShouldSave(0));
  EXPECT_EQ(sc.SaveAfterSync(Checkpoint(8192), [&] { synced++; }), keplin::AfterSaveStop);
  // Stop answers only once the checkpoint to resume from is on disk.
  EXPECT_EQ(synced, 2);
  auto back = sc.Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SourceCheckpoint->Offset, 8192);
  EXPECT_EQ(back->EntryIndex, 3);
  std::ifstream in(Path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Pins the key order, and that an absent entry and absent data are written as null.
  EXPECT_EQ(text, R"({"sourceCheckpoint":{"offset":8192,"data":null},"entryIndex":3,"entry":null,"progress":0.25,"data":null})");
  EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(IntervalTest, FailedSyncFailsTheExtractionFailedReplacementWarns) {
  {
    // Nothing creates the folder "gone", so replacing the file fails while there is no sync that
    // could fail. Close waits for the attempt, which puts the warning in log_ before it is
    // checked.
    SaveConsumer sc((dir_ / "gone" / "state.dat").string(), kDefaultInterval, &c_, core::Background());
    sc.Save(Checkpoint(1));
    sc.Close();
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_.back().rfind("warning: saveconsumer: Could not persist extractor state: ", 0), 0u) << log_.back();
  }
  SaveConsumer sc(Path(), kDefaultInterval, &c_, core::Background());
  // The error is thrown inside the queued job and reaches the test through Close.
  sc.SaveAfterSync(Checkpoint(1), [] { throw core::New("disk on fire"); });
  try {
    sc.Close();
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_NE(std::string(e.Message()).find("disk on fire"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(Path()));  // nothing claims bytes that never reached the disk
}

TEST_F(IntervalTest, LoadFailures) {
  // Well-formed JSON whose kind is unknown, so reading succeeds and decoding is the step that
  // fails.
  std::ofstream(Path()) << R"({"data":{"kind":"NoSuchState","value":{}}})";
  SaveConsumer sc(Path(), kDefaultInterval, &c_, core::Background());
  try {
    sc.Load();
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.Message()).rfind("decoding extractor checkpoint: ", 0), 0u) << e.Message();
  }
  fs::remove(Path());
  // Reading a folder fails with something other than "does not exist", which Load has to throw
  // instead of returning null.
  fs::create_directories(Path());  // a folder where the file goes
  try {
    sc.Load();
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(std::string(e.Message()).rfind("opening extractor checkpoint file: ", 0), 0u) << e.Message();
  }
}

}  // namespace
}  // namespace installer::archive::intervalsaveconsumer
