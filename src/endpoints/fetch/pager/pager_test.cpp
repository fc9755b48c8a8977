/*
 * Pins the cursor text and the paging arithmetic without a database: Prepare is checked by its
 * rendered SQL, and Finish is handed a row count in place of real results. Encoded cursors are
 * compared literally, so a change of format shows up here.
 */
#include "endpoints/fetch/pager/pager.h"

#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

namespace endpoints::fetch::pager {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Cursor, EncodesTheOffsetRecordInStandardBase64) {
  EXPECT_EQ(CursorInfo{20}.Encode(), "eyJvZmZzZXQiOjIwfQ==");
  EXPECT_EQ(CursorInfo{2}.Encode(), "eyJvZmZzZXQiOjJ9");
  EXPECT_EQ(CursorInfo::Decode("eyJvZmZzZXQiOjIwfQ==").Offset, 20);
}

// Covers each way to fall back to offset 0: bad base64, JSON that is no object, a value that is no
// integer, and a negative one. The last two rows are valid cursors.
TEST(Cursor, MalformedTextReadsAsTheFirstPage) {
  struct Case {
    const char* cursor;
    int64_t offset;
  } cases[] = {
      {"", 0},
      {"not base64!", 0},
      {"eyJvZmZzZXQiOjIwfQ", 0},    // padding missing
      {"eyJvZmZzZXQiOiJ4In0=", 0},  // {"offset":"x"}
      {"eyJvZmZzZXQiOi01fQ==", 0},  // {"offset":-5}
      {"WzFd", 0},                  // [1]
      {"eyJvZmZzZXQiOjEuNX0=", 0},  // {"offset":1.5}
      {"eyJPRkZTRVQiOjd9", 7},      // {"OFFSET":7}: names match without case
      {"eyJvZmZzZXQiOjN9", 3},      // {"offset":3}
  };
  for (const Case& c : cases) EXPECT_EQ(CursorInfo::Decode(c.cursor).Offset, c.offset) << c.cursor;
}

TEST(Page, ProbeRowAndNextCursorSaturate) {
  struct Case {
    int64_t offset, limit;
    size_t rows;
    std::string search;
    size_t kept;
    int64_t next;  // -1: no cursor
  } cases[] = {
      {0, 10, 11, " LIMIT 11 OFFSET 0", 10, 10}, {20, 10, 5, " LIMIT 11 OFFSET 20", 5, -1},
      {0, 10, 10, " LIMIT 11 OFFSET 0", 10, -1},  // exactly limit rows left
      {5, 0, 30, " LIMIT -1 OFFSET 5", 30, -1},   // no limit
      {5, -3, 30, " LIMIT -1 OFFSET 5", 30, -1}, {0, kMax, 3, fmt::format(" LIMIT {} OFFSET 0", kMax), 3, -1},
  };
  // With limit kMax the extra row cannot be added, so the query limit stays at kMax and 3 rows
  // give no cursor.
  for (const Case& c : cases) {
    Page p = Prepare(CursorInfo{c.offset}.Encode(), c.limit, orvane::Search());
    EXPECT_EQ(p.search.String(), c.search);
    size_t n = c.rows;
    std::string next = Finish(p, &n);
    EXPECT_EQ(n, c.kept);
    EXPECT_EQ(next, c.next < 0 ? "" : CursorInfo{c.next}.Encode());
  }
  // The next offset, kMax - 1 + 10, would overflow; it must clamp to kMax and not wrap to a
  // negative value, which would decode as the first page.
  Page far = Prepare(CursorInfo{kMax - 1}.Encode(), 10, orvane::Search());
  size_t n = 11;
  EXPECT_EQ(CursorInfo::Decode(Finish(far, &n)).Offset, kMax);
}

}  // namespace
}  // namespace endpoints::fetch::pager
