/*
 * Pins down the copy loop's observable contract with in-memory fakes: a reader with a fixed chunk
 * size, a save consumer that records each question and a writer that throws. The copier tests run
 * whole copies and check byte counts, progress calls, save requests and error texts. The last two
 * cover the feature text and the do-nothing consumer.
 */
#include "keplin/extractor.h"

#include <gtest/gtest.h>

#include <string>

#include "core/io/buffer.h"

namespace keplin {
namespace {

// Hands out at most `chunk` bytes per read.
class ChunkReader final : public core::io::Reader {
 public:
  ChunkReader(size_t size, size_t chunk) : left_(size), chunk_(chunk) {}
  size_t Read(core::io::ByteSpan buf) override {
    // Zero once left_ is used up, which ends the copy; that final empty read is counted in `reads`
    // too.
    size_t n = std::min({buf.size(), left_, chunk_});
    std::fill_n(buf.begin(), n, std::byte{'z'});
    left_ -= n;
    ++reads;
    return n;
  }
  int reads = 0;

 private:
  size_t left_;
  size_t chunk_;
};

class Counting final : public SaveConsumer {
 public:
  AfterSaveAction Save(const ExtractorCheckpoint&) override { return AfterSaveContinue; }
  bool ShouldSave(int64_t copied) override {
    asked.push_back(copied);
    return want;
  }
  std::vector<int64_t> asked;
  // Stays false in the progress test, which sets no Savable, so no save is ever requested there.
  bool want = false;
};

class FailingWriter final : public core::io::Writer {
 public:
  void Write(core::io::ConstByteSpan) override { throw core::New("disk on fire"); }
};

TEST(Copier, ProgressOnlyPastEvery512KiB) {
  struct Case {
    size_t size;
    int progress;
  };
  // The counts fit a tally that must exceed 524288 and then restarts from zero. For 5 * 262144 + 1
  // bytes, the third chunk brings it to 786432 (first call), two more reach exactly 524288 (none),
  // and the last byte gives 524289 (second call).
  const Case cases[] = {{0, 0}, {524288, 0}, {524289, 1}, {2 * 524288 + 2, 1}, {5 * 262144 + 1, 2}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.size);
    auto sc = std::make_shared<Counting>();
    Copier c(sc);
    // The reader offers up to 1 MiB, so the copier's own buffer sets the chunk size.
    ChunkReader src(tc.size, 1 << 20);
    core::io::BufferWriter dst;
    int progress = 0;
    CopyParams p;
    p.Src = &src;
    p.Dst = &dst;
    p.EmitProgress = [&] { ++progress; };
    c.Do(p);
    EXPECT_EQ(dst.Size(), tc.size);
    EXPECT_EQ(progress, tc.progress);
    // One question per chunk of at most 256 KiB, none after the end.
    EXPECT_EQ(sc->asked.size(), (tc.size + 262143) / 262144);
  }
}

TEST(Copier, SaveRequestsStopAndErrors) {
  struct Savable final : keplin::Savable {
    void WantSave() override {
      ++wanted;
      // Stops on the second request, after two reads of 1000 bytes, hence the 2000 bytes expected
      // below.
      if (copier != nullptr && wanted == 2) copier->Stop();
    }
    int wanted = 0;
    Copier* copier = nullptr;
  };
  auto sc = std::make_shared<Counting>();
  sc->want = true;
  Copier c(sc);
  Savable s;
  s.copier = &c;
  ChunkReader src(10 * 32768, 1000);
  core::io::BufferWriter dst;
  CopyParams p;
  p.Src = &src;
  p.Dst = &dst;
  p.Savable = &s;
  c.Do(p);
  EXPECT_EQ(s.wanted, 2);
  EXPECT_EQ(dst.Size(), 2000u) << "a stop in the save chain ends the copy before its next read";
  EXPECT_EQ(src.reads, 2);

  FailingWriter bad;
  // Reuses the stopped copier: Do has to clear the stop flag to reach this writer at all.
  p.Dst = &bad;
  try {
    c.Do(p);
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "disk on fire");
  }
  p.Src = nullptr;
  try {
    c.Do(p);
    ADD_FAILURE() << "no error";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Message(), "CopyWithSaver called with nil params");
  }
}

TEST(ExtractorFeatures, Text) {
  ExtractorFeatures zip{"zip", ResumeSupportBlock, true, true, nullptr};
  EXPECT_EQ(ToString(zip), "zip: resume=block +preallocate +randomaccess");
  ExtractorFeatures tar{"tar", ResumeSupportNone, false, false,
                        std::make_shared<SourceFeatures>(SourceFeatures{"xz", ResumeSupportNone})};
  EXPECT_EQ(ToString(tar), "tar: resume=none (via source xz: resume=none)");
}

TEST(NopConsumer, EveryCallbackSet) {
  auto c = NopConsumer();
  ASSERT_TRUE(c->OnProgress && c->OnPauseProgress && c->OnResumeProgress && c->OnProgressLabel && c->OnMessage);
  c->Infof("nothing {}", 1);
  c->Progress(0.5);
}

}  // namespace
}  // namespace keplin
