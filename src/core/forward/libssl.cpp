// The OpenSSL TLS entry points this program calls, bound to libssl.so.3 on
// first use, so that only a start that serves HTTPS maps libssl (and,
// through it, libcrypto). A function missing here is a link error; add it
// with FORWARD.
#include <openssl/ssl.h>

#include "core/forward/forward.h"

// The soname is fixed here, so an entry gives only return type, name, parameter list and argument
// list. Both lists stand in parentheses, which keeps their commas inside one macro argument; the
// second must repeat the names of the first in the same order, as in (SSL * s, void* buf, int n)
// and (s, buf, n). Entries cover real functions only: several OpenSSL setters are header macros
// that expand to SSL_CTX_ctrl or SSL_ctrl with a command number, so a call to one of them needs no
// entry of its own. Signatures must match the header and the library's major version alike.
#define FORWARD(ret, name, params, args) CORE_FORWARD("libssl.so.3", ret, name, params, args)

// Contexts.
FORWARD(const SSL_METHOD*, TLS_server_method, (void), ())
FORWARD(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* m), (m))
FORWARD(void, SSL_CTX_free, (SSL_CTX * c), (c))
FORWARD(long, SSL_CTX_ctrl, (SSL_CTX * c, int cmd, long larg, void* parg), (c, cmd, larg, parg))
FORWARD(uint64_t, SSL_CTX_set_options, (SSL_CTX * c, uint64_t op), (c, op))
FORWARD(int, SSL_CTX_use_certificate, (SSL_CTX * c, X509* x), (c, x))
FORWARD(int, SSL_CTX_use_PrivateKey, (SSL_CTX * c, EVP_PKEY* k), (c, k))
FORWARD(void, SSL_CTX_set_alpn_select_cb, (SSL_CTX * c, SSL_CTX_alpn_select_cb_func cb, void* arg),
        (c, cb, arg))
FORWARD(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * c), (c))
FORWARD(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * c, void* u), (c, u))
FORWARD(void*, SSL_CTX_get_ex_data, (const SSL_CTX* c, int i), (c, i))
FORWARD(int, SSL_CTX_set_ex_data, (SSL_CTX * c, int i, void* d), (c, i, d))
FORWARD(int, SSL_select_next_proto,
        (unsigned char** out, unsigned char* outlen, const unsigned char* server,
         unsigned int server_len, const unsigned char* client, unsigned int client_len),
        (out, outlen, server, server_len, client, client_len))

// Connections.
FORWARD(SSL*, SSL_new, (SSL_CTX * c), (c))
FORWARD(void, SSL_free, (SSL * s), (s))
FORWARD(long, SSL_ctrl, (SSL * s, int cmd, long larg, void* parg), (s, cmd, larg, parg))
FORWARD(void, SSL_set_bio, (SSL * s, BIO* r, BIO* w), (s, r, w))
FORWARD(void*, SSL_get_ex_data, (const SSL* s, int i), (s, i))
FORWARD(int, SSL_set_ex_data, (SSL * s, int i, void* d), (s, i, d))
FORWARD(int, SSL_accept, (SSL * s), (s))
FORWARD(int, SSL_connect, (SSL * s), (s))
FORWARD(int, SSL_read, (SSL * s, void* buf, int n), (s, buf, n))
FORWARD(int, SSL_write, (SSL * s, const void* buf, int n), (s, buf, n))
FORWARD(int, SSL_get_error, (const SSL* s, int ret), (s, ret))
FORWARD(int, SSL_get_shutdown, (const SSL* s), (s))
FORWARD(void, SSL_get0_alpn_selected, (const SSL* s, const unsigned char** data, unsigned int* len),
        (s, data, len))

// Peer host channels (mutual TLS 1.3).
FORWARD(const SSL_METHOD*, TLS_method, (void), ())
FORWARD(const SSL_METHOD*, TLS_client_method, (void), ())
FORWARD(void, SSL_CTX_set_verify, (SSL_CTX * c, int mode, SSL_verify_cb cb), (c, mode, cb))
FORWARD(int, SSL_CTX_set_alpn_protos, (SSL_CTX * c, const unsigned char* p, unsigned int n), (c, p, n))
FORWARD(int, SSL_version, (const SSL* s), (s))
FORWARD(X509*, SSL_get1_peer_certificate, (const SSL* s), (s))
FORWARD(int, SSL_export_keying_material,
        (SSL * s, unsigned char* out, size_t olen, const char* label, size_t llen, const unsigned char* context,
         size_t contextlen, int use_context),
        (s, out, olen, label, llen, context, contextlen, use_context))
