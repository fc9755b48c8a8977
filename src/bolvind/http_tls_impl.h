// OpenSSL side of TLSState; include only from .cpp files.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "bolvind/http_tls.h"

namespace bolvind {

struct TLSConfig {
  struct FreeKey {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct FreeCert {
    void operator()(X509* c) const { X509_free(c); }
  };
  std::unique_ptr<EVP_PKEY, FreeKey> key;
  std::unique_ptr<X509, FreeCert> cert;
};

}  // namespace bolvind
