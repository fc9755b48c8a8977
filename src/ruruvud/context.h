// The command context: what every command handler receives.
//
// Built by NewContext once per start-up (again for every line of a
// script), filled by start-up from the global flags before any handler
// runs, and read-only afterwards: any thread may then read it and use its
// HTTP client. Start-up keeps every context alive until the process ends,
// because the shared HTTP client applies the user agent of its context.
//
// Thread safety: not synchronised while start-up fills it; afterwards every
// const method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "senka/settings.h"

namespace core::cli {
class App;
class CommandClause;
}  // namespace core::cli
namespace webrig::timeout {
class Client;
class HTTPTransport;
}  // namespace webrig::timeout
namespace vestapi {
class Client;
}  // namespace vestapi

namespace quarn::wire {
struct CompressionSettings;
}  // namespace quarn::wire

namespace ruruvud {

class Context;

// The handler of a command. It ends the process through Must on an error.
using DoCommand = std::function<void(Context&)>;

// Handlers by full command name, in registration order. A flat table, not
// a map: every start that declares the commands fills it (about 60 of
// them), and only one lookup follows. The names are the commands' own
// texts, which live as long as their App.
class CommandTable {
 public:
  using Entry = std::pair<std::string_view, DoCommand>;
  using const_iterator = std::vector<Entry>::const_iterator;

  // Enters `handler` under `name`, replacing an earlier one of that name.
  void Set(std::string_view name, DoCommand handler);
  // The entry of `name`; end() when none.
  const_iterator find(std::string_view name) const;
  // REQUIRES: an entry of `name`.
  const DoCommand& at(std::string_view name) const;
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// The kind of a build: "stable" for a released version, "head" for a
// development build.
using VersionVariant = std::string;
inline constexpr std::string_view kVariantStable = "stable";
inline constexpr std::string_view kVariantHead = "head";

// A program version: Name ("1.0.6", or the commit for a head build) and
// its Variant.
struct Version {
  std::string Name;
  VersionVariant Variant;

  // "%s (%s)" with the name and the variant: "1.0.6 (stable)".
  std::string String() const;
  // False when `other` is missing; true when both members are equal text.
  bool Equal(const std::optional<ruruvud::Version>& other) const;
};

// The answer of a self-update check; either side may be missing.
struct VersionCheckResult {
  std::optional<ruruvud::Version> Current;
  std::optional<ruruvud::Version> Latest;
};

class Context {
 public:
  Context() = default;
  // The shared HTTP client points back at its context (user agent).
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  core::cli::App* App = nullptr;              // not owned; lives for the process
  CommandTable Commands;                      // full command name -> handler
  std::string Identity;                       // key file path (--identity)
  std::string UserAgentAddition;              // --user-agent
  std::string VersionString;                  // version, build date, commit
  std::string Version;                        // "1.0.6"; "head" for a development build
  std::string Commit;
  bool Quiet = false;
  bool Verbose = false;  // off under --quiet
  bool JSON = false;
  std::string DBPath;
  std::string CompressionAlgorithm;  // "none", "brotli", "gzip" or "zstd"
  int64_t CompressionQuality = 0;
  // The shared client (30 s connect, 60 s idle, HTTP/1.1 on TLS, the user
  // agent on every request) and the toolkit transport under it, kept so
  // that its idle connections can be closed.
  std::shared_ptr<webrig::timeout::Client> HTTPClient;
  std::shared_ptr<webrig::timeout::HTTPTransport> HTTPTransport;

  // Enters `handler` under the command's full name; a later registration
  // under the same name replaces the earlier one.
  void Register(const core::cli::CommandClause& command, DoCommand handler);

  // Ends the process with `err` through the output layer's Dief: the
  // message with the stack of every level ("{:+}") when Verbose or JSON is
  // on, else the message alone. Status 1 (--panic in human mode aborts).
  [[noreturn]] void Must(const core::Error& err) const;
  // Nothing without an error; otherwise as above.
  void Must(const std::optional<core::Error>& err) const;
  // Runs `fn`; whatever it throws is turned into a core::Error
  // (core::FromCurrentException) and passed to Must.
  void Must(const std::function<void()>& fn) const;

  // "bolvin/<Version>" (the commit instead when Version is exactly "head"
  // and Commit is set), then a blank and UserAgentAddition when that is set.
  std::string UserAgent() const;

  // Sets the API address to `address` as parsed and printed again, and the
  // web address to the same with a leading "api." of the host removed.
  // Ends the process through Must with the parse error ("parse \"x\":
  // invalid port \":y\" after host") when the address does not parse.
  void SetAddress(std::string_view address);
  const std::string& APIAddress() const { return api_address_; }
  const std::string& WebAddress() const { return web_address_; }

  // From CompressionAlgorithm and CompressionQuality. Any name but the
  // four the parser admits is a programming error: throws core::Panic
  // "Unknown compression algorithm: <name>".
  quarn::wire::CompressionSettings CompressionSettings() const;

  // A web API client for `key` (vestapi::ClientWithKey) given the shared
  // HTTP client, the API address and UserAgent(). Never fails; the caller
  // owns the client, which shares the HTTP client and the limiter.
  std::shared_ptr<vestapi::Client> NewClient(std::string_view key) const;
  // The user's API client. The key comes from VESTORIA_API_KEY (unchecked),
  // else the key file at Identity (unchecked; a loose mode is reset to
  // 0600 with a warning), else a login: in the browser through a callback
  // server on 127.0.0.1 that takes the key only from its own page's POST,
  // or pasted on the terminal (VESTORIA_MANUAL_OAUTH=1: no server). A login
  // key is checked with the service and saved at Identity (0600, folders
  // 0755; a failed save only logs). Under CI a notice comes first. Throws
  // "reading key file: ...", "listening on local address for oauth
  // process: ...", "serving local http server for oauth process: ..." or
  // "retrieving quarn status: ..." (also for "success": false); ends the
  // process (status 1) when a login is needed and standard input is not a
  // terminal. Blocks until a key arrives; the callback server and the
  // terminal reader it starts live until the process ends. Call from one
  // thread at a time.
  std::shared_ptr<vestapi::Client> AuthenticateViaOauth();
  // True when VESTORIA_API_KEY is set and not empty, or when a status query
  // of the key file (not following a symbolic link) gives anything but
  // "does not exist" (failures count as true).
  bool HasSavedCredentials() const;

  // "head" when Version is exactly "head", else "stable".
  VersionVariant CurrentVariant() const;
  // Head build: {Commit, "head"}; else {Version without leading "v"s, "stable"}.
  ruruvud::Version CurrentVersion() const;
  // The self-update channel of this platform: the update host (the API
  // address's scheme and host unless the build sets an update address of
  // its own) with "/tazel/vestoriacli/" and "linux-amd64" ("-head" added
  // for the head variant). Never fails.
  std::string UpdateBaseURL(std::string_view variant) const;
  // Quiet: no result and no request. Otherwise GETs "<UpdateBaseURL>/LATEST"
  // through a web API client of its own (key "x", the shared limiter and
  // retries) and answers CurrentVersion beside the channel's version
  // (trimmed, leading "v"s removed, `variant`). Throws the transport's
  // error, "HTTP %d: %s" with the status and address for a reply other
  // than 200, or "... reply too long" past 64 KiB.
  std::optional<VersionCheckResult> QueryLatestVersion(std::string_view variant);
  // The background check that launch, push and status start: a failure
  // logs "Version check failed: %s"; a differing latest version shows the
  // "New version available" notice; otherwise nothing. Never throws.
  void DoVersionCheck();
  // DoVersionCheck on a thread of its own, never waited for: the process
  // end cuts it. The context must outlive the process's commands.
  void StartVersionCheck();

  // The sandbox settings of the process runner.
  senka::Settings GetSenkaSettings() const { return senka::Settings{senka::kCredentialsRegistryKey}; }
  // Addresses of settings.h: the build's own, else their path on the API
  // host (scheme and host of APIAddress()). No trailing '/'.
  std::string RedistBaseURL() const;
  std::string RedistRegistryURL() const;
  std::string ManifestDocsURL() const;

 private:
  std::string api_address_;
  std::string web_address_;
};

// A context for `app` (borrowed; it must outlive the context) with the
// shared HTTP client and an empty command map; every other field empty.
// TLS verification is off only when WEBRIG_IGNORE_CERTIFICATE_ERRORS is
// exactly "1". A client whose transport is not the toolkit's HTTPTransport
// is a programming error (core::Panic).
std::unique_ptr<Context> NewContext(core::cli::App& app);

// Whether standard input is a terminal.
bool IsTerminal();

}  // namespace ruruvud
