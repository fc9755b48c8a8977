/*
 * Builds the command context and supplies its basic services: the shared HTTP client, the handler
 * table, error exits, the service addresses and the compression settings. NewContext puts a
 * UserAgentSetter between the client and its real transport, so a request sent through that client
 * passes RoundTrip and picks up the context's current UserAgent. Handlers enter the table through
 * Register and are found again by full command name. The Must overloads all end in the one taking
 * a core::Error, which does not return.
 */
#include "ruruvud/context.h"

#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "comm/output.h"
#include "core/cli/command.h"
#include "core/url.h"
#include "quarn/wire/messages.h"
#include "ruruvud/user_agent.h"
#include "webrig/timeout/client.h"
#include "webrig/timeout/transport.h"

namespace ruruvud {

// Shares ownership of the transport but only borrows the context, which must therefore outlive
// every request made through the client.
UserAgentSetter::UserAgentSetter(std::shared_ptr<webrig::timeout::Transport> original,
                                 const ruruvud::Context* context)
    : OriginalTransport(std::move(original)), Context(context) {
  assert(OriginalTransport != nullptr && Context != nullptr);
}

webrig::timeout::Response UserAgentSetter::RoundTrip(const webrig::timeout::Request& req) {
  // The caller's request is const, so the header is set on a copy.
  webrig::timeout::Request with_agent = req;
  with_agent.Headers.Set("User-Agent", Context->UserAgent());
  return OriginalTransport->RoundTrip(with_agent);
}

std::unique_ptr<Context> NewContext(core::cli::App& app) {
  std::shared_ptr<webrig::timeout::Client> client = webrig::timeout::NewDefaultClient();
  auto transport = std::dynamic_pointer_cast<webrig::timeout::HTTPTransport>(client->GetTransport());
  if (!transport) throw core::Panic(std::string("NewContext: the HTTP client's transport is not the toolkit's"));

  // A fresh TLS setting: verification on unless explicitly switched off,
  // and no protocol but HTTP/1.1 offered in the handshake.
  const char* ignore = std::getenv("WEBRIG_IGNORE_CERTIFICATE_ERRORS");
  webrig::timeout::TLSConfig tls;
  // Only the exact text "1" switches verification off; "true" or an empty value leaves it on.
  tls.InsecureSkipVerify = ignore != nullptr && std::strcmp(ignore, "1") == 0;
  tls.ForceHTTP1 = true;
  transport->SetTLSConfig(tls);

  // The context is made before the setter, which stores its address; being on the heap, it keeps
  // that address when the unique_ptr is returned.
  auto ctx = std::make_unique<Context>();
  ctx->App = &app;
  ctx->HTTPClient = client;
  ctx->HTTPTransport = transport;
  // The agent is computed per request, so later changes of Version,
  // Commit and UserAgentAddition (start-up fills them) are followed.
  client->SetTransport(std::make_shared<UserAgentSetter>(transport, ctx.get()));
  return ctx;
}

void CommandTable::Set(std::string_view name, DoCommand handler) {
  for (Entry& e : entries_) {
    if (e.first == name) {
      e.second = std::move(handler);
      return;
    }
  }
  if (entries_.empty()) entries_.reserve(64);  // the program's commands, in one allocation
  // The table stores a view of the name, not a copy, so the text must live as long as the table.
  entries_.emplace_back(name, std::move(handler));
}

CommandTable::const_iterator CommandTable::find(std::string_view name) const {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == name) return it;
  }
  return entries_.end();
}

const DoCommand& CommandTable::at(std::string_view name) const {
  auto it = find(name);
  assert(it != entries_.end());
  return it->second;
}

void Context::Register(const core::cli::CommandClause& command, DoCommand handler) {
  Commands.Set(command.FullCommand(), std::move(handler));
}

void Context::Must(const core::Error& err) const {
  if (Verbose || JSON) comm::Dief("{:+}", err);
  comm::Dief("{}", err);
}

void Context::Must(const std::optional<core::Error>& err) const {
  if (err) Must(*err);
}

void Context::Must(const std::function<void()>& fn) const {
  std::optional<core::Error> err;
  try {
    fn();
  } catch (...) {
    err = core::FromCurrentException();
  }
  // Called after the catch block, so the exception has already been converted and released when
  // the process ends.
  Must(err);
}

std::string Context::UserAgent() const {
  std::string version = Version;
  if (Version == kVariantHead && !Commit.empty()) version = Commit;
  std::string agent = "bolvin/" + version;
  if (!UserAgentAddition.empty()) agent += " " + UserAgentAddition;
  return agent;
}

void Context::SetAddress(std::string_view address) {
  try {
    core::URL web = core::ParseURL(address);
    // Only a leading "api." of the host goes: api.example.com becomes example.com, while
    // apix.example.com stays.
    if (web.Host.starts_with("api.")) web.Host.erase(0, 4);
    web_address_ = web.String();
    // Parsed afresh because the host of the first result may have been shortened.
    api_address_ = core::ParseURL(address).String();
  } catch (const core::Error& err) {
    Must(err);
  }
}

// Inside Context the name CompressionAlgorithm means the string member, hence the local alias for
// the wire enum.
quarn::wire::CompressionSettings Context::CompressionSettings() const {
  using Algorithm = quarn::wire::CompressionAlgorithm;
  quarn::wire::CompressionSettings settings;
  settings.Quality = static_cast<int32_t>(CompressionQuality);
  if (CompressionAlgorithm == "none") {
    settings.Algorithm = Algorithm::NONE;
  } else if (CompressionAlgorithm == "brotli") {
    settings.Algorithm = Algorithm::BROTLI;
  } else if (CompressionAlgorithm == "gzip") {
    settings.Algorithm = Algorithm::GZIP;
  } else if (CompressionAlgorithm == "zstd") {
    settings.Algorithm = Algorithm::ZSTD;
  } else {
    throw core::Panic("Unknown compression algorithm: " + CompressionAlgorithm);
  }
  return settings;
}

// A closed descriptor makes isatty return 0 and so counts as no terminal.
bool IsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace ruruvud
