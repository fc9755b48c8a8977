#include <string>
#include <string_view>

#include "core/url.h"
#include "ruruvud/context.h"
#include "ruruvud/settings.h"

namespace ruruvud {

namespace {

// `built_in` when the build sets it, else `path` on the API host, so that
// --address reaches a test service too.
std::string OnAPIHost(std::string_view built_in, std::string_view path, const std::string& api_address) {
  std::string base(built_in);
  if (base.empty()) {
    try {
      core::URL url = core::ParseURL(api_address);
      if (!url.Scheme.empty() && !url.Host.empty()) base = url.Scheme + "://" + url.Host;
    } catch (const core::Error&) {
      // Not a URL: the default address serves.
    }
    if (base.empty()) base = std::string(kDefaultAddress);
    while (base.ends_with('/')) base.pop_back();
    base += path;
  }
  while (base.ends_with('/')) base.pop_back();
  return base;
}

}  // namespace

std::string Context::RedistBaseURL() const { return OnAPIHost(kRedistAddress, kRedistPath, api_address_); }

std::string Context::RedistRegistryURL() const {
  return OnAPIHost(kRedistRegistryAddress, kRedistRegistryPath, api_address_);
}

std::string Context::ManifestDocsURL() const {
  return OnAPIHost(kManifestDocsAddress, kManifestDocsPath, api_address_);
}

}  // namespace ruruvud
