/*
 * Keeps the process-wide default client and consumer behind one mutex and builds the options that
 * change a settings copy. DefaultSettings hands out shared pointers taken under the lock, so
 * replacing a default later does not disturb settings already given out. Both ways a client
 * becomes the default put RedirectRule on it first, and the rule decides for each redirect whether
 * to follow it and with which headers.
 */
#include "quarn/eos/option.h"

#include <cassert>
#include <mutex>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "core/url.h"
#include "webrig/timeout/client.h"

namespace quarn::eos {

namespace {

// scheme://host:port with the default port filled in; empty when the URL
// does not parse.
std::string Origin(const std::string& url) {
  try {
    core::URL u = core::ParseURL(url);
    std::string host = u.Host;
    const size_t bracket = host.rfind(']');
    const size_t colon = host.rfind(':');
    // A colon inside brackets belongs to an IPv6 address: "[::1]" has no port and becomes
    // "[::1]:80" under http, while in "[::1]:8080" the last colon follows the bracket.
    const bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    if (!has_port) host += u.Scheme == "https" ? ":443" : ":80";
    return u.Scheme + "://" + host;
  } catch (const core::Error&) {
    return "";
  }
}

bool IsScheme(const std::string& url, std::string_view scheme) {
  try {
    return core::ParseURL(url).Scheme == scheme;
  } catch (const core::Error&) {
    return false;
  }
}

void RedirectRule(webrig::timeout::Request& next, const std::vector<webrig::timeout::Request>& via) {
  // via holds the requests already made, the first one in front, so a size of 10 means this would
  // be the eleventh.
  if (via.size() >= 10) throw core::New("stopped after 10 redirects");
  // Leaving TLS would send the rest of the chain, key and all, in clear.
  if (IsScheme(via.back().URL, "https") && !IsScheme(next.URL, "https")) {
    throw core::New("refusing redirect from https to http");
  }
  for (const webrig::timeout::Header::Field& field : via.front().Headers.Fields()) {
    // Set replaces, so of several values the last one stays.
    for (const std::string& value : field.Values) next.Headers.Set(field.Name, value);
  }
  next.Headers.Del("Referer");
  // Credentials only go back to where the chain started.
  const std::string origin = Origin(next.URL);
  // The copy above starts from the first request at each hop, so credentials dropped on another
  // host return if the chain comes back. An empty origin must be tested by itself, or two URLs
  // that do not parse would compare equal and keep them.
  if (origin.empty() || origin != Origin(via.front().URL)) {
    next.Headers.Del("Authorization");
    next.Headers.Del("Cookie");
  }
}

struct Defaults {
  std::mutex mu;
  std::shared_ptr<webrig::timeout::Client> client;  // made on first use
  std::shared_ptr<const quarn::state::Consumer> consumer;
};

Defaults& GetDefaults() {
  static Defaults* d = new Defaults();  // never destroyed: read until _exit
  return *d;
}

}  // namespace

Option WithConsumer(std::shared_ptr<const quarn::state::Consumer> consumer) {
  return Option([consumer = std::move(consumer)](EOSSettings& s) { s.Consumer = consumer; });
}

Option WithConsumer(const quarn::state::Consumer& consumer) {
  return WithConsumer(std::make_shared<const quarn::state::Consumer>(consumer));
}

Option WithHTTPClient(std::shared_ptr<webrig::timeout::Client> client) {
  return Option([client = std::move(client)](EOSSettings& s) {
    if (client) s.HTTPClient = client;
  });
}

EOSSettings DefaultSettings() {
  Defaults& d = GetDefaults();
  std::lock_guard lock(d.mu);
  if (!d.client) {
    d.client = webrig::timeout::NewClient(core::kSecond * 20, core::kSecond * 10);
    d.client->SetCheckRedirect(&RedirectRule);
  }
  EOSSettings s;
  s.HTTPClient = d.client;
  s.Consumer = d.consumer;
  return s;
}

void SetDefaultConsumer(std::shared_ptr<const quarn::state::Consumer> consumer) {
  Defaults& d = GetDefaults();
  std::lock_guard lock(d.mu);
  d.consumer = std::move(consumer);
}

void SetDefaultConsumer(const quarn::state::Consumer& consumer) {
  SetDefaultConsumer(std::make_shared<const quarn::state::Consumer>(consumer));
}

void SetDefaultHTTPClient(std::shared_ptr<webrig::timeout::Client> client) {
  assert(client != nullptr);
  // Set before the client is published below, so an open cannot pick it up as the default without
  // the rule.
  client->SetCheckRedirect(&RedirectRule);
  Defaults& d = GetDefaults();
  std::lock_guard lock(d.mu);
  d.client = std::move(client);
}

}  // namespace quarn::eos
