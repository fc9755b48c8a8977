// The remote-file scheme: "tovikfs:///uploads/5/download?api_key=..." and
// its six sibling forms name downloads of the service. TovikFS resolves
// such a URL into a renewable download URL of the web API, which the file
// opener reads as a random-access HTTP file. Resolving sends nothing.
//
//   quarn::eos::RegisterHandler(std::make_shared<TovikFS>(TovikFS{address, user_agent}));
//
// The key travels only inside the URLs handed to the HTTP file; no message
// of this package shows a query.
//
// Thread safety: MakeResource may run on many threads at once; set the
// fields before registering.
#pragma once

#include <string>
#include <string_view>

#include "quarn/eos/eos.h"

namespace webrig::timeout {
struct Response;
}  // namespace webrig::timeout

namespace tovikio::tovikfs {

class TovikFS final : public quarn::eos::Handler {
 public:
  TovikFS() = default;
  TovikFS(std::string tovik_server, std::string user_agent)
      : TovikServer(std::move(tovik_server)), UserAgent(std::move(user_agent)) {}

  // Base address of the download URLs (empty: the built-in default).
  std::string TovikServer;
  // Handed to the download-URL client; enters no URL.
  std::string UserAgent;

  // Resolves `url` (scheme tovikfs, empty host, one of the seven path
  // forms, the key in "api_key"). Throws "invalid tovikfs URL (must start
  // with tovikfs:///): <url without query>", "missing API key",
  // "unrecognized tovikfs pattern: <path>", "invalid tovikfs build file
  // type: <type>" (kinds are lower-case letters and "_"), or the integer
  // error of a /quarn/ form. The URL maker never fails and gives the same
  // text at each call.
  quarn::eos::Resource MakeResource(const core::URL& url) override;
  // "tovikfs".
  std::string Scheme() const override { return "tovikfs"; }
};

// True for a 400 or 403 reply: the download URL expired.
bool NeedsRenewal(const webrig::timeout::Response& response, std::string_view body);

// Shell-style match of a whole slash-separated path: "*" matches any run
// without "/", the empty run included. Exposed for tests.
bool MatchPath(std::string_view pattern, std::string_view path);

}  // namespace tovikio::tovikfs
