// Finding the uninstaller a Windows installer left in an install folder.
//
// Thread safety: runs on the caller's thread; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "installer/installer.h"

namespace installer {

// Runs launch-target detection over `folder` (with the ignore filter) and
// takes the first native Windows candidate whose installer type is `type`
// ("inno" or "nsis"), logging why each other candidate was passed over.
// Returns its path relative to `folder`, or nullopt when none fits. Throws
// the detection's error unchanged.
std::optional<std::string> FindUninstaller(const Consumer* consumer, const std::string& folder,
                                           std::string_view type);

}  // namespace installer
