// The HTTPS listener's TLS state: a fresh key and self-signed certificate
// for the loopback names, made on every start.
#pragma once

#include <memory>
#include <string>

namespace bolvind {

// The key and certificate in OpenSSL form (http_tls_impl.h); opaque here so
// that this header stays free of OpenSSL.
struct TLSConfig;

// Thread safety: immutable once made; shared by every HTTPS connection.
struct TLSState {
  // The TLS configuration: one certificate with its private key; the
  // HTTPS server offers the application protocol "h2" besides HTTP/1.1.
  std::shared_ptr<const TLSConfig> Config;
  // The certificate alone, a PEM block of type "CERTIFICATE".
  std::string CertPEMBlock;
};

// Generates an ECDSA P-256 key and a self-signed certificate for
// "localhost", 127.0.0.1 and ::1, valid from now for 365 days, marked as a
// certificate authority. Throws core::Error when OpenSSL fails. The private
// key never leaves memory.
TLSState MakeTLSState();

}  // namespace bolvind
