// The signature-verification entry points of libcrypto.so.3 (see
// libcrypto.cpp): public keys read from PEM text, Ed25519 verification.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/forward/forward.h"

// Forwards the path from PEM text to a checked signature: a memory BIO wraps the text,
// PEM_read_bio_PUBKEY parses a key from it, and the two EVP_DigestVerify calls check a message
// against that key. The digest context and the free functions come from the entries in
// libcrypto.cpp.
#define FORWARD(ret, name, params, args) CORE_FORWARD("libcrypto.so.3", ret, name, params, args)

// The BIO reads the caller's buffer in place, so the text must outlive it; a len of -1 means the
// text is null-terminated. For Ed25519, EVP_DigestVerifyInit takes a null digest type and
// EVP_DigestVerify gets the whole message in one call. Only a result of 1 means the signature
// matches; 0 and negative values are failures, so a plain nonzero test would accept errors.
FORWARD(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
FORWARD(EVP_PKEY*, PEM_read_bio_PUBKEY, (BIO * bp, EVP_PKEY** x, pem_password_cb* cb, void* u), (bp, x, cb, u))
FORWARD(int, EVP_PKEY_get_base_id, (const EVP_PKEY* pkey), (pkey))
FORWARD(int, EVP_DigestVerifyInit,
        (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey),
        (ctx, pctx, type, e, pkey))
FORWARD(int, EVP_DigestVerify,
        (EVP_MD_CTX * ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs, size_t tbslen),
        (ctx, sig, siglen, tbs, tbslen))
