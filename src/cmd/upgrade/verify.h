// What makes a downloaded upgrade trustworthy: the channel publishes beside
// its archive a digest list in sha256sum's form ("SHA256SUMS") and an Ed25519
// signature over that list's bytes ("SHA256SUMS.sig"); the public keys that
// may sign it are kept in "vestoria-cli-update-keys.pem" beside the
// executable. An upgrade is swapped in only when the list verifies with one
// of those keys and the extracted files are exactly the listed ones, each
// with its digest. The form is written up in docs/formats/upgrade.md.
//
// Thread safety: pure functions over their arguments (and the files they
// are given); any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cmd::upgrade {

inline constexpr std::string_view kKeysFileName = "vestoria-cli-update-keys.pem";

// Path (as the archive names it, '/'-separated) to lower-case hex SHA-256.
using Sums = std::map<std::string, std::string>;

// Parses "<64 hex digits><blank><blank or *><path>" lines (blank lines
// skipped). Throws core::Error naming the line for anything else, a path
// that is absolute or climbs out ("..") and a path listed twice.
Sums ParseSums(std::string_view text);

// True when `signature` is an Ed25519 signature of `message` by one of the
// public keys in `keys_pem` (PEM "PUBLIC KEY" blocks). Throws core::Error
// when `keys_pem` holds no Ed25519 key.
bool VerifySignature(std::string_view message, std::string_view signature, std::string_view keys_pem);

// Checks that the regular files `paths` (relative to `folder`, as the
// extraction reported them) are exactly the listed ones and that each has
// its listed digest; nothing is followed out of `folder`. Throws core::Error
// "<path>: not in the signed list", "<path>: missing from the archive",
// "<path>: digest mismatch" or "<path>: not a regular file".
void CheckFiles(const std::string& folder, const std::vector<std::string>& paths,
                const std::vector<std::string>& other_entries, const Sums& sums);

}  // namespace cmd::upgrade
