/*
 * Exercises the read-ahead source, which takes the bytes of an inner source in chunks and lends
 * them on through Borrow and Consume. Each test builds known pattern bytes, puts them behind a
 * seek source or a source that fails on purpose, resumes the read-ahead source and compares what
 * comes out. The read-ahead source takes its inner source by reference, so the tests declare the
 * bytes, the reader and the inner source before it; they are then destroyed after it.
 */
#include "keplin/read_ahead_source.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/io/buffer.h"
#include "keplin/seek_source.h"
#include "testing/error_of_test.h"

namespace keplin::read_ahead_test {
namespace {

using Bytes = std::vector<std::byte>;

// The i / 253 term breaks the 256-byte period of i * 31. Without it, bytes 4096 apart would be
// equal and two swapped chunks of that size would go unnoticed; with it they differ by 16 or 17.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::byte>(i * 31 + i / 253);
  return b;
}

// Reads everything in pieces of `step` bytes through Borrow/Consume.
Bytes Drain(Source& s, size_t step) {
  Bytes out;
  for (;;) {
    core::io::ConstByteSpan view = s.Borrow();
    if (view.empty()) return out;
    size_t n = std::min(step, view.size());
    out.insert(out.end(), view.begin(), view.begin() + static_cast<std::ptrdiff_t>(n));
    s.Consume(n);
  }
}

// A source that gives `good` bytes of a pattern, then fails.
class FailingAfter final : public Source {
 public:
  explicit FailingAfter(size_t good) : data_(Pattern(good)) {}
  SourceFeatures Features() const override { return {"failing", ResumeSupportNone}; }
  double Progress() const override { return 0; }
  int64_t Resume(std::shared_ptr<SourceCheckpoint>) override {
    pos_ = 0;
    return 0;
  }
  void SetSourceSaveConsumer(std::shared_ptr<SourceSaveConsumer>) override {}
  void WantSave() override {}
  // Lends at most 5 bytes at a time, so 23 good bytes come as 5, 5, 5, 5 and 3. At the end it
  // throws instead of lending an empty view, which would mean a normal end.
  core::io::ConstByteSpan Borrow() override {
    if (pos_ == data_.size()) throw core::New("disk on fire");
    return core::io::ConstByteSpan(data_).subspan(pos_, std::min<size_t>(5, data_.size() - pos_));
  }
  void Consume(size_t n) override { pos_ += n; }

 private:
  Bytes data_;
  size_t pos_ = 0;
};

TEST(ReadAheadSource, GivesTheInnerBytesAcrossChunkEdges) {
  struct Case {
    size_t size, chunk, chunks, step;
  };
  // The sizes cover an empty source, one byte, exactly one chunk, a short last chunk (100 = 14 * 7
  // + 2) and 256 full chunks. A step of 1000 is larger than a chunk, so Drain then takes whole
  // views.
  for (const Case& c : {Case{0, 7, 1, 3}, Case{1, 7, 1, 1}, Case{7, 7, 1, 7}, Case{100, 7, 2, 3},
                        Case{100, 7, 3, 1000}, Case{1 << 20, 4096, 4, 1500}}) {
    Bytes data = Pattern(c.size);
    core::io::BytesReader rs{core::io::ConstByteSpan(data)};
    auto inner = seeksource::NewWithSize(rs, static_cast<int64_t>(data.size()));
    auto s = NewReadAheadSource(*inner, {.ChunkSize = c.chunk, .Chunks = c.chunks});
    EXPECT_EQ(s->Resume(nullptr), 0);
    EXPECT_EQ(Drain(*s, c.step), data) << c.size << " bytes in chunks of " << c.chunk;
    EXPECT_TRUE(s->Borrow().empty()) << "the end stays the end";
    // An empty seek source reports progress 0.0, not 1.0, so size 0 is left out.
    if (c.size > 0) {
      EXPECT_EQ(s->Progress(), 1.0);
    }
    // Again from the start.
    EXPECT_EQ(s->Resume(nullptr), 0);
    // The changed step moves the Consume borders against the chunk edges in the second pass.
    EXPECT_EQ(Drain(*s, c.step + 1), data);
  }
}

TEST(ReadAheadSource, AFailureComesAfterTheBytesBeforeIt) {
  FailingAfter inner(23);
  auto s = NewReadAheadSource(inner, {.ChunkSize = 8, .Chunks = 2});
  s->Resume(nullptr);
  Bytes got;
  // Drain leaves by the exception, so got is never assigned; the good bytes have to be collected
  // separately below.
  std::string err = testing_support::ErrorOf([&] { got = Drain(*s, 3); });
  EXPECT_EQ(err, "disk on fire");
  Bytes buf(64);
  size_t n = 0;
  std::string again = testing_support::ErrorOf([&] {
    while (size_t k = s->Read(buf)) n += k;
  });
  EXPECT_EQ(again, "disk on fire") << "the failure stays";
  // Drain threw after taking every good byte.
  s->Resume(nullptr);
  // Declared outside the try so that the bytes taken before the throw survive it.
  Bytes partial;
  try {
    for (;;) {
      auto view = s->Borrow();
      partial.insert(partial.end(), view.begin(), view.end());
      s->Consume(view.size());
    }
  } catch (const core::Error&) {
    // The failure is what the test waits for; what came before it is checked below.
  }
  EXPECT_EQ(partial, Pattern(23));
}

TEST(ReadAheadSource, RefusesCheckpointsAndReadsBeforeResume) {
  Bytes data = Pattern(10);
  core::io::BytesReader rs{core::io::ConstByteSpan(data)};
  auto inner = seeksource::NewWithSize(rs, 10);
  auto s = NewReadAheadSource(*inner);
  EXPECT_EQ(testing_support::ErrorOf([&] { s->Borrow(); }), ErrUninitializedSource().Message());
  EXPECT_EQ(testing_support::ErrorOf([&] { s->Resume(std::make_shared<SourceCheckpoint>()); }),
            "read-ahead source: can't resume from a checkpoint");
  EXPECT_EQ(s->Features().ResumeSupport, ResumeSupportNone);
  s->WantSave();  // dropped, never served
  // The two refused calls above must leave the source usable: a plain Resume still gives all ten
  // bytes.
  s->Resume(nullptr);
  EXPECT_EQ(Drain(*s, 4), data);
}

TEST(ReadAheadSource, StopsWhenDroppedPartWay) {
  Bytes data = Pattern(1 << 20);
  core::io::BytesReader rs{core::io::ConstByteSpan(data)};
  auto inner = seeksource::NewWithSize(rs, static_cast<int64_t>(data.size()));
  auto s = NewReadAheadSource(*inner, {.ChunkSize = 1024, .Chunks = 2});
  s->Resume(nullptr);
  // Ten bytes leave the first chunk partly used, and two chunks of 1024 bytes hold only a small
  // part of the 1048576.
  std::byte b[10];
  ASSERT_EQ(s->Read(b), 10u);
  s.reset();  // the thread waits for a free chunk: it must end, not hang
}

}  // namespace
}  // namespace keplin::read_ahead_test
