// The end-user agreement of an install folder (".vestoria/sla.txt") and
// the marker of its acceptance (".vestoria/sla-accepted-hash.sha256": the
// 32 raw bytes of the SHA-256 of the accepted text).
//
// Thread safety: reentrant; the request's own thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace bolvind {
struct RequestContext;
}  // namespace bolvind

namespace endpoints::launch {

std::string licensePath(const std::string& install_folder);
std::string licenseMarkerPath(const std::string& install_folder);
// The agreement's text; empty when it cannot be read for any reason.
std::string getLicense(const std::string& install_folder);
// The marker's bytes; none when it cannot be read for any reason.
std::optional<std::vector<std::byte>> getLicenseMarker(const std::string& install_folder);
std::array<std::byte, 32> hashLicense(const std::string& text);
// Replaces the marker (0644; a link standing there is replaced, never
// followed). Throws the write failure.
void writeLicenseMarker(const std::string& install_folder, const std::array<std::byte, 32>& digest);

// Returns when the launch may go on: no agreement, the same one accepted
// before, or the front-end accepted it now ("AcceptLicense"; the marker is
// then written, a failed write only warns). Throws the call's error, or
// Code 499 when the agreement is refused.
void ensureLicenseAcceptance(bolvind::RequestContext& rc, const std::string& install_folder);

}  // namespace endpoints::launch
