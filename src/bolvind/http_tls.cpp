/*
 * Builds the key and self-signed certificate for the HTTPS listener in memory, through OpenSSL's C
 * API. MakeTLSState drives it: it generates the key, has the certificate filled in and signed with
 * that key, then encodes the certificate alone as PEM. Results of OpenSSL calls go through Check
 * or CheckPtr, which throw on failure, and the owning pointers then release what was built so far.
 */
#include "bolvind/http_tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>

#include "bolvind/http_tls_impl.h"
#include "core/error.h"

namespace bolvind {

namespace {

// The most recent OpenSSL error in the thread's queue, as text.
core::Error OpenSSLError(const char* what) {
  char buf[256] = "unknown error";
  if (unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return core::Errorf("making TLS state: {}: {}", what, buf);
}

void Check(int ok, const char* what) {
  // OpenSSL reports failure as 0 or a negative number, and success may be more than 1: X509_sign
  // returns the signature's length.
  if (ok <= 0) throw OpenSSLError(what);
}

template <class T>
T* CheckPtr(T* p, const char* what) {
  if (p == nullptr) throw OpenSSLError(what);
  return p;
}

struct FreeCtx {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct FreeBN {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct FreeBIO {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::unique_ptr<EVP_PKEY, TLSConfig::FreeKey> GenerateKey() {
  std::unique_ptr<EVP_PKEY_CTX, FreeCtx> ctx(
      CheckPtr(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), "EC key context"));
  // The context must be initialised for key generation before the curve can be set on it.
  Check(EVP_PKEY_keygen_init(ctx.get()), "EC key generation");
  Check(EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256"), "EC curve P-256");
  EVP_PKEY* key = nullptr;
  Check(EVP_PKEY_generate(ctx.get(), &key), "generating the EC key");
  return std::unique_ptr<EVP_PKEY, TLSConfig::FreeKey>(key);
}

// Uniform in [0, 2^130 - 2].
void SetSerial(X509* cert) {
  std::unique_ptr<BIGNUM, FreeBN> limit(CheckPtr(BN_new(), "serial limit"));
  // Bit 130 alone is 2^130, less one 2^130 - 1; BN_rand_range excludes its limit, so the largest
  // draw is 2^130 - 2.
  Check(BN_set_bit(limit.get(), 130), "serial limit");
  Check(BN_sub_word(limit.get(), 1), "serial limit");
  std::unique_ptr<BIGNUM, FreeBN> serial(CheckPtr(BN_new(), "serial"));
  Check(BN_rand_range(serial.get(), limit.get()), "drawing the serial number");
  Check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr,
        "serial number");
}

void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext =
      CheckPtr(X509V3_EXT_conf_nid(nullptr, ctx, nid, value), "certificate extension");
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the extension is freed here whatever the result, before Check
  // can throw.
  X509_EXTENSION_free(ext);
  Check(ok, "certificate extension");
}

std::unique_ptr<X509, TLSConfig::FreeCert> MakeCertificate(EVP_PKEY* key) {
  std::unique_ptr<X509, TLSConfig::FreeCert> cert(CheckPtr(X509_new(), "certificate"));
  X509* c = cert.get();
  Check(X509_set_version(c, X509_VERSION_3), "certificate version");
  SetSerial(c);
  Check(X509_gmtime_adj(X509_getm_notBefore(c), 0) != nullptr, "validity");
  Check(X509_gmtime_adj(X509_getm_notAfter(c), 365L * 24 * 3600) != nullptr, "validity");
  // Points into the certificate, so the entry added below changes the subject itself; the issuer
  // is copied from it and must be set afterwards.
  X509_NAME* name = X509_get_subject_name(c);
  Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("tovik corp."), -1,
                                   -1, 0),
        "subject");
  Check(X509_set_issuer_name(c, name), "issuer");
  Check(X509_set_pubkey(c, key), "public key");
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  AddExtension(c, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign");
  AddExtension(c, &ctx, NID_ext_key_usage, "serverAuth");
  AddExtension(c, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(c, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  // Comes last because the signature covers the fields set above.
  Check(X509_sign(c, key, EVP_sha256()), "signing the certificate");
  return cert;
}

std::string CertificatePEM(X509* cert) {
  std::unique_ptr<BIO, FreeBIO> bio(CheckPtr(BIO_new(BIO_s_mem()), "PEM buffer"));
  Check(PEM_write_bio_X509(bio.get(), cert), "encoding the certificate");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating NUL, so the bytes are
  // copied by length before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

TLSState MakeTLSState() {
  // Drops errors left on this thread by earlier OpenSSL calls, which OpenSSLError could otherwise
  // report as the cause of a failure here.
  ERR_clear_error();
  auto config = std::make_shared<TLSConfig>();
  config->key = GenerateKey();
  config->cert = MakeCertificate(config->key.get());
  TLSState state;
  state.CertPEMBlock = CertificatePEM(config->cert.get());
  state.Config = std::move(config);
  return state;
}

}  // namespace bolvind
