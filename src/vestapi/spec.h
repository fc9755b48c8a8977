// Channel targets ("user/page:channel"), the choice of a usable build file,
// and identifiers that are either a number or a UUID. None of these talks
// to the service.
//
// Thread safety: pure functions over values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/record.h"
#include "vestapi/records_builds.h"

namespace vestapi {

// A channel target: a target and a channel joined by a colon.
struct Spec {
  std::string Target;   // the game, as user and page ("user/game")
  std::string Channel;  // empty when the target names no channel

  // The target alone when the channel is empty, else "<target>/<channel>".
  std::string String() const;
  // Returns when the channel is set; else throws core::Error "invalid spec:
  // <target>, missing channel (examples: <target>:windows-32-beta,
  // <target>:linux-64)".
  void EnsureChannel() const;
};

// Lower-cases `text` and splits it at ":": one part is the target, two are
// target and channel (either may be empty; "" gives an empty Spec). More
// parts throw core::Error "invalid spec: <text as given>, expected something
// of the form user/page:channel".
Spec ParseSpec(std::string_view text);

// The first file of `files` whose Type is `type` and whose State is
// "uploaded" (exact comparisons), or null when there is none.
std::shared_ptr<BuildFile> FindBuildFile(std::string_view type, const std::vector<std::shared_ptr<BuildFile>>& files);
// The same, with SubType also equal to `sub_type`.
std::shared_ptr<BuildFile> FindBuildFileEx(std::string_view type, std::string_view sub_type,
                                           const std::vector<std::shared_ptr<BuildFile>>& files);

// An identifier that is either a number or a UUID.
struct IDUUID {
  bool IsID = false;  // "is_id": ID holds the identifier
  int64_t ID = 0;     // "id", omitted when empty
  std::string UUID;   // "uuid", omitted when empty
};
VESTORIA_RECORD_DECL(IDUUID);

// A signed base-10 64-bit integer (optional sign, digits only, leading
// zeros allowed, no overflow) gives {true, n, ""}; any other text
// {false, 0, text}. Never fails.
IDUUID IDFromString(std::string_view text);

}  // namespace vestapi
