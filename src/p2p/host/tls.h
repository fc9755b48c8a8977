// The host's identity and its TLS channel: a fresh Ed25519 key, a
// self-signed certificate over it, a TLS 1.3 context that asks for the
// peer's certificate on both ends, and the checks that turn a finished
// handshake into the peer's id. Private to the package.
//
// Thread safety: Identity is immutable after NewIdentity.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "p2p/host/peer_id.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace p2p::host {

// The application protocol named in the TLS handshake.
inline constexpr std::string_view kALPN = "vestoria-p2p/1";
// Label of the exporter both ends read after the handshake.
inline constexpr std::string_view kExporterLabel = "EXPORTER-vestoria-p2p";
inline constexpr size_t kExporterSize = 32;

struct Identity {
  Identity();
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  PeerID ID;
};

// A new key pair and its certificate; throws core::Error when OpenSSL fails.
std::unique_ptr<Identity> NewIdentity();

// A TLS 1.3 context serving both ends of a connection with `identity`'s
// certificate, requiring the peer's certificate and the ALPN id. The caller
// owns the result (SSL_CTX_free).
SSL_CTX* NewTLSContext(const Identity& identity);

// After the handshake: the id the peer's certificate proves. Throws
// core::Error when TLS 1.3 or the ALPN id was not agreed, the certificate
// is missing, is not an Ed25519 key or does not verify against its own key.
PeerID VerifiedPeer(SSL* ssl);

// The connection's exporter value (kExporterSize bytes).
std::vector<std::byte> ExportKeyingMaterial(SSL* ssl);

// OpenSSL's queued error texts, "; "-joined (or "unknown error"), cleared.
std::string OpenSSLErrors();

}  // namespace p2p::host
