/*
 * Turns a cursor and a limit into a query that reads one row too many, then uses that row to
 * decide whether there is a next cursor. Prepare must run before the query and Finish after it, on
 * the same Page. Cursors come from callers, so decoding falls back to offset 0 instead of failing.
 */
#include "endpoints/fetch/pager/pager.h"

#include <limits>

#include <fmt/format.h>

#include "core/record/json.h"
#include "core/record/text_impl.h"
#include "core/record/value.h"

namespace endpoints::fetch::pager {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Two numbers overflow only when their signs agree, so the sign of a tells which end to clamp to.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return a < 0 ? std::numeric_limits<int64_t>::min() : kMax;
  return out;
}

}  // namespace

std::string CursorInfo::Encode() const {
  // Offset 20 gives 13 bytes of JSON, hence 20 base64 characters ending in "==".
  std::string json = fmt::format("{{\"offset\":{}}}", Offset);
  std::string out(core::record::detail::Base64EncodedSize(json.size()), '\0');
  core::record::detail::Base64Encode(std::as_bytes(std::span(json.data(), json.size())), out.data());
  return out;
}

CursorInfo CursorInfo::Decode(std::string_view cursor) {
  CursorInfo info;
  if (cursor.empty()) return info;
  auto bytes = core::record::detail::Base64Decode(cursor);
  if (!bytes) return info;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  try {
    core::record::Value v = core::record::ParseJSON(text);
    if (!v.IsObject()) return info;
    // Member names match without regard to case, as the JSON decoder of the
    // original cursor writer did.
    const core::record::Value* off = v.AsObject().FindFold("offset");
    if (off != nullptr && off->IsInt()) info.Offset = off->AsInt();
  } catch (const core::Error&) {
    // A cursor that is not JSON starts at offset 0.
  }
  if (info.Offset < 0) info.Offset = 0;
  return info;
}

Page Prepare(std::string_view cursor, int64_t limit, orvane::Search search) {
  Page page;
  page.offset = CursorInfo::Decode(cursor).Offset;
  page.limit = limit;
  page.search = std::move(search).Offset(page.offset);
  // Limit 10 asks for 11 rows. A limit below 1 leaves the query unbounded.
  if (limit >= 1) page.search = std::move(page.search).Limit(SaturatingAdd(limit, 1));
  return page;
}

std::string Finish(const Page& page, size_t* size) {
  // The limit is tested first, so a negative one is never cast to size_t. From offset 20 with
  // limit 10, 11 rows are cut to 10 and the cursor says 30; 10 rows or fewer give none.
  if (page.limit < 1 || *size <= size_t(page.limit)) return "";
  *size = size_t(page.limit);
  return CursorInfo{SaturatingAdd(page.offset, page.limit)}.Encode();
}

}  // namespace endpoints::fetch::pager
