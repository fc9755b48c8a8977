// The OpenSSL entry points this program calls, bound to libcrypto.so.3 on
// first use. Linking libcrypto (shared or static) costs every start of the
// executable several milliseconds of mapping and relocation, and most
// commands never hash or encrypt anything; only the ones that do pay for
// loading it. A function missing here is a link error; add it with FORWARD.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/forward/forward.h"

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
