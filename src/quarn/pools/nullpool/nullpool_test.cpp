/*
 * Walks one null pool through reads, seeks, a refused seek, a writer and an independent reader.
 * The seek checks form a chain in which each result depends on the position before it.
 */
#include "quarn/pools/nullpool/nullpool.h"

#include <gtest/gtest.h>

#include <array>

#include "core/error.h"

namespace quarn::pools::nullpool {
namespace {

TEST(NullPool, ReportsLengthsWithoutBytes) {
  tlc::Container c;
  c.Files = {{.Path = "a", .Size = 4}, {.Path = "b", .Size = 0, .Offset = 4}};
  NullPool pool(c);
  EXPECT_EQ(pool.GetSize(0), 0);
  std::array<std::byte, 10> buf{};
  // A non-zero fill makes a stray write into the buffer visible.
  buf.fill(std::byte{0x5a});
  core::io::Reader& r = pool.GetReader(0);
  EXPECT_EQ(r.Read(buf), 4u);
  EXPECT_EQ(buf[0], std::byte{0x5a});  // the buffer is not written
  EXPECT_EQ(r.Read(buf), 0u);

  core::io::ReadSeeker& s = pool.GetReadSeeker(0);
  EXPECT_EQ(s.Seek(0, core::io::Whence::kEnd), 4);
  EXPECT_EQ(s.Read(buf), 0u);
  // From the end at 4, three back gives 1; two more back would give -1 and is refused.
  EXPECT_EQ(s.Seek(-3, core::io::Whence::kCurrent), 1);
  EXPECT_THROW(s.Seek(-2, core::io::Whence::kCurrent), core::Error);
  EXPECT_EQ(s.Seek(0, core::io::Whence::kCurrent), 1);  // unchanged by the refused seek
  // Three bytes remain between position 1 and size 4.
  EXPECT_EQ(s.Read(buf), 3u);
  EXPECT_EQ(pool.GetReader(1).Read(buf), 0u);
  EXPECT_THROW(pool.GetReader(2), core::Error);

  auto w = pool.GetWriter(0);
  w->Write(buf);
  w->Close();
  auto own = pool.NewReader(0);
  EXPECT_EQ(own->Read(buf), 4u);
  pool.Close();
}

}  // namespace
}  // namespace quarn::pools::nullpool
