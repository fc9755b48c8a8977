// Fuzz entry: an HTTP/1.1 request head as a connection reads it, then what
// the transport decides on the head alone, before the secret has been
// seen to match: the route, whether the body is read, the call's id, the
// access log's target.
//
// A head is read or refused (400, 413) or wants more bytes; no route but a
// refusal, and no body, without the secret.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bolvind/http_routes.h"
#include "bolvind/http_wire_impl.h"

namespace {

// The seeds of scripts/fuzz_seeds.py show this secret.
const std::string kFuzzSecret(144, 's');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bolvind;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  httpwire::H1HeadRead head = httpwire::ParseH1Head(bytes, "127.0.0.1:9");
  if (!head.req) {
    if (head.refusal != 0 && head.refusal != 400 && head.refusal != 413) abort();
    return 0;
  }
  const httpwire::Request& r = *head.req;
  Route route = RouteOf(r, kFuzzSecret);
  const std::string* x_secret = r.Header("x-secret");
  const bool post_shows = r.method == "POST" && x_secret != nullptr && *x_secret == kFuzzSecret;
  if (route.kind != Route::Kind::kRefused) {
    auto query = r.Query("secret");
    bool shown = route.kind == Route::Kind::kFeed ? (query && *query == kFuzzSecret) : post_shows;
    if (!shown) abort();
  } else if (route.status != 400 && route.status != 401 && route.status != 404) {
    abort();
  }
  if (BodyWanted(r, kFuzzSecret) != post_shows) abort();
  (void)QuickCall(r);
  (void)httpwire::RedactTarget(r.target);
  int64_t id = 0;
  std::string refusal;
  if (!ParseCallID(r.Header("x-id"), &id, &refusal) && refusal.empty()) abort();
  return 0;
}
