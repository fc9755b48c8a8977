/*
 * Compares whole rendered tables with the expected text, so a change to any border, blank or line
 * break shows up as a failure.
 */
#include "comm/table.h"

#include <gtest/gtest.h>

namespace comm {
namespace {

// The check mark and bullet take several bytes but one column each. "• #8 (from #7)" is 14 columns
// wide, hence 16 dashes in its rule.
TEST(TableTest, CommandLook) {
  Table t({"Channel", "Upload", "Build", "Version"});
  t.Append({"beta", "#12", "\u2713 #7", "1.2"});
  t.Append({"", "", "\u2022 #8 (from #7)", ""});
  t.Append({"windows", "#13", "No builds yet"});  // short row: the rest empty
  EXPECT_EQ(t.Render(),
            "+---------+--------+----------------+---------+\n"
            "| CHANNEL | UPLOAD | BUILD          | VERSION |\n"
            "+---------+--------+----------------+---------+\n"
            "| beta    | #12    | \u2713 #7           | 1.2     |\n"
            "|         |        | \u2022 #8 (from #7) |         |\n"
            "| windows | #13    | No builds yet  |         |\n"
            "+---------+--------+----------------+---------+\n");
}

TEST(TableTest, HeaderAloneAndWrappedCells) {
  EXPECT_EQ(Table({"Slug", "ID"}).Render(),
            "+------+----+\n"
            "| SLUG | ID |\n"
            "+------+----+\n");

  TableOptions narrow;
  // At 10 characters, "one two three" (13) has to break, while "three four" fits exactly.
  narrow.cell_width = 10;
  narrow.upper_headers = false;
  Table t({"Name", "Note"}, narrow);
  t.Append({"a", "one two three four"});
  EXPECT_EQ(t.Render(),
            "+------+------------+\n"
            "| Name | Note       |\n"
            "+------+------------+\n"
            "| a    | one two    |\n"
            "|      | three four |\n"
            "+------+------------+\n");
}

}  // namespace
}  // namespace comm
