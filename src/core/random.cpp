/*
 * Two separate sources of randomness. Bytes, hex strings and UUIDs all go through RandomFill to
 * OpenSSL and share no state of this code. Integers and durations come from one process-wide
 * Mersenne Twister behind a mutex, built lazily. Seeding only records the seed and drops the
 * generator; the next draw builds a new one.
 */
#include "core/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <mutex>
#include <optional>
#include <random>

#include "core/error.h"

namespace core {

namespace {

struct ProcessRandom {
  std::mutex mu;
  std::optional<uint64_t> seed;        // none: the clock's at the next draw
  std::optional<std::mt19937_64> gen;  // made at the first draw after a seeding

  // REQUIRES: mu held.
  std::mt19937_64& Generator() {
    // The seed stays set after use, but it is read again only once a seeding has dropped the
    // generator.
    if (!gen) gen.emplace(seed ? *seed : uint64_t(Time::Now().UnixNano()));
    return *gen;
  }
};

ProcessRandom& Process() {
  static ProcessRandom* r = new ProcessRandom();  // never destroyed: used until _exit
  return *r;
}

}  // namespace

void RandomFill(std::span<std::byte> out) {
  // RAND_bytes takes an int length; fill in chunks that fit.
  size_t done = 0;
  while (done < out.size()) {
    // A larger size would not survive the conversion to int; the loop takes the remainder in
    // further rounds. An empty span never enters it.
    size_t chunk = std::min(out.size() - done, size_t(INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), int(chunk)) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      throw Errorf("random: reading random bytes: {}", buf);
    }
    done += chunk;
  }
}

std::vector<std::byte> RandomBytes(size_t n) {
  std::vector<std::byte> out(n);
  RandomFill(out);
  return out;
}

std::string RandomHex(size_t n_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::byte> raw = RandomBytes(n_bytes);
  std::string out;
  out.reserve(n_bytes * 2);
  for (std::byte b : raw) {
    out += kHex[std::to_integer<unsigned>(b) >> 4];
    out += kHex[std::to_integer<unsigned>(b) & 0xF];
  }
  return out;
}

std::string NewUUIDv4() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::byte b[16];
  RandomFill(b);
  // Keeps the low four bits and forces the high ones: 0xAB becomes 0x4B here, and 0xFF becomes
  // 0xBF in the next line.
  b[6] = (b[6] & std::byte{0x0f}) | std::byte{0x40};  // version 4
  b[8] = (b[8] & std::byte{0x3f}) | std::byte{0x80};  // variant 10xx
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give digit groups of 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[std::to_integer<unsigned>(b[i]) >> 4];
    out += kHex[std::to_integer<unsigned>(b[i]) & 0xF];
  }
  return out;
}

void SeedProcessRandom(int64_t seed) {
  ProcessRandom& r = Process();
  std::lock_guard lock(r.mu);
  r.seed = uint64_t(seed);
  r.gen.reset();
}

void SeedProcessRandomFromClock() {
  ProcessRandom& r = Process();
  std::lock_guard lock(r.mu);
  r.seed.reset();
  r.gen.reset();
}

int64_t RandomIntn(int64_t n) {
  assert(n > 0);
  // With asserts compiled out, a bad bound yields 0 without advancing the generator; the
  // distribution below needs 0 <= n - 1.
  if (n <= 0) return 0;
  ProcessRandom& r = Process();
  std::lock_guard lock(r.mu);
  // Both bounds of the distribution are inclusive, hence n - 1.
  return std::uniform_int_distribution<int64_t>(0, n - 1)(r.Generator());
}

Duration RandomDuration(Duration max) {
  if (max.Nanoseconds() <= 0) return Duration(0);
  return Duration(RandomIntn(max.Nanoseconds()));
}

}  // namespace core
