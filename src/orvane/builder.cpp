/*
 * Builds SQL text with `?` placeholders and collects the bound values beside it, in the order of
 * their placeholders. Conditions are trees of constant nodes made by the free functions from Eq to
 * Expr; rendering one appends to a text and an argument list passed down the tree. Statements
 * write their head, then joins, then the condition. Search gathers grouping, ordering and limits,
 * which Apply appends to a text that already has its WHERE part, so it has to come last.
 */
#include "orvane/builder.h"

#include <charconv>

#include "core/error.h"

namespace orvane {

// `op` decides which of the other fields are filled. The factory functions initialise by position,
// so a change in the field order has to be made there too.
struct Cond::Node {
  enum Op { kEq, kGt, kLt, kIn, kAnd, kOr, kExpr } op;
  ColumnValues values;        // kEq, kGt, kLt
  std::string text;           // kIn: column; kExpr: the expression
  std::vector<SqlValue> args;  // kIn, kExpr
  std::vector<Cond> members;  // kAnd, kOr
};

namespace {

using Node = Cond::Node;

Cond MakeNode(Node n) { return Cond(std::make_shared<const Node>(std::move(n))); }

// Identifiers only: a value from outside must never become SQL text.
void CheckColumn(std::string_view name) {
  // Parts separated by ".": each a plain word or a double-quoted word.
  bool ok = true;
  size_t start = 0;
  for (;;) {
    // Splits before looking at quotes, so a quoted name with a dot inside, like "a.b", falls into
    // two broken halves and is refused.
    size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Three characters at least, which refuses an empty quoted name. A quote inside is refused
    // too, as it would end the identifier early.
    if (part.size() >= 3 && part.front() == '"' && part.back() == '"') {
      for (char c : part.substr(1, part.size() - 2)) ok = ok && c != '"';
    } else {
      // Refuses the empty name as well as "a." and "a..b".
      ok = ok && !part.empty();
      for (char c : part) {
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
      }
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!ok) throw core::Errorf("invalid column name \"{}\"", name);
}

// Writes the pairs joined by AND: a with 1 and b with 2 under ">" give "a>?" and "b>?", with 1 and
// 2 added to *args. A bad column name throws, possibly after part of the text was written.
void RenderCompare(const ColumnValues& values, const char* op, std::string* sql, std::vector<SqlValue>* args) {
  bool first = true;
  for (const auto& [col, v] : values) {
    CheckColumn(col);
    if (!first) *sql += " AND ";
    first = false;
    *sql += col;
    *sql += op;
    *sql += '?';
    // Pushed in the same step as its placeholder, because values are bound by position.
    args->push_back(v);
  }
}

// `paren1` and `paren2` name the kinds of member that get brackets.
void RenderJoined(const std::vector<Cond>& members, const char* sep, Node::Op paren1, Node::Op paren2,
                  std::string* sql, std::vector<SqlValue>* args) {
  bool first = true;
  for (const Cond& m : members) {
    // Members without content are skipped together with their separator, which is why `first` is
    // tracked apart from the position.
    if (!m.Valid()) continue;
    if (!first) *sql += sep;
    first = false;
    // AND binds tighter than OR, so an Or inside an And needs brackets: "a=? AND (b=? OR c=?)".
    // Free expression text gets them as well, since it may hold an OR of its own.
    bool paren = m.node()->op == paren1 || m.node()->op == paren2;
    if (paren) *sql += '(';
    m.Render(sql, args);
    if (paren) *sql += ')';
  }
}

}  // namespace

bool Cond::Valid() const {
  if (node_ == nullptr) return false;
  switch (node_->op) {
    case Node::kEq:
    case Node::kGt:
    case Node::kLt:
      return !node_->values.empty();
    case Node::kIn:
      return !node_->args.empty();
    case Node::kAnd:
    case Node::kOr:
      // One member with content is enough, since RenderJoined leaves out the others.
      for (const Cond& m : node_->members) {
        if (m.Valid()) return true;
      }
      return false;
    case Node::kExpr:
      return true;
  }
  return false;
}

void Cond::Render(std::string* sql, std::vector<SqlValue>* args) const {
  if (node_ == nullptr) return;
  const Node& n = *node_;
  switch (n.op) {
    case Node::kEq:
      RenderCompare(n.values, "=", sql, args);
      return;
    case Node::kGt:
      RenderCompare(n.values, ">", sql, args);
      return;
    case Node::kLt:
      RenderCompare(n.values, "<", sql, args);
      return;
    case Node::kIn: {
      // Checked ahead of the empty case, so a bad column name throws whatever the list holds.
      CheckColumn(n.text);
      // An empty list becomes a condition that is false for every row, as many databases reject
      // "IN ()".
      if (n.args.empty()) {
        *sql += "0=1";
        return;
      }
      *sql += n.text;
      *sql += " IN (";
      // Three values give "?,?,?".
      for (size_t i = 0; i < n.args.size(); ++i) *sql += i == 0 ? "?" : ",?";
      *sql += ')';
      args->insert(args->end(), n.args.begin(), n.args.end());
      return;
    }
    case Node::kAnd:
      RenderJoined(n.members, " AND ", Node::kOr, Node::kExpr, sql, args);
      return;
    case Node::kOr:
      RenderJoined(n.members, " OR ", Node::kAnd, Node::kExpr, sql, args);
      return;
    case Node::kExpr:
      *sql += n.text;
      // The caller has to supply one value per placeholder in its text, in the same order.
      args->insert(args->end(), n.args.begin(), n.args.end());
      return;
  }
}

Cond Eq(ColumnValues values) { return MakeNode(Node{Node::kEq, std::move(values), {}, {}, {}}); }
Cond Gt(ColumnValues values) { return MakeNode(Node{Node::kGt, std::move(values), {}, {}, {}}); }
Cond Lt(ColumnValues values) { return MakeNode(Node{Node::kLt, std::move(values), {}, {}, {}}); }
Cond In(RawSql column, std::vector<SqlValue> values) {
  return MakeNode(Node{Node::kIn, {}, column.Text(), std::move(values), {}});
}
Cond And(std::vector<Cond> members) { return MakeNode(Node{Node::kAnd, {}, {}, {}, std::move(members)}); }
Cond Or(std::vector<Cond> members) { return MakeNode(Node{Node::kOr, {}, {}, {}, std::move(members)}); }
Cond Expr(RawSql text, std::vector<SqlValue> args) {
  return MakeNode(Node{Node::kExpr, {}, text.Text(), std::move(args), {}});
}

// The const overloads copy and then call the rvalue ones below, so a stored Search can serve as a
// base for several queries, while a chain on a temporary changes it in place.
Search Search::GroupBy(RawSql term) const& { return Search(*this).GroupBy(std::move(term)); }
Search Search::OrderBy(RawSql term) const& { return Search(*this).OrderBy(std::move(term)); }
Search Search::Limit(int64_t n) const& { return Search(*this).Limit(n); }
Search Search::Offset(int64_t n) const& { return Search(*this).Offset(n); }
Search Search::Join(RawSql table, RawSql cond) const& { return Search(*this).Join(std::move(table), std::move(cond)); }

Search Search::GroupBy(RawSql term) && {
  // Repeated calls add terms in call order; Limit and Offset replace the earlier number instead.
  groups_.push_back(std::move(term).Take());
  return std::move(*this);
}
Search Search::OrderBy(RawSql term) && {
  orders_.push_back(std::move(term).Take());
  return std::move(*this);
}
Search Search::Limit(int64_t n) && {
  limit_ = n;
  return std::move(*this);
}
Search Search::Offset(int64_t n) && {
  offset_ = n;
  return std::move(*this);
}
Search Search::Join(RawSql table, RawSql cond) && {
  // Qualified because the method Join hides the type inside the class.
  joins_.push_back(orvane::Join{std::move(table), std::move(cond)});
  return std::move(*this);
}

bool Search::Empty() const {
  // Tests whether a limit was set, not its value, so Limit(0) makes the search non-empty.
  return groups_.empty() && orders_.empty() && joins_.empty() && !limit_ && !offset_;
}

// Writes the clauses in the order SQL demands. The joins are left out, since they belong before
// WHERE and RenderSelect writes them from its own parameter.
std::string Search::Apply(std::string sql) const {
  // Appended in place: a statement's text is long, and this runs for every
  // query.
  auto list = [&sql](std::string_view keyword, const std::vector<std::string>& items) {
    sql += keyword;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += items[i];
    }
  };
  if (!groups_.empty()) list(" GROUP BY ", groups_);
  if (!orders_.empty()) list(" ORDER BY ", orders_);
  if (!limit_ && !offset_) return sql;
  // Digits written straight into the text, with no string per number.
  auto number = [&sql](std::string_view keyword, int64_t n) {
    // The longest 64-bit number, -9223372036854775808, has 20 characters, so the conversion always
    // fits.
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    sql.append(keyword).append(buf, size_t(end - buf));
  };
  // Offset(20) alone gives " LIMIT -1 OFFSET 20": SQLite, for one, takes OFFSET only after LIMIT
  // and reads a negative limit as none.
  number(" LIMIT ", limit_ ? *limit_ : -1);
  if (offset_) number(" OFFSET ", *offset_);
  return sql;
}

Rendered SelectStatement::Render() const { return RenderSelect(columns, from, joins, where); }

namespace {

void AppendJoinsAndWhere(const std::vector<Join>& joins, const Cond& where, Rendered* r) {
  for (const orvane::Join& j : joins) {
    r->sql += " INNER JOIN ";
    r->sql += j.table.Text();
    r->sql += " ON ";
    r->sql += j.cond.Text();
  }
  // A condition without content gives no WHERE at all, so the select returns every row.
  if (where.Valid()) {
    r->sql += " WHERE ";
    where.Render(&r->sql, &r->args);
  }
}

}  // namespace

Rendered RenderSelect(const std::vector<RawSql>& columns, const RawSql& from, const std::vector<Join>& joins,
                      const Cond& where) {
  Rendered r;
  r.sql.reserve(128 + 32 * columns.size());
  r.sql = "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) r.sql += ',';
    r.sql += columns[i].Text();
  }
  r.sql += " FROM ";
  r.sql += from.Text();
  AppendJoinsAndWhere(joins, where, &r);
  return r;
}

// `head` has to run through the FROM table already, because the joins and WHERE follow it
// directly.
Rendered RenderSelect(std::string_view head, const std::vector<Join>& joins, const Cond& where) {
  Rendered r;
  // Room for the usual tail (ORDER BY, LIMIT, OFFSET) without a second
  // allocation.
  r.sql.reserve(head.size() + 128);
  r.sql.append(head);
  AppendJoinsAndWhere(joins, where, &r);
  return r;
}

Rendered DeleteStatement::Render() const {
  Rendered r;
  r.sql = "DELETE FROM ";
  r.sql += from.Text();
  // Written without asking Valid(): with a null condition the text stops at WHERE, an incomplete
  // statement rather than one that deletes every row.
  r.sql += " WHERE ";
  where.Render(&r.sql, &r.args);
  return r;
}

}  // namespace orvane
