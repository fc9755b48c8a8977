// The hidden `elfprops` command: what the ELF reader finds in one file
// (architecture, needed libraries, highest GLIBC_ and CXXABI_ versions),
// with --trace the library tree on this machine, and with --analyze-distro
// the packages of an Ubuntu release that provide the file's direct
// libraries, less those of its default desktop installation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/record/record.h"

#ifndef VESTORIA_RELEASE_MANIFEST_ADDRESS
#define VESTORIA_RELEASE_MANIFEST_ADDRESS "http://releases.ubuntu.com"
#endif
#ifndef VESTORIA_PACKAGE_SEARCH_ADDRESS
#define VESTORIA_PACKAGE_SEARCH_ADDRESS "https://api.vestoria.example"
#endif

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::elfprops {

// Where release manifests lie ("/<version>/ubuntu-<version>-desktop-<arch>.manifest"
// below it): a build setting, overridden by the environment variable
// VESTORIA_RELEASE_MANIFEST_ADDRESS when set.
inline constexpr std::string_view kReleaseManifestAddress = VESTORIA_RELEASE_MANIFEST_ADDRESS;
// The package-search service ("/debsearch/by-file-path/ubuntu/..." below
// it): a build setting, overridden by VESTORIA_PACKAGE_SEARCH_ADDRESS.
inline constexpr std::string_view kPackageSearchAddress = VESTORIA_PACKAGE_SEARCH_ADDRESS;

// The package-search service's reply.
struct PackageResponse {
  std::vector<std::string> Packages;  // "packages"
};
VESTORIA_RECORD_DECL(PackageResponse);

// Declares `elfprops <path> [--trace] [--analyze-distro <codeword>]`
// (hidden, the last flag too) on ctx.App and maps its handler, which ends
// the process through Must at the first failure. Cannot fail.
//
// --trace reads the loader configuration "/etc/ld.so.conf" and searches
// "/usr/lib" first; the environment variables OMBREL_LD_SO_CONF and
// OMBREL_USR_LIB replace those two paths (a seam for tests).
void Register(ruruvud::Context& ctx);

// The release manifest's address for a codeword ("xenial") and a
// distribution architecture ("amd64", "i386") below `base`. Throws
// "Unknown codeword: %s".
std::string getManifestURL(std::string_view base, std::string_view codeword, std::string_view arch);

}  // namespace cmd::elfprops
