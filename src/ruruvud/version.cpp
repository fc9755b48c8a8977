// The self-update check (which version of the program is the newest).
#include <fmt/core.h>

#include <string>
#include <vector>

#include "comm/interact.h"
#include "comm/output.h"
#include "core/error.h"
#include "ruruvud/context.h"
#include "ruruvud/settings.h"
#include "vaska/runtime.h"

namespace ruruvud {

std::string Version::String() const { return fmt::format("{} ({})", Name, Variant); }

bool Version::Equal(const std::optional<ruruvud::Version>& other) const {
  return other && Variant == other->Variant && Name == other->Name;
}

VersionVariant Context::CurrentVariant() const {
  return VersionVariant(Version == kVariantHead ? kVariantHead : kVariantStable);
}

ruruvud::Version Context::CurrentVersion() const {
  if (Version == kVariantHead) return {Commit, VersionVariant(kVariantHead)};
  std::string_view name = Version;
  while (name.starts_with('v')) name.remove_prefix(1);
  return {std::string(name), VersionVariant(kVariantStable)};
}

std::string Context::UpdateBaseURL(std::string_view variant) const {
  const vaska::Runtime& runtime = vaska::CurrentRuntime();
  std::string channel = runtime.OS() + "-" + runtime.Arch();
  if (variant == kVariantHead) channel += "-head";
  return fmt::format("{}/tazel/vestoriacli/{}", kUpdateServiceAddress, channel);
}

std::optional<VersionCheckResult> Context::QueryLatestVersion(std::string_view variant) {
  if (Quiet) return std::nullopt;
  // The channel is read through the web API client, which brings the
  // request limiter and the retries.
  throw core::Errorf("querying latest version at {}/LATEST: the web API client is not available in this build",
                     UpdateBaseURL(variant));
}

void Context::DoVersionCheck() {
  std::optional<VersionCheckResult> result;
  try {
    result = QueryLatestVersion(CurrentVariant());
  } catch (...) {
    comm::Logf("Version check failed: {}", core::FromCurrentException());
    return;
  }
  if (!result || !result->Current || !result->Latest) return;
  if (result->Current->Equal(result->Latest)) return;
  comm::Notice("New version available", {
                                            fmt::format("Current version: {}", result->Current->String()),
                                            fmt::format("Latest version:  {}", result->Latest->String()),
                                            "",
                                            "Run `vestoria-cli upgrade` to get it.",
                                        });
}

}  // namespace ruruvud
