// Randomness: strong bytes for ids and secrets, and a weak process-wide
// generator for jitter and pet names.
//
// RandomFill, RandomBytes, RandomHex and NewUUIDv4 draw from OpenSSL's
// RAND_bytes and are fit for API keys, daemon secrets and ids.
// RandomIntn and RandomDuration draw from a pseudo-random generator that
// start-up seeds with the time (SeedProcessRandomFromClock); never use them for
// anything an attacker must not guess.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/time.h"

namespace core {

// Fills `out` with cryptographically strong bytes. Throws core::Error
// "random: ..." when the system's entropy source fails.
void RandomFill(std::span<std::byte> out);

// `n` cryptographically strong bytes. Throws as RandomFill.
std::vector<std::byte> RandomBytes(size_t n);

// `n_bytes` strong random bytes as 2 * n_bytes lower-case hexadecimal
// digits (an id or secret of that strength). Throws as RandomFill.
std::string RandomHex(size_t n_bytes);

// A random (version 4, RFC 4122 variant) UUID in its 36-character text
// form, lower-case: "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx".
// Throws as RandomFill.
std::string NewUUIDv4();

// Re-seeds the process-wide pseudo-random generator: its next draw starts
// the sequence of `seed`. Until a seeding the generator is seeded with the
// time on first use.
void SeedProcessRandom(int64_t seed);

// Re-seeds it with the time in nanoseconds since the Unix epoch, read at
// the next draw: what start-up calls, so that a start that draws nothing
// neither reads the clock nor fills the generator's state.
void SeedProcessRandomFromClock();

// A pseudo-random integer in [0, n). REQUIRES: n > 0.
int64_t RandomIntn(int64_t n);

// A pseudo-random duration in [0, max), in whole nanoseconds; 0 when max
// is not positive. For jitter between retries.
Duration RandomDuration(Duration max);

}  // namespace core
