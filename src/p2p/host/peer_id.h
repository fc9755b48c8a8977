// Peer ids and multiaddress texts.
//
// A peer id is the multihash of the peer's Ed25519 public key: 0x12 (SHA-256)
// 0x20 (32 bytes) followed by SHA-256 of the key's DER (SubjectPublicKeyInfo)
// encoding; it travels and prints as base58 text (Bitcoin alphabet).
//
// Thread safety: plain values.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace p2p::host {

class PeerID {
 public:
  PeerID() = default;

  // The id of a public key given as its DER encoding.
  static PeerID FromPublicKeyDER(std::string_view der);
  // The id whose multihash bytes are `bytes`. Throws core::Error ("invalid
  // peer id: ...") unless they are 0x12 0x20 and 32 digest bytes.
  static PeerID FromBytes(std::string_view bytes);
  // Decodes the base58 text. Throws core::Error ("invalid peer id: ...")
  // for a character outside the alphabet or bytes FromBytes refuses.
  static PeerID Decode(std::string_view base58);

  // The 34 multihash bytes; empty for the zero id.
  const std::string& Bytes() const { return bytes_; }
  // Base58 text; "" for the zero id.
  std::string String() const;
  bool Empty() const { return bytes_.empty(); }

  auto operator<=>(const PeerID&) const = default;

 private:
  std::string bytes_;
};

// Base58 (Bitcoin alphabet), leading zero bytes as '1's.
std::string Base58Encode(std::string_view bytes);
// Throws core::Error ("invalid base58 character ...") for a character
// outside the alphabet.
std::string Base58Decode(std::string_view text);

// A TCP multiaddress: "/ip4/A/tcp/P" or "/ip6/A/tcp/P".
struct Multiaddr {
  bool IPv6 = false;
  std::string IP;  // dotted or RFC 5952 text, as the address family prints it
  uint16_t Port = 0;

  // Throws core::Error ("cannot parse multiaddress %q: ...") for any other
  // shape, an address that is not of its family, or a port outside 0..65535.
  static Multiaddr Parse(std::string_view text);
  std::string String() const;

  bool operator==(const Multiaddr&) const = default;
};

}  // namespace p2p::host

template <>
struct std::hash<p2p::host::PeerID> {
  size_t operator()(const p2p::host::PeerID& id) const noexcept { return std::hash<std::string>()(id.Bytes()); }
};
