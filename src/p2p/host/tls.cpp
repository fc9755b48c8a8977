/*
 * Makes the host's key and certificate, sets up the TLS context that presents them, and derives
 * the peer's id from a finished handshake. The context accepts whatever certificate the peer
 * sends, so a connection says nothing about the peer's id until VerifiedPeer has run. NewIdentity
 * and VerifiedPeer both hash the DER form of the public key, so the two ends arrive at the same
 * id. Failed OpenSSL calls are mostly reported through OpenSSLErrors, which empties the calling
 * thread's error queue.
 */
#include "p2p/host/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "core/error.h"

namespace p2p::host {
namespace {

// Certificates are checked after the handshake (VerifiedPeer): they are
// self-signed, so the chain check of the library has nothing to go on.
int AcceptAny(int /*preverify*/, X509_STORE_CTX* /*store*/) { return 1; }

int SelectALPN(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* /*arg*/) {
  // `in` is a list of length-prefixed names.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    // A name that claims to run past the end of the list stops the search, before its bytes are
    // read.
    if (i + 1 + n > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == kALPN) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  // Refuses the handshake when the client offers ALPN without our name, rather than going on with
  // no protocol chosen.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

std::string PublicKeyDER(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer, which is freed below once copied.
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) throw core::Errorf("encoding the public key: {}", OpenSSLErrors());
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::string OpenSSLErrors() {
  std::string out;
  // ERR_get_error removes what it returns, so a second call in a row yields "unknown error".
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

Identity::Identity() = default;
Identity::~Identity() {
  X509_free(Cert);
  EVP_PKEY_free(Key);
}

std::unique_ptr<Identity> NewIdentity() {
  auto id = std::make_unique<Identity>();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr);
  // The key is written straight into `id`, whose destructor frees it if a later step throws.
  if (pctx == nullptr || EVP_PKEY_keygen_init(pctx) != 1 || EVP_PKEY_generate(pctx, &id->Key) != 1) {
    EVP_PKEY_CTX_free(pctx);
    throw core::Errorf("generating the host key: {}", OpenSSLErrors());
  }
  EVP_PKEY_CTX_free(pctx);
  id->ID = PeerID::FromPublicKeyDER(PublicKeyDER(id->Key));

  X509* cert = X509_new();
  id->Cert = cert;
  std::string cn = id->ID.String();
  // The order matters: the issuer is copied from the subject, so the name is set first, and the
  // signature covers the other fields, so it comes last. Version 2 is how X.509 encodes v3.
  bool ok = X509_set_version(cert, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600) != nullptr &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1 && X509_set_pubkey(cert, id->Key) == 1 &&
            X509_sign(cert, id->Key, nullptr) > 0;  // Ed25519 takes no digest
  if (!ok) throw core::Errorf("making the host certificate: {}", OpenSSLErrors());
  return id;
}

SSL_CTX* NewTLSContext(const Identity& identity) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) throw core::Errorf("tls context: {}", OpenSSLErrors());
  // ALPN wire format: a length byte, 0x0e = 14, then the name. The array also holds a closing NUL,
  // hence 16 - 2 = 14 in the assertion and `sizeof kOffer - 1` in the call.
  static constexpr unsigned char kOffer[] = "\x0evestoria-p2p/1";
  static_assert(sizeof kOffer - 2 == kALPN.size());
  // SSL_CTX_set_alpn_protos returns 0 on success, unlike the other calls here.
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx, identity.Cert) == 1 && SSL_CTX_use_PrivateKey(ctx, identity.Key) == 1 &&
            SSL_CTX_set_alpn_protos(ctx, kOffer, sizeof kOffer - 1) == 0;
  if (!ok) {
    SSL_CTX_free(ctx);
    throw core::Errorf("tls context: {}", OpenSSLErrors());
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  // SSL_VERIFY_PEER makes the server side ask for a client certificate, and the second flag fails
  // the handshake if none comes.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAny);
  SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);
  return ctx;
}

PeerID VerifiedPeer(SSL* ssl) {
  if (SSL_version(ssl) != TLS1_3_VERSION) throw core::New("tls: peer did not agree on TLS 1.3");
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  // With no protocol selected `proto` is null and the view is empty, which also differs from
  // kALPN.
  if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) != kALPN) {
    throw core::New("tls: peer did not agree on the protocol");
  }
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) throw core::New("tls: peer sent no certificate");
  // The key is borrowed from `cert`, so its DER is copied out before X509_free.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  bool ok = key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 && X509_verify(cert, key) == 1;
  std::string der;
  if (ok) der = PublicKeyDER(key);
  X509_free(cert);
  if (!ok) {
    // Entries left in the queue would turn up in the error text of a later, unrelated OpenSSL call
    // on this thread.
    ERR_clear_error();
    throw core::New("tls: peer certificate is not a self-signed Ed25519 certificate");
  }
  return PeerID::FromPublicKeyDER(der);
}

std::vector<std::byte> ExportKeyingMaterial(SSL* ssl) {
  std::vector<std::byte> out(kExporterSize);
  // Both ends must use the same label, length and absence of context to get equal bytes.
  if (SSL_export_keying_material(ssl, reinterpret_cast<unsigned char*>(out.data()), out.size(), kExporterLabel.data(),
                                 kExporterLabel.size(), nullptr, 0, 0) != 1) {
    throw core::Errorf("tls exporter: {}", OpenSSLErrors());
  }
  return out;
}

}  // namespace p2p::host
