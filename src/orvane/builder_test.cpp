/*
 * Compares the exact SQL text and the argument counts that conditions, search tails and whole
 * statements produce. No database is involved, so a change in spacing, order or parentheses shows
 * up as a plain text difference. The helper R renders a condition into a fresh Rendered for the
 * two condition tests.
 */
#include "orvane/builder.h"

#include "core/error.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

Rendered R(const Cond& c) {
  Rendered r;
  c.Render(&r.sql, &r.args);
  return r;
}

// Text and validity are checked apart because they can differ: an In without values is not Valid,
// yet it renders 0=1.
TEST(Cond, Rendering) {
  struct Case {
    Cond cond;
    const char* sql;
    size_t args;
    bool valid;
  } cases[] = {
      {Cond(), "", 0, false},
      {Eq({{"b", 1}, {"a", "x"}}), "a=? AND b=?", 2, true},
      {Eq({}), "", 0, false},
      {Gt({{"a", 1}}), "a>?", 1, true},
      {Lt({{"t.a", 1}}), "t.a<?", 1, true},
      {In("id", {1, 2, 3}), "id IN (?,?,?)", 3, true},
      {In("id", {}), "0=1", 0, false},
      {And({Eq({{"a", 1}}), Or({Eq({{"b", 2}}), Eq({{"c", 3}})}), Expr("x > ?", 4), Eq({})}),
       "a=? AND (b=? OR c=?) AND (x > ?)", 4, true},
      {And({Eq({}), In("id", {})}), "", 0, false},
      {Expr("1"), "1", 0, true},
  };
  for (const Case& c : cases) {
    Rendered r = R(c.cond);
    EXPECT_EQ(r.sql, c.sql);
    EXPECT_EQ(r.args.size(), c.args) << c.sql;
    EXPECT_EQ(c.cond.Valid(), c.valid) << c.sql;
  }
}

TEST(Cond, ColumnNamesAreIdentifiers) {
  EXPECT_NO_THROW(R(Eq({{"profile_data.\"key\"", 1}})));
  for (const char* bad : {"a=1 OR 1", "a;", "", "a b", "\"a\"\"", "a.-"}) {
    EXPECT_THROW(R(Eq({{bad, 1}})), core::Error) << bad;
  }
}

TEST(Search, Apply) {
  EXPECT_EQ(Search().String(), "");
  // SQLite takes OFFSET only after a LIMIT, so -1, which means no limit, is written in front.
  EXPECT_EQ(Search().Offset(20).String(), " LIMIT -1 OFFSET 20");
  // Zero is a limit that was set, not an absent one, so it must still be written.
  EXPECT_EQ(Search().Limit(0).String(), " LIMIT 0");
  EXPECT_EQ(Search().GroupBy("sales.game_id").OrderBy("sales.rate DESC").String(),
            " GROUP BY sales.game_id ORDER BY sales.rate DESC");
  Search base = Search().OrderBy("a");
  Search more = base.OrderBy("b").Limit(3);
  EXPECT_EQ(base.String(), " ORDER BY a");  // copies, never changed in place
  EXPECT_EQ(more.String(), " ORDER BY a, b LIMIT 3");
}

TEST(Statements, Render) {
  SelectStatement s{{"caves.id", "caves.game_id"}, "caves", {{"games", "games.id = caves.game_id"}},
                    Eq({{"caves.id", "a"}})};
  Rendered r = s.Render();
  EXPECT_EQ(r.sql, "SELECT caves.id,caves.game_id FROM caves INNER JOIN games ON games.id = caves.game_id "
                   "WHERE caves.id=?");
  EXPECT_EQ(SelectStatement({{"a"}, "t", {}, In("id", {})}).Render().sql, "SELECT a FROM t");
  // The condition that drops WHERE from the SELECT above stays in a DELETE, where 0=1 matches no
  // row.
  EXPECT_EQ(DeleteStatement({"t", In("id", {})}).Render().sql, "DELETE FROM t WHERE 0=1");
  EXPECT_EQ(DeleteStatement({"t", And({Eq({})})}).Render().sql, "DELETE FROM t WHERE ");
}

}  // namespace
}  // namespace orvane
