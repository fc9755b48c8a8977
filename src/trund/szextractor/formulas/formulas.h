// The table of 7-Zip library files per platform.
//
// The row of this build names the files the build places beside the
// executable (7z.so, libdrevko.so) with the SHA-1 and SHA-256 digests
// recorded when they were built, so only those exact files are ever loaded.
//
// Thread safety: SetSourceBase is a start-up setting, called before any
// other thread reads the table; ByOsArch may then be read from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "trund/szextractor/types/types.h"

namespace trund::szextractor::formulas {

// The platform rows, filled on first use from the built files and the
// current source base. Never fails.
const types::DepSpecMap& ByOsArch();

// The distribution service's base address (a deployment setting) that the
// source paths ("/libdrevko/linux-amd64/1.7.0/.zip") are appended to; it
// may also be a local folder. Call before the first ByOsArch.
void SetSourceBase(std::string base);

// The os-arch key of this build, "linux-amd64".
std::string BuildKey();

namespace detail {
struct BuiltFile {
  const char* name;
  long long size;
  const char* sha1;
  const char* sha256;
};
// The files the build installed beside the executable (generated at build time).
const std::vector<BuiltFile>& BuiltFiles();
}  // namespace detail

}  // namespace trund::szextractor::formulas
