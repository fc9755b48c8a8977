/*
 * Checks how many bytes DoBuffer copies with a live or an ended context, and that a read error
 * reaches the caller with its text intact.
 */
#include "quarn/ctxcopy/ctxcopy.h"

#include <gtest/gtest.h>

#include <string>

#include "core/context.h"
#include "core/io/buffer.h"
#include "quarn/werrors/werrors.h"

namespace quarn::ctxcopy {
namespace {

TEST(DoBufferTest, CopiesAndPollsEvery256KiB) {
  // The context has already ended before the copy starts, so the place where copying stops depends
  // on the poll interval alone.
  auto [ended, cancel] = core::WithCancel(core::Background());
  cancel();
  struct Case {
    size_t size;
    bool ended;
    int64_t want_written;
    bool want_cancelled;
  } cases[] = {
      {0, false, 0, false},
      {100 * 1024, true, 100 * 1024, false},  // no poll below 256 KiB
      {1 << 20, false, 1 << 20, false},
      {1 << 20, true, 17 * 16384, true},      // the first poll, after 17 chunks
  };
  for (const auto& c : cases) {
    const std::string data(c.size, 'x');
    core::io::BytesReader src{std::string_view(data)};
    core::io::BufferWriter dst;
    // The -1 shows that DoBuffer sets the total itself, even for an empty source.
    int64_t written = -1;
    bool cancelled = false;
    try {
      // The empty buffer argument selects the default 16 KiB buffer, on which the 17 chunks
      // (278528 bytes) depend. A cancelled copy throws before this comparison, so the checks after
      // the catch cover its total.
      EXPECT_EQ(DoBuffer(c.ended ? ended : core::Background(), dst, src, {}, &written), c.want_written);
    } catch (const core::Error& e) {
      cancelled = core::Is(e, werrors::ErrCancelled());
    }
    EXPECT_EQ(cancelled, c.want_cancelled) << c.size;
    EXPECT_EQ(written, c.want_written) << c.size;
    EXPECT_EQ(int64_t(dst.Size()), c.want_written) << c.size;
  }
}

TEST(DoBufferTest, ErrorsPassUnchanged) {
  struct Failing final : core::io::Reader {
    size_t Read(core::io::ByteSpan) override { throw core::New("read broke"); }
  } failing;
  core::io::BufferWriter dst;
  std::byte buf[8];
  try {
    DoBuffer(core::Background(), dst, failing, buf);
    ADD_FAILURE();
  } catch (const core::Error& e) {
    // Comparing the whole text would reveal a prefix added on the way.
    EXPECT_STREQ(e.what(), "read broke");
  }
}

}  // namespace
}  // namespace quarn::ctxcopy
