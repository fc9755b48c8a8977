// The file opener: the one place where a name becomes a readable,
// randomly accessible file. A name is "/dev/null" (an empty file on every
// platform), a local path, an http or https URL, or a URL of a scheme
// whose Handler was registered at start-up (the remote-file scheme).
//
//   std::unique_ptr<core::io::File> f = eos::Open(path, {eos::WithConsumer(consumer)});
//
// Remote files (http, https and handler schemes) are not available yet:
// such names are resolved (a handler's MakeResource runs) and then fail
// with "opening <path>: remote <scheme> files are not supported yet".
//
// Thread safety: Open and Redact may run on any thread at any time;
// RegisterHandler is meant for start-up.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/file.h"
#include "core/url.h"
#include "quarn/eos/option.h"

namespace webrig::timeout {
struct Response;
}  // namespace webrig::timeout

namespace quarn::eos {

// Gives the URL to download from, afresh at each call; throws on failure.
using GetURLFunc = std::function<std::string()>;
// Whether a failed response (with the bytes of its body) means the URL
// expired and must be fetched again with GetURLFunc.
using NeedsRenewalFunc = std::function<bool(const webrig::timeout::Response& response, std::string_view body)>;

// What a scheme handler makes of one URL.
struct Resource {
  GetURLFunc GetURL;
  NeedsRenewalFunc NeedsRenewal;
};

// A URL-scheme handler. Implementations must be safe to call from several
// threads at once.
class Handler {
 public:
  virtual ~Handler() = default;
  // Resolves a URL of the scheme (scheme, host, decoded path, raw query).
  // Throws core::Error when the URL is not one it serves.
  virtual Resource MakeResource(const core::URL& url) = 0;
  // The scheme served, in lower case ("tovikfs").
  virtual std::string Scheme() const = 0;
};

// Enters `handler` under its scheme. Throws "already have a handler for
// %s:" (the scheme, then the colon) when one is registered already; the
// earlier one stays. REQUIRES: handler != nullptr.
void RegisterHandler(std::shared_ptr<Handler> handler);

// Opens `name` with DefaultSettings() changed by `options` in order:
//   - exactly "/dev/null": an empty file (reads give end of file at once;
//     Seek to 0 succeeds whatever the whence, any other offset throws
//     "cannot seek into /dev/null"; Stat: "/dev/null", size 0, mode 0644);
//   - a name that does not parse as a URL reference: throws the parse
//     error (`parse "100%": invalid URL escape "%"`), even when a local
//     file of that name exists;
//   - scheme http or https (in any case), or a registered scheme: remote
//     (see above); a handler's error passes through;
//   - anything else (no scheme, or a scheme without a handler): the local
//     file opened for reading; the system's error as it is ("open <name>:
//     no such file or directory").
// The caller owns the file and closes it.
std::unique_ptr<core::io::File> Open(std::string_view name, const std::vector<Option>& options = {});

// The display form of a name: the decoded path alone when it parses as a
// URL (scheme, host and query, where a key may travel, dropped);
// otherwise the name itself.
std::string Redact(std::string_view name);

}  // namespace quarn::eos
