/*
 * Checks MakeTLSState from outside: each test writes the PEM block to a temporary file and
 * examines what the openssl command line tool prints about it. One test covers the certificate's
 * fields and lifetime, the other that two calls give different certificates and that the serial
 * number stays in range.
 */
#include "bolvind/http_tls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "bolvind/http_test_client.h"

namespace bolvind {
namespace {

std::string WritePEM(const TLSState& s, const std::string& name) {
  std::string path = ::testing::TempDir() + name;
  // The unnamed stream closes at the end of the statement, so the file is complete before openssl
  // opens it.
  std::ofstream(path) << s.CertPEMBlock;
  return path;
}

TEST(HttpTLSTest, CertificateAsOpenSSLReadsIt) {
  TLSState s = MakeTLSState();
  ASSERT_EQ(s.CertPEMBlock.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  std::string path = WritePEM(s, "cert.pem");
  std::string text = testing::Run("openssl x509 -noout -text -in " + path);
  for (const char* want : {
           "Version: 3 (0x2)",
           "Issuer: O = tovik corp.",
           "Subject: O = tovik corp.",
           "ASN1 OID: prime256v1",
           "Signature Algorithm: ecdsa-with-SHA256",
           "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment, "
           "Certificate Sign",
           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication",
           "X509v3 Basic Constraints: critical\n                CA:TRUE",
           "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // Self-signed and valid now; valid for 365 days, not 366.
  EXPECT_EQ(testing::Run("openssl verify -CAfile " + path + " " + path), path + ": OK\n");
  // 364 days are 31,449,600 seconds: a certificate made moments ago outlasts them, while 365 days
  // and a minute, below, reach past its end.
  EXPECT_NE(testing::Run("openssl x509 -noout -checkend " + std::to_string(364 * 86400) + " -in " +
                         path),
            "Certificate will expire\n");
  EXPECT_EQ(testing::Run("openssl x509 -noout -checkend " + std::to_string(365 * 86400 + 60) +
                         " -in " + path),
            "Certificate will expire\n");
}

TEST(HttpTLSTest, FreshOnEveryStart) {
  TLSState a = MakeTLSState(), b = MakeTLSState();
  EXPECT_NE(a.CertPEMBlock, b.CertPEMBlock);
  std::string sa = testing::Run("openssl x509 -noout -serial -in " + WritePEM(a, "a.pem"));
  std::string sb = testing::Run("openssl x509 -noout -serial -in " + WritePEM(b, "b.pem"));
  EXPECT_NE(sa, sb);
  // Below 2^130 - 1: at most 33 hex digits, the first one at most 3.
  std::string hex = sa.substr(sa.find('=') + 1);
  // The tool prints whole bytes, so a 33-digit serial has a leading 0 that would count as a 34th
  // digit. The line feed is still there, so even a serial of zero leaves a character to find.
  hex = hex.substr(hex.find_first_not_of('0'));
  hex.pop_back();  // the line feed
  EXPECT_TRUE(hex.size() < 33 || (hex.size() == 33 && hex[0] <= '3')) << sa;
}

}  // namespace
}  // namespace bolvind
