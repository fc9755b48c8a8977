// One page of a list request, read with one query, and the opaque cursor of
// the next page.
//
//   auto p = pager::New(params);   // GetCursor(), GetLimit()
//   std::vector<std::shared_ptr<models::Cave>> caves;
//   result.NextCursor = p.Fetch(conn, &caves, cond, search);
//
// A cursor is the standard base64 (with padding) of {"offset":N}. An empty
// or malformed cursor reads as offset 0. With a limit of 1 or more the
// query asks for limit + 1 rows; the extra row only tells that a next page
// exists and is dropped. A limit below 1 returns every row from the offset.
//
// Thread safety: value types; Fetch runs on the caller's connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bolvind/types_common.h"
#include "database/models/models.h"

namespace endpoints::fetch::pager {

struct CursorInfo {
  int64_t Offset = 0;  // "offset": rows to skip; negative reads as 0

  // The cursor text of this record.
  std::string Encode() const;
  // The record of `cursor`; empty or malformed text gives offset 0, and a
  // negative offset is read as 0. Never fails.
  static CursorInfo Decode(std::string_view cursor);
};

// The search of one page and what Fetch needs to finish it.
struct Page {
  orvane::Search search;  // with offset and, for a limit >= 1, limit + 1
  int64_t offset = 0;
  int64_t limit = 0;
};

// `search` with the cursor's offset and the probe limit (saturating);
// taken by value so that a caller done with its search moves it in.
Page Prepare(std::string_view cursor, int64_t limit, orvane::Search search);
// Drops the probe row of *size rows; the next cursor or "".
std::string Finish(const Page& page, size_t* size);

class Pager {
 public:
  Pager(bolvind::Cursor cursor, int64_t limit) : cursor_(std::move(cursor)), limit_(limit) {}

  // Selects one page of rows matching `cond` into *results (a std::vector
  // of std::shared_ptr to one stored model) and returns the next cursor,
  // empty when there is no further page. Throws the database error.
  template <class L>
  bolvind::Cursor Fetch(orvane::Conn& conn, L* results, const orvane::Cond& cond, orvane::Search search) {
    Page page = Prepare(cursor_, limit_, std::move(search));
    models::Select(conn, results, cond, page.search);
    size_t n = results->size();
    std::string next = Finish(page, &n);
    results->resize(n);
    return next;
  }

 private:
  bolvind::Cursor cursor_;
  int64_t limit_;
};

// P must have GetCursor() and GetLimit() (the call does not compile otherwise).
template <class P>
Pager New(const P& request) {
  return Pager(request.GetCursor(), request.GetLimit());
}

}  // namespace endpoints::fetch::pager
