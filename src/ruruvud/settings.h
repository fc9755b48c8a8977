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

namespace ruruvud {

// The service's API address: the default of the global --address flag.
inline constexpr std::string_view kDefaultAddress = VESTORIA_DEFAULT_ADDRESS;

// The host of the self-update service; the channel folders lie under its
// path "/tazel/vestoriacli".
inline constexpr std::string_view kUpdateServiceAddress = VESTORIA_UPDATE_ADDRESS;

}  // namespace ruruvud
