/*
 * Turns a hexadecimal scalar into an OpenSSL P-256 key, signs and checks 32-byte digests with it,
 * and builds the digest that a handshake signs. The key lives in one shared Rep, which signing and
 * verifying only read. Signature numbers cross between OpenSSL's BIGNUM and the big-endian byte
 * form of the messages through ToBn and FromBn. Failures throw, except in VerifyDigest, which
 * turns them into false.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "p2p/impl/ecdsa.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace p2p::impl {

// Owns the EC_KEY and frees it once. It must stay behind the shared_ptr, since a copied Rep would
// free the same key twice.
struct PrivateKey::Rep {
  EC_KEY* key = nullptr;
  ~Rep() {
    if (key != nullptr) EC_KEY_free(key);
  }
};

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct BnDeleter {
  // BN_clear_free wipes the number before freeing it, which matters for the private scalar in
  // convKey, and it accepts null.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn ToBn(const BigInt& v) { return Bn(BN_bin2bn(v.data(), int(v.size()), nullptr)); }

BigInt FromBn(const BIGNUM* b) {
  // Rounds bits up to whole bytes: 9 bits take 2 bytes, and zero takes none, which is how BigInt
  // writes 0.
  std::vector<uint8_t> out(size_t((BN_num_bits(b) + 7) / 8));
  BN_bn2bin(b, out.data());
  return TrimBigInt(std::move(out));
}

}  // namespace

PrivateKey convKey(std::string_view d_hex) {
  // An even length also keeps d_hex[i + 1] in range in the loop below.
  if (d_hex.size() % 2 != 0) throw core::New("invalid key scalar: not hexadecimal");
  std::vector<uint8_t> bytes;
  bytes.reserve(d_hex.size() / 2);
  for (size_t i = 0; i < d_hex.size(); i += 2) {
    int hi = HexDigit(d_hex[i]), lo = HexDigit(d_hex[i + 1]);
    if (hi < 0 || lo < 0) throw core::New("invalid key scalar: not hexadecimal");
    bytes.push_back(uint8_t(hi * 16 + lo));
  }
  // The Rep exists before the key does, so every throw from here on frees the key through its
  // destructor.
  auto rep = std::make_shared<PrivateKey::Rep>();
  rep->key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  if (rep->key == nullptr) throw core::New("cannot make a P-256 key");
  const EC_GROUP* group = EC_KEY_get0_group(rep->key);
  Bn d(BN_bin2bn(bytes.data(), int(bytes.size()), nullptr));
  std::fill(bytes.begin(), bytes.end(), 0);
  // The group order n is itself refused; n-1 is the largest scalar accepted. Leading zero bytes do
  // not count, as the number is compared and not its length.
  if (!d || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0)
    throw core::New("invalid key scalar: out of range");
  EC_POINT* pub = EC_POINT_new(group);
  // The public point is d times the generator. The results are gathered in one flag so that `pub`
  // is freed before the throw; the key keeps its own copies of both values.
  bool ok = pub != nullptr && EC_POINT_mul(group, pub, d.get(), nullptr, nullptr, nullptr) == 1 &&
            EC_KEY_set_private_key(rep->key, d.get()) == 1 && EC_KEY_set_public_key(rep->key, pub) == 1;
  if (pub != nullptr) EC_POINT_free(pub);
  if (!ok) throw core::New("cannot make a P-256 key");
  return PrivateKey(std::move(rep));
}

Signature SignDigest(const PrivateKey& key, std::span<const std::byte, 32> digest) {
  ECDSA_SIG* sig = ECDSA_do_sign(reinterpret_cast<const unsigned char*>(digest.data()), 32, key.rep().key);
  if (sig == nullptr) throw core::New("cannot sign the nonce");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to `sig`, so they are copied out before it is freed.
  ECDSA_SIG_get0(sig, &r, &s);
  Signature out{FromBn(r), FromBn(s)};
  ECDSA_SIG_free(sig);
  return out;
}

bool VerifyDigest(const PrivateKey& key, std::span<const std::byte, 32> digest, const Signature& sig) {
  ECDSA_SIG* s = ECDSA_SIG_new();
  if (s == nullptr) return false;
  Bn r = ToBn(sig.R), ss = ToBn(sig.S);
  if (!r || !ss || ECDSA_SIG_set0(s, r.get(), ss.get()) != 1) {
    ECDSA_SIG_free(s);
    return false;
  }
  // ECDSA_SIG_set0 has taken both numbers over. Releasing them earlier would leak them on failure,
  // and keeping them would free them twice.
  r.release();
  ss.release();
  int ok = ECDSA_do_verify(reinterpret_cast<const unsigned char*>(digest.data()), 32, s, key.rep().key);
  ECDSA_SIG_free(s);
  // The call gives 1 for a match, 0 for a mismatch and -1 for an error; the last two both count as
  // not valid.
  return ok == 1;
}

std::array<std::byte, 32> HandshakeDigest(std::span<const std::byte> nonce, std::string_view signer,
                                          std::string_view verifier, std::span<const std::byte> exporter) {
  static constexpr std::string_view kLabel = "vestoria-p2p-handshake";
  std::string data(kLabel);
  data.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  data.append(signer);
  data.append(verifier);
  data.append(reinterpret_cast<const char*>(exporter.data()), exporter.size());
  std::array<std::byte, 32> out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n, EVP_sha256(),
                 nullptr) != 1)
    throw core::New("cannot hash the nonce");
  return out;
}

}  // namespace p2p::impl
