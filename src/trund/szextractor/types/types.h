// Record types of the 7-Zip library table (see formulas.h).
//
// Plain values; thread safety is that of the standard containers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace trund::szextractor::types {

// "sha1" or "sha256"; the checks ignore other names. The names are views,
// not strings: an inline std::string is a static initialiser in every file
// that includes this header.
using HashAlgo = std::string;
inline constexpr std::string_view HashAlgoSHA1 = "sha1";
inline constexpr std::string_view HashAlgoSHA256 = "sha256";

struct DepHash {
  HashAlgo Algo;
  std::string Value;  // expected digest, lower-case hexadecimal
};

struct DepEntry {
  std::string Name;  // file name in the executable's folder and in a source zip
  int64_t Size = 0;  // recorded size in bytes; no check reads it
  std::vector<DepHash> Hashes;
};

struct DepSpec {
  std::vector<DepEntry> Entries;
  std::vector<std::string> Sources;  // zip archives holding the entries, tried in order
};

// From an "os-arch" key ("linux-amd64") to its row.
using DepSpecMap = std::map<std::string, DepSpec>;

}  // namespace trund::szextractor::types
