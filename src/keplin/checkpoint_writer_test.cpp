#include "keplin/checkpoint_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "keplin/crash_resume_test_util.h"
#include "keplin/foldersink.h"
#include "testing/error_of_test.h"

namespace keplin {
namespace {

using testing::ReadFile;
using testing::TempDir;

// What the file holds now; "(none)" when it is not there.
std::string Content(const std::string& path) {
  return std::filesystem::exists(path) ? ReadFile(path) : "(none)";
}

using testing_support::ErrorOf;

TEST(CheckpointWriter, FileIsReplacedOnlyAfterItsSyncReturned) {
  TempDir tmp;
  const std::string path = tmp / "state.json";
  std::promise<void> started, gate;
  std::shared_future<void> open = gate.get_future().share();
  std::vector<std::string> seen;  // the file as each job found it when done
  CheckpointWriter w(path);

  w.Write("one", [&] {
    started.set_value();
    open.wait();
    seen.push_back("1:" + Content(path));
  });
  started.get_future().wait();
  // Queued while the first sync is still running: "two" is superseded by
  // "three", but both their syncs run, in order, before "three" lands.
  w.Write("two", [&] { seen.push_back("2:" + Content(path)); });
  w.Write("three", [&] { seen.push_back("3:" + Content(path)); });
  EXPECT_EQ(Content(path), "(none)");
  gate.set_value();
  w.Flush();

  EXPECT_EQ(seen, (std::vector<std::string>{"1:(none)", "2:one", "3:one"}));
  EXPECT_EQ(Content(path), "three");
  EXPECT_EQ(w.Written(), 2);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644 & ~CurrentUmask()));
  w.Close();
}

TEST(CheckpointWriter, FailedSyncIsReportedAndNothingIsWrittenAfterIt) {
  TempDir tmp;
  const std::string path = tmp / "state.json";
  const std::string failure = "sync a.bin: input/output error";
  CheckpointWriter w(path);
  w.Write("good", {});
  w.Flush();

  w.Write("claims unsynced bytes", [&] { throw core::New(failure); });
  // The failure comes out of whatever is called next, and again after that:
  // what the sync covered is not known to be on disk.
  struct Step {
    const char* name;
    std::function<void()> call;
  };
  const Step steps[] = {
      {"flush", [&] { w.Flush(); }},
      {"write", [&] { w.Write("later", {}); }},
      {"close", [&] { w.Close(); }},
      {"close again", [&] { w.Close(); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(ErrorOf(s.call), failure);
  }
  EXPECT_EQ(Content(path), "good");
  EXPECT_EQ(w.Written(), 1);
}

TEST(CheckpointWriter, FailedReplacementIsReportedOnceThenRetried) {
  TempDir tmp;
  const std::string path = tmp / "missing/state.json";
  CheckpointWriter w(path);
  bool synced = false;
  w.Write("first", [&] { synced = true; });
  std::string err = ErrorOf([&] { w.Flush(); });
  EXPECT_NE(err.find("no such file or directory"), std::string::npos) << err;
  EXPECT_TRUE(synced);
  EXPECT_EQ(ErrorOf([&] { w.Flush(); }), "no error");

  std::filesystem::create_directories(tmp / "missing");
  w.Write("second", {});
  w.Close();
  EXPECT_EQ(Content(path), "second");
  EXPECT_EQ(ErrorOf([&] { w.Write("after close", {}); }), "checkpoint " + path + ": file already closed");
}

TEST(CheckpointWriter, DestructionWritesWhatIsQueuedAndJoins) {
  TempDir tmp;
  const std::string path = tmp / "state.json";
  std::promise<void> gate;
  std::thread opener;
  {
    CheckpointWriter w(path);
    w.Write("last", [f = gate.get_future().share()] { f.wait(); });
    // Opened only once the owner is already being destroyed.
    opener = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      gate.set_value();
    });
  }
  opener.join();
  EXPECT_EQ(Content(path), "last");
}

TEST(CheckpointWriter, FolderSinkJobSyncsAfterTheWriterClosed) {
  TempDir tmp;
  FolderSink sink(tmp / "out");
  auto entry = std::make_shared<Entry>();
  entry->CanonicalPath = "a.bin";
  entry->Kind = EntryKindFile;
  entry->Mode = 0644;
  std::shared_ptr<EntryWriter> writer = sink.GetWriter(entry);
  writer->Write(core::io::AsBytes(std::string_view("abc")));
  SyncFunc job = writer->SyncLater();
  ASSERT_TRUE(job);
  writer->Close();
  sink.Close();
  job();  // its own descriptor is still open
  EXPECT_EQ(ReadFile(tmp / "out/a.bin"), "abc");
  EXPECT_EQ(ErrorOf([&] { writer->SyncLater(); }), "sync " + tmp / "out/a.bin" + ": file already closed");
}

}  // namespace
}  // namespace keplin
