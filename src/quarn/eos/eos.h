// The file opener: the one place where a name becomes a readable,
// randomly accessible file. A name is "/dev/null" (an empty file on every
// platform), a local path, an http or https URL, or a URL of a scheme
// whose Handler was registered at start-up (the remote-file scheme).
// Remote names become random-access HTTP files (webrig/htfs).
//
//   std::unique_ptr<core::io::File> f = eos::Open(path, {eos::WithConsumer(consumer)});
//
// Debugging aids, read once from the environment: HTFS_DEBUG (any value)
// prints the remote files' debug lines "[hf<n>] <line>" on standard error,
// n counting the remote files opened, and a number of 2 or more adds the
// per-read lines; HTFS_CHECK=1 opens every remote file twice (the first
// without read-back) and compares everything read from the two.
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
#include "webrig/htfs/htfs.h"

namespace quarn::eos {

// Gives the URL to download from, afresh at each call; throws on failure.
using GetURLFunc = webrig::htfs::GetURLFunc;
// Whether a failed response (with the bytes of its body) means the URL
// expired and must be fetched again with GetURLFunc.
using NeedsRenewalFunc = webrig::htfs::NeedsRenewalFunc;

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
//   - scheme http or https (in any case), or a registered scheme: a
//     webrig::htfs::File (in checking mode a file comparing two of them)
//     with the settings' client, MaxTries and consumer; the errors of
//     htfs::File::Open and of the handler's MakeResource pass through;
//   - anything else (no scheme, or a scheme without a handler): the local
//     file opened for reading; the system's error as it is ("open <name>:
//     no such file or directory").
// The caller owns the file and closes it.
std::unique_ptr<core::io::File> Open(std::string_view name, const std::vector<Option>& options = {});

// The display form of a name: the decoded path alone when it parses as a
// URL (scheme, host and query, where a key may travel, dropped);
// otherwise the name itself.
std::string Redact(std::string_view name);

// The opener's start-up steps, in order: registers `scheme_handler`
// (a second registration of its scheme is ignored and the first handler
// stays), makes `consumer` the default consumer, and makes `client` the
// default HTTP client with the redirect rule (SetDefaultHTTPClient). Run
// on the main thread before a command starts; never fails.
// REQUIRES: scheme_handler != nullptr, client != nullptr.
void WireStartUp(std::shared_ptr<Handler> scheme_handler, const quarn::state::Consumer& consumer,
                 std::shared_ptr<webrig::timeout::Client> client);

// The remote file that `f` is (for a checking file: its second file, whose
// answers it hands on), or null when `f` is local or /dev/null. The
// pointer lives as long as `f`.
webrig::htfs::File* AsHTTPFile(core::io::File* f);

}  // namespace quarn::eos
