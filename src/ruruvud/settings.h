// Addresses of the service that are settings of the build, not flags.
// Override them at build time with -DVESTORIA_DEFAULT_ADDRESS=... and
// -DVESTORIA_UPDATE_ADDRESS=...
//
// Thread safety: constants.
#pragma once

#include <string_view>

#ifndef VESTORIA_DEFAULT_ADDRESS
#define VESTORIA_DEFAULT_ADDRESS "https://api.vestoria.example"
#endif
#ifndef VESTORIA_UPDATE_ADDRESS
#define VESTORIA_UPDATE_ADDRESS "https://api.vestoria.example"
#endif
// Empty: the path below on the API host of --address (Context's
// RedistBaseURL, RedistRegistryURL, ManifestDocsURL).
#ifndef VESTORIA_REDIST_ADDRESS
#define VESTORIA_REDIST_ADDRESS ""
#endif
#ifndef VESTORIA_REDIST_REGISTRY_ADDRESS
#define VESTORIA_REDIST_REGISTRY_ADDRESS ""
#endif
#ifndef VESTORIA_MANIFEST_DOCS_ADDRESS
#define VESTORIA_MANIFEST_DOCS_ADDRESS ""
#endif

namespace ruruvud {

// The service's API address: the default of the global --address flag.
inline constexpr std::string_view kDefaultAddress = VESTORIA_DEFAULT_ADDRESS;

// The host of the self-update service; the channel folders lie under its
// path "/tazel/vestoriacli".
inline constexpr std::string_view kUpdateServiceAddress = VESTORIA_UPDATE_ADDRESS;

// The redistributables (prerequisites) folder: "<it>/info.json" is the
// registry test-prereqs reads, "<it>/<name>/<command>" a payload. Default:
// "/redist" on the API host.
inline constexpr std::string_view kRedistAddress = VESTORIA_REDIST_ADDRESS;
inline constexpr std::string_view kRedistPath = "/redist";
// The published registry validate reads. Default: "/redist/info.json" on
// the API host.
inline constexpr std::string_view kRedistRegistryAddress = VESTORIA_REDIST_REGISTRY_ADDRESS;
inline constexpr std::string_view kRedistRegistryPath = "/redist/info.json";
// The app manifest's documentation page named by validate. Default:
// "/docs/manifest" on the API host.
inline constexpr std::string_view kManifestDocsAddress = VESTORIA_MANIFEST_DOCS_ADDRESS;
inline constexpr std::string_view kManifestDocsPath = "/docs/manifest";

}  // namespace ruruvud
