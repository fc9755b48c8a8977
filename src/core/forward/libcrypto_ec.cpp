// Elliptic-curve keys and ECDSA (the peer handshake's organisation keys),
// bound to libcrypto.so.3 on first use like the rest of libcrypto.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include "core/forward/forward.h"

// Forwards what is needed to build a key on a named curve, derive its public point, and sign or
// verify a digest. A private number goes in through BN_bin2bn, EC_POINT_mul multiplies the group's
// generator by it, and both halves are set on the EC_KEY. ECDSA_do_sign returns a signature whose
// two numbers ECDSA_SIG_get0 lends without giving up ownership, while ECDSA_SIG_set0 takes over
// the numbers it is given, so the caller must not free them after success.
// OPENSSL_SUPPRESS_DEPRECATED has to precede the includes, because OpenSSL 3 marks the EC_KEY and
// ECDSA calls as deprecated.
#define FORWARD(ret, name, params, args) CORE_FORWARD("libcrypto.so.3", ret, name, params, args)

// The parameter called ret does not collide with the macro's own ret, because macro parameters are
// replaced only in the macro's body, not inside its arguments. A null ret makes BN_bin2bn allocate
// the result, which the caller then frees. The way back through BN_bn2bin drops leading zero
// bytes: a number of 247 bits fills (247 + 7) / 8 = 31 bytes, so a caller that needs a fixed
// 32-byte field must pad on the left. BN_clear_free wipes the number before freeing it, which
// suits private values.
FORWARD(BIGNUM*, BN_bin2bn, (const unsigned char* s, int len, BIGNUM* ret), (s, len, ret))
FORWARD(int, BN_bn2bin, (const BIGNUM* a, unsigned char* to), (a, to))
FORWARD(int, BN_num_bits, (const BIGNUM* a), (a))
FORWARD(int, BN_cmp, (const BIGNUM* a, const BIGNUM* b), (a, b))
FORWARD(int, BN_is_zero, (const BIGNUM* a), (a))
FORWARD(void, BN_clear_free, (BIGNUM * a), (a))

FORWARD(EC_KEY*, EC_KEY_new_by_curve_name, (int nid), (nid))
FORWARD(void, EC_KEY_free, (EC_KEY * key), (key))
FORWARD(const EC_GROUP*, EC_KEY_get0_group, (const EC_KEY* key), (key))
FORWARD(int, EC_KEY_set_private_key, (EC_KEY * key, const BIGNUM* prv), (key, prv))
FORWARD(int, EC_KEY_set_public_key, (EC_KEY * key, const EC_POINT* pub), (key, pub))
FORWARD(const BIGNUM*, EC_GROUP_get0_order, (const EC_GROUP* group), (group))
FORWARD(EC_POINT*, EC_POINT_new, (const EC_GROUP* group), (group))
FORWARD(void, EC_POINT_free, (EC_POINT * point), (point))
FORWARD(int, EC_POINT_mul,
        (const EC_GROUP* group, EC_POINT* r, const BIGNUM* n, const EC_POINT* q, const BIGNUM* m, BN_CTX* ctx),
        (group, r, n, q, m, ctx))

FORWARD(ECDSA_SIG*, ECDSA_SIG_new, (void), ())
FORWARD(void, ECDSA_SIG_free, (ECDSA_SIG * sig), (sig))
FORWARD(void, ECDSA_SIG_get0, (const ECDSA_SIG* sig, const BIGNUM** pr, const BIGNUM** ps), (sig, pr, ps))
FORWARD(int, ECDSA_SIG_set0, (ECDSA_SIG * sig, BIGNUM* r, BIGNUM* s), (sig, r, s))
FORWARD(ECDSA_SIG*, ECDSA_do_sign, (const unsigned char* dgst, int dlen, EC_KEY* key), (dgst, dlen, key))
FORWARD(int, ECDSA_do_verify, (const unsigned char* dgst, int dlen, const ECDSA_SIG* sig, EC_KEY* key),
        (dgst, dlen, sig, key))
