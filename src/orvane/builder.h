// The SQL condition builder and the Search tail of mapper statements.
//
// Values always travel as bound "?" arguments. Column names, tables, order
// and group terms, join conditions and raw expressions are RawSql: program
// text, never text from outside. Column names given to Eq/Gt/Lt/In must be
// plain identifiers (letters, digits, "_", ".", or a double-quoted word);
// rendering throws core::Error "invalid column name %q" otherwise.
//
// Thread safety: value types; concurrent reads are fine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/sql.h"

namespace orvane {

// SQL text with its arguments in placeholder order.
struct Rendered {
  std::string sql;
  std::vector<SqlValue> args;
};

// Column -> value; rendered in ascending key order.
using ColumnValues = std::map<std::string, SqlValue>;

// A condition. The default value is the empty condition.
class Cond {
 public:
  Cond() = default;
  // The empty condition: renders nothing (Delete refuses it).
  bool Empty() const { return node_ == nullptr; }
  // False for the empty condition, an Eq/Gt/Lt without entries, an In
  // without values and an And without a valid member.
  bool Valid() const;
  // Appends the condition's text and arguments. Throws core::Error for a
  // bad column name.
  void Render(std::string* sql, std::vector<SqlValue>* args) const;

  struct Node;  // private to builder.cpp
  explicit Cond(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const Node* node() const { return node_.get(); }

 private:
  std::shared_ptr<const Node> node_;
};

// "a=? AND b=?" (keys ascending).
Cond Eq(ColumnValues values);
// "a>?" / "a<?" per key, joined by " AND ".
Cond Gt(ColumnValues values);
Cond Lt(ColumnValues values);
// "col IN (?,?)"; an empty list renders "0=1" and is not Valid (a SELECT
// then has no WHERE; a DELETE deletes nothing).
Cond In(RawSql column, std::vector<SqlValue> values);
// Members that are not Valid are dropped; an Or or Expr member is
// parenthesised.
Cond And(std::vector<Cond> members);
// "a OR b"; members that are not Valid are dropped; And/Expr members are
// parenthesised.
Cond Or(std::vector<Cond> members);
// The text verbatim with its arguments.
Cond Expr(RawSql text, std::vector<SqlValue> args);
template <class... A>
Cond Expr(RawSql text, A&&... args) {
  return Expr(std::move(text), std::vector<SqlValue>{SqlValue(std::forward<A>(args))...});
}

// An inner join: table and the raw condition written after ON.
struct Join {
  RawSql table;
  RawSql cond;
};

// GROUP BY, ORDER BY, joins, LIMIT and OFFSET added to a mapper statement.
// Every method returns a changed copy; the value itself never changes.
class Search {
 public:
  Search GroupBy(RawSql term) const&;
  Search OrderBy(RawSql term) const&;  // "sales.rate DESC"
  Search Limit(int64_t n) const&;
  Search Offset(int64_t n) const&;
  Search Join(RawSql table, RawSql cond) const&;
  // The same on a temporary: its lists are moved, not copied.
  Search GroupBy(RawSql term) &&;
  Search OrderBy(RawSql term) &&;
  Search Limit(int64_t n) &&;
  Search Offset(int64_t n) &&;
  Search Join(RawSql table, RawSql cond) &&;

  // `sql` + " GROUP BY g1, g2" + " ORDER BY o1, o2" + " LIMIT n" (-1 when
  // only an offset is set) + " OFFSET n".
  std::string Apply(std::string sql) const;
  // Apply of the empty text (begins with a blank when not empty).
  std::string String() const { return Apply(""); }
  bool Empty() const;

  const std::vector<orvane::Join>& Joins() const { return joins_; }

 private:
  std::vector<std::string> groups_;
  std::vector<std::string> orders_;
  std::vector<orvane::Join> joins_;
  std::optional<int64_t> limit_;
  std::optional<int64_t> offset_;
};

// "SELECT c1,c2 FROM t INNER JOIN j ON cond WHERE <where>"; the WHERE part
// only when `where` is Valid. Render throws core::Error for a bad column
// name inside the condition.
struct SelectStatement {
  std::vector<RawSql> columns;
  RawSql from;
  std::vector<Join> joins;
  Cond where;
  Rendered Render() const;
};

// SelectStatement{columns, from, joins, where}.Render() from borrowed
// parts: a model's columns are not copied for every query.
Rendered RenderSelect(const std::vector<RawSql>& columns, const RawSql& from, const std::vector<Join>& joins,
                      const Cond& where);
// The same after a head "SELECT c1,c2 FROM t" rendered once by the caller:
// a model's column list is not joined again for every query.
Rendered RenderSelect(std::string_view head, const std::vector<Join>& joins, const Cond& where);

// "DELETE FROM t WHERE <where>" (always with WHERE).
struct DeleteStatement {
  RawSql from;
  Cond where;
  Rendered Render() const;
};

}  // namespace orvane
