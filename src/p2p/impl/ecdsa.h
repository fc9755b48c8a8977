// The organisation's ECDSA P-256 keys as the handshake uses them.
//
// Thread safety: a PrivateKey is immutable and may be shared by threads.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "p2p/impl/messages.h"

namespace p2p::impl {

// A P-256 private key with its public point.
class PrivateKey {
 public:
  struct Rep;
  explicit PrivateKey(std::shared_ptr<Rep> rep) : rep_(std::move(rep)) {}
  const Rep& rep() const { return *rep_; }

 private:
  std::shared_ptr<Rep> rep_;
};

// The key whose scalar is `d_hex` (hexadecimal, big-endian). Throws
// "invalid key scalar: not hexadecimal" or "invalid key scalar: out of
// range" (outside 1..n-1); the text of the scalar is never quoted.
PrivateKey convKey(std::string_view d_hex);

// ECDSA signature of the 32-byte `digest` (taken as is, not hashed again),
// with fresh randomness.
Signature SignDigest(const PrivateKey& key, std::span<const std::byte, 32> digest);
// Whether `sig` is a valid signature of `digest` by `key`'s public point.
bool VerifyDigest(const PrivateKey& key, std::span<const std::byte, 32> digest, const Signature& sig);

// What a handshake signature covers: SHA-256 of "vestoria-p2p-handshake",
// the nonce, the signer's and the verifier's peer ids (base58 text) and the
// connection's TLS exporter, so a signature is bound to both ends and to
// the channel it was made for.
std::array<std::byte, 32> HandshakeDigest(std::span<const std::byte> nonce, std::string_view signer,
                                          std::string_view verifier, std::span<const std::byte> exporter);

}  // namespace p2p::impl
