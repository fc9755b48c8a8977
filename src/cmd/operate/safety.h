// Guards around removing folders whose paths come from stored rows (caves,
// downloads, staging folders): "/" , the home folder, an install location
// and the folders above one are never removed, whatever a row says.
//
// Thread safety: any thread; the locations are read through a connection of
// the request context.
#pragma once

#include <string>

namespace bolvind {
struct RequestContext;
}  // namespace bolvind
namespace database {
class Conn;
}  // namespace database
namespace quarn::state {
struct Consumer;
}  // namespace quarn::state

namespace cmd::operate {

// Why `path` must not be removed ("it is /", "it is the home folder", "it
// holds install location <id> (<path>)", ...), or empty when it may be.
// `rc` may be null (then only "/" and home are known). Throws database
// errors as the models do.
std::string ProtectedReason(bolvind::RequestContext* rc, const std::string& path);
// The same, with the locations read on `conn`.
std::string ProtectedReason(database::Conn& conn, const std::string& path);

// Wipes `path` (cmd::wipe::Do, retries included) unless ProtectedReason
// names a reason; then warns "Refusing to remove (<path>): <reason>" and
// returns false. Throws the wipe's failure.
bool SafeWipe(const quarn::state::Consumer* consumer, bolvind::RequestContext& rc, const std::string& path);

}  // namespace cmd::operate
