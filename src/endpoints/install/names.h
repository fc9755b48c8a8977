// Names an install is given when it is queued: the download id (a pet
// name), the install folder name taken from the game's address, and the
// numbered variants tried when that folder is taken.
//
// Thread safety: pure functions (RandomPetName draws from the process-wide
// weak generator, which is thread-safe).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace endpoints::install {

// Three words of the built-in lists joined by "-" ("gladly-brave-otter"),
// the word of each list chosen by `pick(list size)`, which must answer in
// [0, size).
std::string PetName(const std::function<int64_t(int64_t)>& pick);
// PetName with the process-wide weak generator (core::RandomIntn).
std::string RandomPetName();

// The first segment of the path of `game_url` ("/some-game/extra" gives
// "some-game"), when it is usable as one folder name: not empty, not "."
// or "..", no "/" (after decoding) and no NUL. Empty otherwise. When the
// address does not parse, `parse_error` (may be null) gets the parser's
// message.
std::string FolderNameFromURL(std::string_view game_url, std::string* parse_error);

// The install folder names tried in turn: `base`, then "base 2" up to
// "base 200". `taken(name)` says whether a name is in use. Nothing when
// all are taken.
std::optional<std::string> FirstFreeFolderName(const std::string& base,
                                               const std::function<bool(const std::string&)>& taken);

}  // namespace endpoints::install
