// How a file is to be extracted: the strategy numbers that the install
// engine stores, their text forms, the choice of a strategy from a file's
// name, and the lexical clean-up of archive paths.
//
// Thread safety: pure functions over values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trund {

// Stored by the install engine: the numbers never change.
enum Strategy : int32_t {
  StrategyNone = 0,
  StrategyZip = 100,
  StrategyZipUnsure = 101,  // a failure to open means "not an archive"
  StrategyTar = 200,
  StrategyTarGz = 201,
  StrategyTarBz2 = 202,
  StrategyTarXz = 203,
  StrategySevenZip = 300,
  StrategySevenZipUnsure = 301,  // a failure to open means "not an archive"
  StrategyDmg = 400,
};

// "zip", "tar", "tar.gz", "tar.bz2", "tar.xz", "7-zip", "dmg"; every other
// value (StrategyNone included) "<no strategy>".
std::string ToString(Strategy s);

// Stored by the install engine.
enum StageTwoStrategy : int32_t {
  StageTwoStrategyNone = 0,
  StageTwoStrategyMojoSetup = 666,
};

// "none", "MojoSetup"; any other value "<unknown stage two strategy>".
std::string ToString(StageTwoStrategy s);

// The strategy that a file's base name suggests: the lower-cased extension
// (".tar" kept in front of the last one, so "x.tar.gz" is ".tar.gz") looked
// up in the table .zip, .tar, .tar.gz, .tar.bz2, .tar.xz, .7z/.rar, .dmg;
// anything else, no extension included, is StrategySevenZipUnsure.
Strategy StrategyForName(std::string_view base_name);

// Backslashes turned into slashes, then cleaned lexically with '/' as the
// separator: repeated slashes collapsed, "." dropped, ".." resolved (a
// leading ".." of a relative path stays, a ".." above "/" is dropped), no
// trailing slash. An empty result is ".".
std::string CleanFileName(std::string_view path);

}  // namespace trund
