/*
 * Checks the sink with a writer on a second thread and the reader on the test's own, since a write
 * waits for its reader. The cases cover a whole stream, a stream ended by an error, and a reader
 * that leaves early.
 */
#include "trund/szextractor/singlefilesink/singlefilesink.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/io/pipe.h"

namespace trund::szextractor::singlefilesink {
namespace {

// Gathers the stream until Read returns 0. The 7-byte buffer is smaller than the 16-byte second
// write, so that write has to be split over at least three reads.
std::string ReadAll(Sink& s) {
  std::string out;
  char buf[7];
  for (;;) {
    size_t n = s.Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(buf), sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

TEST(SingleFileSinkTest, OneWriterIntoThePipe) {
  auto sink = New();
  keplin::Entry dir;
  EXPECT_NO_THROW(sink->Mkdir(dir));
  EXPECT_NO_THROW(sink->Symlink(dir, "x"));
  EXPECT_NO_THROW(sink->Preallocate(dir));
  EXPECT_NO_THROW(sink->Nuke());
  auto entry = std::make_shared<keplin::Entry>();
  auto w = sink->GetWriter(entry);
  try {
    sink->GetWriter(entry);
    ADD_FAILURE() << "second writer";
  } catch (const core::Error& err) {
    EXPECT_STREQ(err.what(), "singleFileSink: already returned a writer");
  }
  std::thread writer([&] {
    w->Write(core::io::AsBytes("hello, "));
    // An empty write must not reach the reader as a read of 0, which ReadAll would take for the
    // end, returning only "hello, ".
    w->Write(core::io::AsBytes(""));
    w->Sync();
    w->Write(core::io::AsBytes("single file sink"));
    // The writer's close does not end the stream; the sink's does.
    w->Close();
    sink->Close();
  });
  EXPECT_EQ(ReadAll(*sink), "hello, single file sink");
  writer.join();
  // 7 + 0 + 16 bytes; read after the join, when the writer thread no longer changes the entry.
  EXPECT_EQ(entry->WriteOffset, 23);
}

TEST(SingleFileSinkTest, FailureReachesTheReader) {
  auto sink = New();
  auto w = sink->GetWriter(std::make_shared<keplin::Entry>());
  std::thread writer([&] {
    w->Write(core::io::AsBytes("part"));
    w->Close();
    sink->CloseWithError(core::New("decoder broke"));
    // This later close must not turn the error into a normal end of stream.
    sink->Close();
  });
  char buf[16];
  EXPECT_EQ(sink->Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(buf), sizeof buf)), 4u);
  try {
    sink->Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(buf), sizeof buf));
    ADD_FAILURE() << "clean end after a failure";
  } catch (const core::Error& err) {
    EXPECT_STREQ(err.what(), "decoder broke");
  }
  writer.join();
}

TEST(SingleFileSinkTest, ReaderLeavingReleasesTheWriter) {
  auto sink = New();
  auto w = sink->GetWriter(std::make_shared<keplin::Entry>());
  std::thread writer([&] {
    EXPECT_THROW(w->Write(core::io::AsBytes("nobody reads this")), core::Error);
  });
  // May run before or during the write; either way the write must throw, or the join would hang.
  sink->CloseRead();
  writer.join();
}

}  // namespace
}  // namespace trund::szextractor::singlefilesink
