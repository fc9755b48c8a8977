#include "bolvind/http_routes.h"

#include <charconv>

#include "bolvind/server.h"
#include "bolvind/workers.h"

namespace bolvind {

namespace {

Route Refused(int status, std::string text) {
  Route r;
  r.status = status;
  r.text = std::move(text);
  return r;
}

}  // namespace

std::vector<std::string_view> PostSegments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> out;
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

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
    auto segments = PostSegments(r.path);
    Route post;
    if (segments[0] == "call") {
      if (segments.size() < 2) return Refused(404, "Method missing");
      post.kind = Route::Kind::kCall;
      post.method = std::string(segments[1]);
      return post;
    }
    if (segments[0] == "reply") {
      post.kind = Route::Kind::kReply;
      return post;
    }
    if (segments[0] == "cancel") {
      post.kind = Route::Kind::kCancel;
      return post;
    }
    return Refused(404, "Not found");
  }
  return Refused(400, "Expected GET or POST");
}

bool BodyWanted(const httpwire::Request& r, std::string_view secret) {
  const std::string* given = r.Header("x-secret");
  return r.method == "POST" && given != nullptr && SecretsEqual(*given, secret);
}

bool QuickCall(const httpwire::Request& r) {
  if (r.method != "POST") return false;
  auto segments = PostSegments(r.path);
  return segments.size() >= 2 && segments[0] == "call" && AnswersAtOnce(segments[1]);
}

bool ParseCallID(const std::string* xid, int64_t* id, std::string* refusal) {
  if (xid == nullptr || xid->empty()) {
    *refusal = "Missing request ID x-id";
    return false;
  }
  std::string_view digits = *xid;
  if (digits.size() > 1 && digits[0] == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *id);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    *refusal = "x-id must be an integer";
    return false;
  }
  return true;
}

}  // namespace bolvind
