// The platform descriptor: which operating-system family the program runs
// as and whether it is a 64-bit program. Upload selection, launch-target
// filtering, prerequisites and self-update compare it with the platforms of
// uploads and builds, and print it in their messages ("on runtime %s").
//
// Thread safety: Runtime is a value type; CurrentRuntime may be called from
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace vaska {

// A platform name: one of the three constants below. Kept as text because
// it travels as a plain string in records and JSON.
using Platform = std::string;

inline constexpr std::string_view kPlatformOSX = "osx";
inline constexpr std::string_view kPlatformWindows = "windows";
inline constexpr std::string_view kPlatformLinux = "linux";

struct Runtime {
  vaska::Platform Platform;
  bool Is64 = false;

  // "darwin" for osx, "linux", "windows"; "unknown" for any other platform.
  std::string OS() const;
  // "amd64" when Is64, else "386".
  std::string Arch() const;
  // "64-bit Linux": "64-bit" or "32-bit", a blank, then "macOS", "Linux",
  // "Windows" or "Unknown".
  std::string String() const;

  bool operator==(const Runtime&) const = default;
};

// The runtime of this program, computed on the first call and the same
// value on every later one. This build runs as "linux".
const Runtime& CurrentRuntime();

}  // namespace vaska
