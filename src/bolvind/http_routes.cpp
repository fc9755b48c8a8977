/*
 * Sorts a request by its head, using no state beyond the arguments. RouteOf gives the full
 * verdict, while BodyWanted and QuickCall each answer one narrower question with the same helpers,
 * so their rules must stay in step with RouteOf's. ParseCallID is separate: a bad id does not
 * change the route and is reported through its own refusal text.
 */
#include "bolvind/http_routes.h"

#include <charconv>

#include "bolvind/server.h"
#include "bolvind/workers.h"

namespace bolvind {

namespace {

// Leaves `kind` alone, since a new Route starts as kRefused.
Route Refused(int status, std::string text) {
  Route r;
  r.status = status;
  r.text = std::move(text);
  return r;
}

// The first two segments of a POST's path after its leading slashes; only
// they decide its route.
struct FirstSegments {
  std::string_view first, second;
  bool has_second = false;
};

// "//call/x/y" gives "call" and "x". "/call" has no second segment, while "/call/" has an empty
// one. The results view `path`, which must outlive them.
FirstSegments SegmentsOf(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  FirstSegments out;
  size_t slash = path.find('/');
  out.first = path.substr(0, slash);
  if (slash != std::string_view::npos) {
    out.has_second = true;
    std::string_view rest = path.substr(slash + 1);
    out.second = rest.substr(0, rest.find('/'));
  }
  return out;
}

}  // namespace

// A GET is checked for its path first, so a wrong path gets 404 even without the secret; a POST
// must show the secret before its path is looked at.
Route RouteOf(const httpwire::Request& r, std::string_view secret) {
  if (r.method == "GET") {
    if (r.path != "/feed") return Refused(404, "Not found");
    auto given = r.Query("secret");
    if (!given || !SecretsEqual(*given, secret)) return Refused(401, "Missing or invalid authorization");
    auto cid = r.Query("cid");
    if (!cid || cid->empty()) return Refused(400, "Missing cid parameter");
    Route feed;
    feed.kind = Route::Kind::kFeed;
    feed.cid = std::move(*cid);
    return feed;
  }
  if (r.method == "POST") {
    const std::string* given = r.Header("x-secret");
    if (given == nullptr || !SecretsEqual(*given, secret)) {
      return Refused(401, "Missing or invalid authorization error");
    }
    FirstSegments segments = SegmentsOf(r.path);
    Route post;
    if (segments.first == "call") {
      if (!segments.has_second) return Refused(404, "Method missing");
      post.kind = Route::Kind::kCall;
      // Copied because the segment only views `r.path`, while the Route may outlive the request.
      post.method = std::string(segments.second);
      return post;
    }
    if (segments.first == "reply") {
      post.kind = Route::Kind::kReply;
      return post;
    }
    if (segments.first == "cancel") {
      post.kind = Route::Kind::kCancel;
      return post;
    }
    return Refused(404, "Not found");
  }
  return Refused(400, "Expected GET or POST");
}

// The path plays no part: a POST with the secret to an unknown path has its body read and is then
// refused by RouteOf.
bool BodyWanted(const httpwire::Request& r, std::string_view secret) {
  const std::string* given = r.Header("x-secret");
  return r.method == "POST" && given != nullptr && SecretsEqual(*given, secret);
}

// Does not check the secret; a true result says nothing about whether RouteOf will accept the
// call.
bool QuickCall(const httpwire::Request& r) {
  if (r.method != "POST") return false;
  FirstSegments segments = SegmentsOf(r.path);
  return segments.has_second && segments.first == "call" && AnswersAtOnce(segments.second);
}

bool ParseCallID(const std::string* xid, int64_t* id, std::string* refusal) {
  if (xid == nullptr || xid->empty()) {
    *refusal = "Missing request ID x-id";
    return false;
  }
  std::string_view digits = *xid;
  // from_chars takes no leading plus, so "+7" is parsed as "7". A lone "+" is kept and fails
  // below.
  if (digits.size() > 1 && digits[0] == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *id);
  // Both tests are needed: `ec` reports overflow or no digits, while "12x" parses as 12 and shows
  // only in `end`. `*id` may then already be written, so it counts only on true.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    *refusal = "x-id must be an integer";
    return false;
  }
  return true;
}

}  // namespace bolvind
