// The OpenSSL entry points this program calls, bound to libcrypto.so.3 on
// first use. Linking libcrypto (shared or static) costs every start of the
// executable several milliseconds of mapping and relocation, and most
// commands never hash or encrypt anything; only the ones that do pay for
// loading it. A function missing here is a link error; add it with FORWARD.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/forward/forward.h"

// Defines the program's own versions of OpenSSL functions, which pass arguments and results
// through unchanged. Each entry has its own pointer, so every function is looked up at its own
// first call; a name the library lacks still links and aborts only then. Parameter and argument
// lists must agree in order: swapping w1 and w2 in BIO_new_bio_pair would compile, as both are
// size_t. Some entries serve header macros: OPENSSL_free expands to CRYPTO_free with a file and
// line, and BIO_get_mem_data to BIO_ctrl. A function may have an entry in only one source file,
// since the definitions have external linkage and would clash at link time.
#define FORWARD(ret, name, params, args) CORE_FORWARD("libcrypto.so.3", ret, name, params, args)

// Digests.
FORWARD(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
FORWARD(void, EVP_MD_CTX_free, (EVP_MD_CTX * c), (c))
FORWARD(int, EVP_MD_CTX_reset, (EVP_MD_CTX * c), (c))
FORWARD(int, EVP_MD_CTX_copy_ex, (EVP_MD_CTX * out, const EVP_MD_CTX* in), (out, in))
FORWARD(int, EVP_DigestInit_ex, (EVP_MD_CTX * c, const EVP_MD* t, ENGINE* e), (c, t, e))
FORWARD(int, EVP_DigestInit_ex2, (EVP_MD_CTX * c, const EVP_MD* t, const OSSL_PARAM p[]),
        (c, t, p))
FORWARD(int, EVP_DigestUpdate, (EVP_MD_CTX * c, const void* d, size_t n), (c, d, n))
FORWARD(int, EVP_DigestFinal_ex, (EVP_MD_CTX * c, unsigned char* md, unsigned int* s), (c, md, s))
FORWARD(int, EVP_DigestFinalXOF, (EVP_MD_CTX * c, unsigned char* md, size_t n), (c, md, n))
FORWARD(int, EVP_Digest,
        (const void* d, size_t n, unsigned char* md, unsigned int* s, const EVP_MD* t, ENGINE* e),
        (d, n, md, s, t, e))
FORWARD(EVP_MD*, EVP_MD_fetch, (OSSL_LIB_CTX * c, const char* a, const char* p), (c, a, p))
FORWARD(void, EVP_MD_free, (EVP_MD * md), (md))
FORWARD(int, EVP_MD_get_size, (const EVP_MD* md), (md))
FORWARD(const EVP_MD*, EVP_md5, (void), ())
FORWARD(const EVP_MD*, EVP_sha1, (void), ())
FORWARD(const EVP_MD*, EVP_sha256, (void), ())
FORWARD(const EVP_MD*, EVP_sha512, (void), ())
FORWARD(const EVP_MD*, EVP_shake128, (void), ())
FORWARD(unsigned char*, HMAC,
        (const EVP_MD* t, const void* k, int kn, const unsigned char* d, size_t n,
         unsigned char* md, unsigned int* s),
        (t, k, kn, d, n, md, s))

// Ciphers.
FORWARD(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
FORWARD(void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c))
FORWARD(int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX * c, int t, int a, void* p), (c, t, a, p))
FORWARD(const EVP_CIPHER*, EVP_aes_256_gcm, (void), ())
FORWARD(int, EVP_EncryptInit_ex,
        (EVP_CIPHER_CTX * c, const EVP_CIPHER* t, ENGINE* e, const unsigned char* k,
         const unsigned char* iv),
        (c, t, e, k, iv))
FORWARD(int, EVP_EncryptUpdate,
        (EVP_CIPHER_CTX * c, unsigned char* o, int* on, const unsigned char* i, int in),
        (c, o, on, i, in))
FORWARD(int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * c, unsigned char* o, int* on), (c, o, on))
FORWARD(int, EVP_DecryptInit_ex,
        (EVP_CIPHER_CTX * c, const EVP_CIPHER* t, ENGINE* e, const unsigned char* k,
         const unsigned char* iv),
        (c, t, e, k, iv))
FORWARD(int, EVP_DecryptUpdate,
        (EVP_CIPHER_CTX * c, unsigned char* o, int* on, const unsigned char* i, int in),
        (c, o, on, i, in))
FORWARD(int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX * c, unsigned char* o, int* on), (c, o, on))

// Encoding, randomness, errors, memory.
FORWARD(int, EVP_EncodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))
FORWARD(int, EVP_DecodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))
FORWARD(int, RAND_bytes, (unsigned char* b, int n), (b, n))
FORWARD(unsigned long, ERR_get_error, (void), ())
FORWARD(void, ERR_error_string_n, (unsigned long e, char* b, size_t n), (e, b, n))
FORWARD(void, OPENSSL_cleanse, (void* p, size_t n), (p, n))
FORWARD(int, CRYPTO_memcmp, (const void* a, const void* b, size_t n), (a, b, n))

// Keys, certificates and memory buffers: the daemon's self-signed
// certificate, and the buffers under TLS.
FORWARD(void, ERR_clear_error, (void), ())
FORWARD(const char*, ERR_lib_error_string, (unsigned long e), (e))
FORWARD(const char*, ERR_reason_error_string, (unsigned long e), (e))
FORWARD(EVP_PKEY_CTX*, EVP_PKEY_CTX_new_from_name,
        (OSSL_LIB_CTX * c, const char* name, const char* props), (c, name, props))
FORWARD(void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX * c), (c))
FORWARD(int, EVP_PKEY_keygen_init, (EVP_PKEY_CTX * c), (c))
FORWARD(int, EVP_PKEY_CTX_set_group_name, (EVP_PKEY_CTX * c, const char* name), (c, name))
FORWARD(int, EVP_PKEY_generate, (EVP_PKEY_CTX * c, EVP_PKEY** k), (c, k))
FORWARD(void, EVP_PKEY_free, (EVP_PKEY * k), (k))
FORWARD(BIGNUM*, BN_new, (void), ())
FORWARD(void, BN_free, (BIGNUM * b), (b))
FORWARD(int, BN_set_bit, (BIGNUM * b, int n), (b, n))
FORWARD(int, BN_sub_word, (BIGNUM * b, BN_ULONG w), (b, w))
FORWARD(int, BN_rand_range, (BIGNUM * r, const BIGNUM* range), (r, range))
FORWARD(ASN1_INTEGER*, BN_to_ASN1_INTEGER, (const BIGNUM* b, ASN1_INTEGER* ai), (b, ai))
FORWARD(X509*, X509_new, (void), ())
FORWARD(void, X509_free, (X509 * x), (x))
FORWARD(int, X509_set_version, (X509 * x, long v), (x, v))
FORWARD(ASN1_INTEGER*, X509_get_serialNumber, (X509 * x), (x))
FORWARD(ASN1_TIME*, X509_gmtime_adj, (ASN1_TIME * t, long adj), (t, adj))
FORWARD(ASN1_TIME*, X509_getm_notBefore, (const X509* x), (x))
FORWARD(ASN1_TIME*, X509_getm_notAfter, (const X509* x), (x))
FORWARD(X509_NAME*, X509_get_subject_name, (const X509* x), (x))
FORWARD(int, X509_NAME_add_entry_by_txt,
        (X509_NAME * n, const char* field, int type, const unsigned char* bytes, int len, int loc,
         int set),
        (n, field, type, bytes, len, loc, set))
FORWARD(int, X509_set_issuer_name, (X509 * x, const X509_NAME* n), (x, n))
FORWARD(int, X509_set_pubkey, (X509 * x, EVP_PKEY* k), (x, k))
FORWARD(void, X509V3_set_ctx,
        (X509V3_CTX * c, X509* issuer, X509* subject, X509_REQ* req, X509_CRL* crl, int flags),
        (c, issuer, subject, req, crl, flags))
FORWARD(X509_EXTENSION*, X509V3_EXT_conf_nid,
        (LHASH_OF(CONF_VALUE) * conf, X509V3_CTX* c, int nid, const char* value),
        (conf, c, nid, value))
FORWARD(int, X509_add_ext, (X509 * x, X509_EXTENSION* ex, int loc), (x, ex, loc))
FORWARD(void, X509_EXTENSION_free, (X509_EXTENSION * ex), (ex))
FORWARD(int, X509_sign, (X509 * x, EVP_PKEY* k, const EVP_MD* md), (x, k, md))
FORWARD(int, PEM_write_bio_X509, (BIO * b, const X509* x), (b, x))
FORWARD(const BIO_METHOD*, BIO_s_mem, (void), ())
FORWARD(BIO*, BIO_new, (const BIO_METHOD* m), (m))
FORWARD(int, BIO_free, (BIO * b), (b))
FORWARD(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))
FORWARD(size_t, BIO_ctrl_pending, (BIO * b), (b))
FORWARD(int, BIO_read, (BIO * b, void* data, int n), (b, data, n))
FORWARD(int, BIO_write, (BIO * b, const void* data, int n), (b, data, n))
FORWARD(int, BIO_new_bio_pair, (BIO * *b1, size_t w1, BIO** b2, size_t w2), (b1, w1, b2, w2))

// Peer host identities (Ed25519 certificates).
FORWARD(int, ASN1_INTEGER_set, (ASN1_INTEGER * a, long v), (a, v))
FORWARD(void, CRYPTO_free, (void* p, const char* file, int line), (p, file, line))
FORWARD(EVP_PKEY*, X509_get0_pubkey, (const X509* x), (x))
FORWARD(int, X509_verify, (X509 * x, EVP_PKEY* k), (x, k))
FORWARD(int, i2d_PUBKEY, (const EVP_PKEY* k, unsigned char** out), (k, out))
