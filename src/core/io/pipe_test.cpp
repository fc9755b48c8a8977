/*
 * Runs both ends of a pipe against each other, mostly with the writer on its own thread, because a
 * write blocks until the readers have taken its bytes. Task carries the writing side: it keeps a
 * thrown Error and raises a flag, so a test can tell a write that still waits from one that ended,
 * and how. Several tests sleep briefly so that a write is pending before the main thread reads or
 * closes.
 */
#include "core/io/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/io/buffer.h"

namespace core::io {
namespace {

using namespace std::chrono_literals;

std::string PipeText(ConstByteSpan b) { return std::string(AsString(b)); }

// Runs f on a thread and reports the error it threw (or nullopt).
struct Task {
  template <class F>
  explicit Task(F f)
      : thread([this, f]() mutable {
          // Only core Error is caught; another exception type would leave the thread function and
          // end the process.
          try {
            f();
          } catch (const Error& e) {
            err = e;
          }
          // Set after success and after a caught error alike, so false means that f is still
          // running or has not started.
          done = true;
        }) {}
  // Call it once per Task. The join makes err readable without a lock, and a std::thread destroyed
  // unjoined ends the process.
  std::optional<Error> Wait() {
    thread.join();
    return err;
  }
  std::optional<Error> err;
  std::atomic<bool> done{false};
  // Declared last: members are initialised in declaration order, so err and done exist before the
  // thread that writes them starts.
  std::thread thread;
};

TEST(PipeTest, WriteBlocksUntilReadersTookAll) {
  auto [r, w] = Pipe();
  std::string text(10000, 'p');
  // The init-capture makes a plain reference, since a structured binding cannot be captured
  // directly before C++20.
  Task writer([&w = w, &text] {
    w.Write(AsBytes(text));
    w.Write(AsBytes("tail"));
    w.Close();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writer.done);  // nobody read yet
  std::vector<std::byte> small(3);
  EXPECT_EQ(r.Read(small), 3u);  // a read takes at most what fits
  // Three of the 10000 bytes are gone, so 9997 bytes and "tail" remain; the boundary between the
  // two writes does not show.
  EXPECT_EQ(ReadAllString(r), text.substr(3) + "tail");
  EXPECT_EQ(writer.Wait(), std::nullopt);
  EXPECT_EQ(r.Read(small), 0u);  // stays at end of stream
}

TEST(PipeTest, WriterCloseWithErrorReachesReader) {
  auto [r, w] = Pipe();
  Task writer([&w = w] {
    w.Write(AsBytes("abc"));
    w.CloseWithError(New("decoder failed"));
  });
  std::vector<std::byte> buf(10);
  EXPECT_EQ(r.Read(buf), 3u);
  // Two rounds show that the error stays and is not used up by the first Read that throws it.
  for (int i = 0; i < 2; ++i) {
    try {
      r.Read(buf);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "decoder failed");
    }
  }
  EXPECT_EQ(writer.Wait(), std::nullopt);
  // If this replaced the error, the Read below would return 0 instead of throwing.
  w.Close();  // later closes change nothing
  EXPECT_THROW(r.Read(buf), Error);
}

TEST(PipeTest, ReaderCloseFailsPendingAndLaterWrites) {
  auto [r, w] = Pipe();
  Task writer([&w = w] { w.Write(AsBytes("never read")); });
  std::this_thread::sleep_for(20ms);
  r.Close();
  std::optional<Error> err = writer.Wait();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrClosedPipe()));
  EXPECT_EQ(err->Message(), "io: read/write on closed pipe");
  EXPECT_THROW(w.Write(AsBytes("x")), Error);
  std::vector<std::byte> buf(4);
  EXPECT_THROW(r.Read(buf), Error);  // reading after one's own close
  r.Close();                         // twice is harmless
}

TEST(PipeTest, ReaderCloseWithErrorIsWhatWriterSees) {
  auto [r, w] = Pipe();
  // Closing comes before the write, so Write throws at once and needs no thread of its own.
  r.CloseWithError(New("consumer gave up"));
  try {
    w.Write(AsBytes("x"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "consumer gave up");
  }
}

TEST(PipeTest, WriterClosedFromAnotherThreadAbortsWrite) {
  auto [r, w] = Pipe();
  Task writer([&w = w] { w.Write(AsBytes("stuck")); });
  std::this_thread::sleep_for(20ms);
  w.Close();
  std::optional<Error> err = writer.Wait();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrClosedPipe()));
  std::vector<std::byte> buf(8);
  // The bytes of the aborted write are withdrawn: the reader gets the end of the stream, not
  // "stuck".
  EXPECT_EQ(r.Read(buf), 0u);
}

TEST(PipeTest, DestroyedWriterIsNotACleanEnd) {
  auto ends = Pipe();
  // Both ends are moved out of the struct so that the writer can die in the inner scope while the
  // reader lives on.
  PipeReader r = std::move(ends.reader);
  { PipeWriter gone = std::move(ends.writer); }
  std::vector<std::byte> buf(4);
  try {
    r.Read(buf);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrClosedPipe()));
  }
}

TEST(PipeTest, ConcurrentWritesAreHandedOverWhole) {
  auto [r, w] = Pipe();
  std::string a(5000, 'a'), b(5000, 'b');
  Task wa([&w = w, &a] { w.Write(AsBytes(a)); });
  Task wb([&w = w, &b] { w.Write(AsBytes(b)); });
  std::string got;
  // 777 does not divide 5000 (6 * 777 = 4662, 338 left), so each write needs several reads,
  // between which the other write could slip in if writes were not serialised.
  std::vector<std::byte> buf(777);
  while (got.size() < 10000) got += PipeText(ConstByteSpan(buf).first(r.Read(buf)));
  EXPECT_EQ(wa.Wait(), std::nullopt);
  EXPECT_EQ(wb.Wait(), std::nullopt);
  // Either thread may win the race to write first; only a mixture of the two is wrong.
  EXPECT_TRUE(got == a + b || got == b + a);
}

TEST(MultiPipeTest, EveryReaderSeesWholeStream) {
  auto ends = MultiPipe(3);
  std::string text;
  // Running numbers make a lost, repeated or swapped chunk visible, which a text of equal letters
  // would hide.
  for (int i = 0; i < 2000; ++i) text += std::to_string(i) + ",";
  Task writer([&w = ends.writer, &text] {
    // The text has 8890 bytes, which makes nine writes, the last one of 890 bytes.
    for (size_t i = 0; i < text.size(); i += 1000) w.Write(AsBytes(std::string_view(text).substr(i, 1000)));
    w.Close();
  });
  std::string got[3];
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    // i is captured by value because the loop changes it while the threads run; each thread fills
    // its own string.
    readers.emplace_back([&, i] { got[i] = ReadAllString(ends.readers[size_t(i)]); });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(writer.Wait(), std::nullopt);
  for (const std::string& g : got) EXPECT_EQ(g, text);
}

TEST(MultiPipeTest, WriterWaitsForSlowestReader) {
  auto ends = MultiPipe(2);
  Task writer([&w = ends.writer] { w.Write(AsBytes("chunk")); });
  // The limit ends ReadAllString after "chunk". Reading the pipe directly would wait for a further
  // write or a close that never comes.
  LimitedReader first(ends.readers[0], 5);
  EXPECT_EQ(ReadAllString(first), "chunk");
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writer.done);  // reader 1 has not taken it yet
  std::vector<std::byte> buf(10);
  EXPECT_EQ(ends.readers[1].Read(buf), 5u);
  EXPECT_EQ(writer.Wait(), std::nullopt);
}

TEST(MultiPipeTest, EarlyClosingReaderDropsOut) {
  auto ends = MultiPipe(2);
  Task writer([&w = ends.writer] {
    w.Write(AsBytes("one"));
    w.Write(AsBytes("two"));
    w.Close();
  });
  std::vector<std::byte> buf(1);
  EXPECT_EQ(ends.readers[0].Read(buf), 1u);  // takes part of the first chunk
  // "ne" is still untaken here; the close must release the write from waiting for it.
  ends.readers[0].Close();
  EXPECT_EQ(ReadAllString(ends.readers[1]), "onetwo");
  EXPECT_EQ(writer.Wait(), std::nullopt);
}

TEST(MultiPipeTest, AllReadersClosedFailsWrite) {
  auto ends = MultiPipe(2);
  Task writer([&w = ends.writer] { w.Write(AsBytes("lost")); });
  std::this_thread::sleep_for(10ms);
  ends.readers[0].Close();
  // After the first close the write still waits for reader 1; this one leaves nobody to take the
  // chunk.
  ends.readers[1].Close();
  std::optional<Error> err = writer.Wait();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrClosedPipe()));
}

TEST(MultiPipeTest, ReaderErrorStopsWriterDespiteOthers) {
  auto ends = MultiPipe(2);
  Task writer([&w = ends.writer] { w.Write(AsBytes("x")); });
  std::this_thread::sleep_for(10ms);
  // Reader 1 stays open, so a plain Close here would leave the write waiting.
  ends.readers[0].CloseWithError(New("tap failed"));
  std::optional<Error> err = writer.Wait();
  ASSERT_TRUE(err);
  EXPECT_STREQ(err->what(), "tap failed");
}

TEST(MultiPipeTest, WriterErrorReachesEveryReader) {
  auto ends = MultiPipe(2);
  ends.writer.CloseWithError(New("upstream broke"));
  std::vector<std::byte> buf(4);
  for (PipeReader& r : ends.readers) {
    try {
      r.Read(buf);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "upstream broke");
    }
  }
}

TEST(MultiPipeTest, NewReaderSeesFromNextWrite) {
  auto [r0, w] = Pipe();
  PipeReader early = w.NewReader();
  Task writer([&w = w] {
    w.Write(AsBytes("first"));
    w.Write(AsBytes("second"));
    w.Close();
  });
  std::vector<std::byte> buf(2);
  // Three bytes of "first" remain for r0 and early has taken none, so this write is still pending
  // when late joins.
  EXPECT_EQ(r0.Read(buf), 2u);  // "first" is on offer now
  PipeReader late = w.NewReader();
  std::string late_got, r0_got;
  // The three readers must run at the same time: "second" is complete only when all of them took
  // it, so reading one after another would block.
  std::thread t1([&] { late_got = ReadAllString(late); });
  std::thread t2([&r0 = r0, &r0_got] { r0_got = ReadAllString(r0); });
  EXPECT_EQ(ReadAllString(early), "firstsecond");
  t1.join();
  t2.join();
  EXPECT_EQ(r0_got, "rstsecond");
  EXPECT_EQ(late_got, "second");
  EXPECT_EQ(writer.Wait(), std::nullopt);
}

}  // namespace
}  // namespace core::io
