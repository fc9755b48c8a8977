/*
 * Turns a platform name and a 64-bit flag into the texts used in messages and comparisons, and
 * describes the running program from compile-time facts. Names are matched exactly, so any other
 * spelling counts as unknown.
 */
#include "vaska/runtime.h"

namespace vaska {

std::string Runtime::OS() const {
  if (Platform == kPlatformOSX) return "darwin";
  if (Platform == kPlatformLinux) return "linux";
  if (Platform == kPlatformWindows) return "windows";
  return "unknown";
}

// Looks at Is64 alone, so an unknown platform still gets an architecture.
std::string Runtime::Arch() const { return Is64 ? "amd64" : "386"; }

std::string Runtime::String() const {
  std::string_view name = "Unknown";
  if (Platform == kPlatformOSX) {
    name = "macOS";
  } else if (Platform == kPlatformLinux) {
    name = "Linux";
  } else if (Platform == kPlatformWindows) {
    name = "Windows";
  }
  std::string out = Is64 ? "64-bit " : "32-bit ";
  out += name;
  return out;
}

const Runtime& CurrentRuntime() {
  // A function-local static: made once, published safely to every thread.
  static const Runtime runtime{
#if defined(__APPLE__)
      .Platform = vaska::Platform(kPlatformOSX),
#elif defined(_WIN32)
      .Platform = vaska::Platform(kPlatformWindows),
#else
      .Platform = vaska::Platform(kPlatformLinux),
#endif
      .Is64 = sizeof(void*) == 8,
  };
  // The reference is to the shared static, so callers may keep it without copying.
  return runtime;
}

}  // namespace vaska
