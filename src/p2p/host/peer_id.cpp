/*
 * Converts peer ids between public keys, raw multihash bytes and base58 text, and splits and
 * rebuilds multiaddress text. FromPublicKeyDER assembles the multihash itself, while Decode runs
 * Base58Decode and leaves the length and prefix check to FromBytes. Multiaddr::Parse keeps the
 * address as inet_ntop prints it, so the defaulted comparison treats two spellings of one address
 * as equal.
 */
#include "p2p/host/peer_id.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <charconv>

#include "core/error.h"

namespace p2p::host {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// Multihash code of SHA-256 and its digest length.
constexpr unsigned char kSha256Code = 0x12;
constexpr unsigned char kSha256Len = 0x20;

}  // namespace

// `digits` holds a base-58 number, lowest digit first; each input byte multiplies it by 256 and
// adds the byte. For bytes 00 01 00 there is one leading zero, then 256 = 4 * 58 + 24, so the
// digits are 24, 4 and the text is "15R".
std::string Base58Encode(std::string_view bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // log(256) / log(58) < 1.37
  std::string digits((bytes.size() - zeros) * 137 / 100 + 1, 0);
  size_t used = 0;
  for (size_t i = zeros; i < bytes.size(); ++i) {
    int carry = static_cast<unsigned char>(bytes[i]);
    size_t j = 0;
    // The carry test lets the number grow past `used`; without it the new top digits would be
    // lost.
    for (; j < used || carry != 0; ++j) {
      carry += 256 * static_cast<unsigned char>(digits[j]);
      digits[j] = static_cast<char>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  std::string out(zeros, '1');
  for (size_t i = used; i-- > 0;) out += kAlphabet[static_cast<unsigned char>(digits[i])];
  return out;
}

std::string Base58Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::string bytes((text.size() - ones) * 733 / 1000 + 1, 0);  // log(58) / log(256) < 0.733
  size_t used = 0;
  // The reverse of the encoder, base 256 with the lowest byte first: "5R" gives 4, then 4 * 58 +
  // 24 = 256, stored as 00 01 and turned round at the end.
  for (size_t i = ones; i < text.size(); ++i) {
    size_t digit = kAlphabet.find(text[i]);
    if (digit == std::string_view::npos) {
      throw core::Errorf("invalid base58 character {:?} at offset {}", std::string(1, text[i]), i);
    }
    int carry = static_cast<int>(digit);
    size_t j = 0;
    for (; j < used || carry != 0; ++j) {
      carry += 58 * static_cast<unsigned char>(bytes[j]);
      bytes[j] = static_cast<char>(carry & 0xff);
      carry >>= 8;
    }
    used = j;
  }
  std::string out(ones, '\0');
  for (size_t i = used; i-- > 0;) out += bytes[i];
  return out;
}

PeerID PeerID::FromPublicKeyDER(std::string_view der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &n, EVP_sha256(), nullptr) != 1 || n != kSha256Len) {
    throw core::New("peer id: hashing the public key failed");
  }
  PeerID id;
  id.bytes_.reserve(2 + n);
  id.bytes_ += static_cast<char>(kSha256Code);
  id.bytes_ += static_cast<char>(kSha256Len);
  id.bytes_.append(reinterpret_cast<const char*>(digest), n);
  return id;
}

PeerID PeerID::FromBytes(std::string_view bytes) {
  // The size test comes first, so the two prefix bytes are read only when they exist.
  if (bytes.size() != 2 + kSha256Len || static_cast<unsigned char>(bytes[0]) != kSha256Code ||
      static_cast<unsigned char>(bytes[1]) != kSha256Len) {
    throw core::Errorf("invalid peer id: want a 34-byte SHA-256 multihash, got {} bytes", bytes.size());
  }
  PeerID id;
  id.bytes_ = bytes;
  return id;
}

PeerID PeerID::Decode(std::string_view base58) {
  if (base58.empty()) throw core::New("invalid peer id: empty");
  std::string bytes = core::Wrapped("invalid peer id", [&] { return Base58Decode(base58); });
  return FromBytes(bytes);
}

// The zero id prints as "", which Decode refuses, so it does not survive a round trip through
// text.
std::string PeerID::String() const { return Base58Encode(bytes_); }

Multiaddr Multiaddr::Parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return core::Errorf("cannot parse multiaddress {:?}: {}", std::string(text), why);
  };
  // "/ip4/A/tcp/P": split on '/' into "", "ip4", A, "tcp", P.
  std::string_view parts[5];
  size_t n = 0;
  size_t pos = 0;
  bool more = true;
  while (n < 5 && more) {
    size_t next = text.find('/', pos);
    more = next != std::string_view::npos;
    parts[n++] = text.substr(pos, more ? next - pos : std::string_view::npos);
    // After the last part `next` is npos and this wraps to 0, which does no harm because `more` is
    // then false and ends the loop.
    pos = next + 1;
  }
  if (n != 5 || more || !parts[0].empty()) {
    throw fail("want /ip4/ADDRESS/tcp/PORT or /ip6/ADDRESS/tcp/PORT");
  }
  Multiaddr addr;
  if (parts[1] == "ip6") {
    addr.IPv6 = true;
  } else if (parts[1] != "ip4") {
    throw fail("unknown protocol " + std::string(parts[1]));
  }
  if (parts[3] != "tcp") throw fail("want tcp after the address");
  // inet_pton needs a terminated string, which a view into `text` is not.
  std::string ip(parts[2]);
  unsigned char raw[16];
  if (inet_pton(addr.IPv6 ? AF_INET6 : AF_INET, ip.c_str(), raw) != 1) {
    throw fail(addr.IPv6 ? "not an IPv6 address" : "not an IPv4 address");
  }
  char canon[INET6_ADDRSTRLEN];
  inet_ntop(addr.IPv6 ? AF_INET6 : AF_INET, raw, canon, sizeof canon);
  addr.IP = canon;
  // Parsed wider than the field, so 65536 is refused instead of wrapping to 0. The `end` test
  // refuses trailing text such as "80x".
  unsigned port = 0;
  auto [end, ec] = std::from_chars(parts[4].data(), parts[4].data() + parts[4].size(), port);
  if (parts[4].empty() || ec != std::errc() || end != parts[4].data() + parts[4].size() || port > 65535) {
    throw fail("bad port");
  }
  addr.Port = static_cast<uint16_t>(port);
  return addr;
}

std::string Multiaddr::String() const {
  return (IPv6 ? "/ip6/" : "/ip4/") + IP + "/tcp/" + std::to_string(Port);
}

}  // namespace p2p::host
