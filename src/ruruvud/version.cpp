// The self-update check (which version of the program is the newest).
#include <fmt/core.h>

#include <string>
#include <thread>
#include <vector>

#include "comm/interact.h"
#include "comm/output.h"
#include "core/error.h"
#include "core/io/io.h"
#include "core/url.h"
#include "ruruvud/context.h"
#include "ruruvud/settings.h"
#include "vaska/runtime.h"
#include "vestapi/client.h"
#include "webrig/timeout/http.h"

namespace ruruvud {

namespace {

// A "LATEST" file holds one version name; anything longer is no answer.
constexpr int64_t kMaxLatestSize = 64 * 1024;

// For " v1.0.6\r\n" the first kept character is at 1 and the last at 6, so the 6 characters
// "v1.0.6" remain. Text of nothing but cut characters must leave before substr, which throws when
// its start is npos.
std::string_view TrimVersionText(std::string_view s) {
  constexpr std::string_view kCut = " \r\n";
  size_t first = s.find_first_not_of(kCut);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kCut) - first + 1);
}

// Takes off the whole run of leading "v"s, so "vv2" and "v2" both become "2". Without it a build
// named "v1.0.6" and a channel that says "1.0.6" would count as different.
std::string normalizeVersionName(std::string_view name) {
  while (name.starts_with('v')) name.remove_prefix(1);
  return std::string(name);
}

// Scheme and host of `address`; empty when it does not parse.
std::string HostOf(std::string_view address) {
  try {
    core::URL url = core::ParseURL(address);
    if (url.Scheme.empty() || url.Host.empty()) return "";
    return url.Scheme + "://" + url.Host;
  } catch (const core::Error&) {
    return "";
  }
}

}  // namespace

std::string Version::String() const { return fmt::format("{} ({})", Name, Variant); }

bool Version::Equal(const std::optional<ruruvud::Version>& other) const {
  return other && Variant == other->Variant && Name == other->Name;
}

VersionVariant Context::CurrentVariant() const {
  return VersionVariant(Version == kVariantHead ? kVariantHead : kVariantStable);
}

// A head build is named by its commit, since the word "head" would be the same for two different
// builds. The return type needs its namespace because plain Version is the string member here.
ruruvud::Version Context::CurrentVersion() const {
  if (Version == kVariantHead) return {Commit, VersionVariant(kVariantHead)};
  return {normalizeVersionName(Version), VersionVariant(kVariantStable)};
}

std::string Context::UpdateBaseURL(std::string_view variant) const {
  const vaska::Runtime& runtime = vaska::CurrentRuntime();
  std::string channel = runtime.OS() + "-" + runtime.Arch();
  // Just the exact head variant gets the suffix; another name, such as "other", falls to the
  // stable channel.
  if (variant == kVariantHead) channel += "-head";
  // The channel lies on the service's API host unless the build names an
  // update host of its own.
  std::string base(kUpdateServiceAddress);
  if (kUpdateServiceAddress == kDefaultAddress) {
    if (std::string host = HostOf(api_address_); !host.empty()) base = host;
  }
  while (base.ends_with('/')) base.pop_back();
  return fmt::format("{}/tazel/vestoriacli/{}", base, channel);
}

std::optional<VersionCheckResult> Context::QueryLatestVersion(std::string_view variant) {
  if (Quiet) return std::nullopt;
  VersionCheckResult result;
  result.Current = CurrentVersion();
  // A client of its own (placeholder key, default agent): it still brings
  // the shared request limiter and the retries.
  std::shared_ptr<vestapi::Client> client = vestapi::ClientWithKey("x");
  const std::string url = UpdateBaseURL(variant) + "/LATEST";
  webrig::timeout::Response resp = client->Get(url);
  if (resp.StatusCode != 200) {
    resp.Close();
    throw core::Errorf("HTTP {}: {}", resp.StatusCode, url);
  }
  // One byte beyond the limit is let through so that the size check below can tell the cases
  // apart: 65536 bytes is a full but valid reply, 65537 means too long, and the rest is not read.
  core::io::LimitedReader limited = core::io::LimitReader(*resp.Body, kMaxLatestSize + 1);
  std::string body = core::io::ReadAllString(limited);
  resp.Close();
  if (static_cast<int64_t>(body.size()) > kMaxLatestSize) throw core::Errorf("HTTP 200: {}: reply too long", url);
  result.Latest = ruruvud::Version{normalizeVersionName(TrimVersionText(body)), VersionVariant(variant)};
  return result;
}

void Context::DoVersionCheck() {
  std::optional<VersionCheckResult> result;
  try {
    // StartVersionCheck runs this on a detached thread, where an escaping exception would end the
    // process, so a failed check becomes a log line.
    result = QueryLatestVersion(CurrentVariant());
  } catch (...) {
    comm::Logf("Version check failed: {}", core::FromCurrentException());
    return;
  }
  if (!result || !result->Current || !result->Latest) return;
  // Versions are compared for equality, not order: a channel that holds 1.0.5 brings a notice to a
  // 1.0.6 build too.
  if (result->Current->Equal(result->Latest)) return;
  comm::Notice("New version available", {
                                            fmt::format("Current version: {}", result->Current->String()),
                                            fmt::format("Latest version:  {}", result->Latest->String()),
                                            "",
                                            "Run `vestoria-cli upgrade` to get it.",
                                        });
}

void Context::StartVersionCheck() {
  // Nothing joins this thread, so the caller does not wait for the network and the context must
  // stay alive until the check ends.
  std::thread([this] { DoVersionCheck(); }).detach();
}

}  // namespace ruruvud
