// The `validate` command: checks a build folder (or a lone app manifest)
// before publishing: strict manifest decoding, each action's launch
// strategy for a platform, the launch heuristics, and the prerequisites
// against the distribution service's registry.
//
// Thread safety: one command per process.
#pragma once

#include <string>

namespace quarn::state {
struct Consumer;
}  // namespace quarn::state
namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::validate {

// Declares `validate <dir> [--platform] [--arch]` and maps its handler.
// Cannot fail.
void Register(ruruvud::Context& ctx);

struct ValidateParams {
  std::string Dir;       // a build folder, or a manifest file
  std::string Platform;  // "linux", "osx", "windows"; empty: this one
  std::string Arch;      // "386", "amd64"; empty: this one
  std::string RegistryURL;     // where the prerequisites registry is read
  std::string ManifestDocsURL;  // named when no prerequisite is listed
};

// Prints the report through `consumer`. Throws the failures of its
// steps (wrapped "stat'ing %s", "parsing manifest", "decoding manifest",
// "opening prereqs registry", ...) and, when errors were shown, the plain
// "Found %d errors.".
void Validate(const quarn::state::Consumer& consumer, const ValidateParams& params);

}  // namespace cmd::validate
