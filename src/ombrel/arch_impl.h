// What trace.cpp needs of the ELF reader in probe.cpp; private to ombrel.
#pragma once

#include <optional>
#include <string>

namespace ombrel {

// The architecture text of the ELF file at `path` ("386", "amd64", or empty
// for another machine); nullopt when it cannot be opened or is no ELF file,
// so that it matches no importer, not even one of unknown architecture.
std::optional<std::string> ArchAtPath(const std::string& path);

}  // namespace ombrel
