// TLS settings of the transport, against Python's HTTPS server with a
// self-signed certificate made by the openssl tool (skipped without them).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/io/io.h"
#include "webrig/neterr/neterr.h"
#include "webrig/timeout/client.h"
#include "webrig/timeout/test_server.h"
#include "webrig/timeout/throttle.h"
#include "webrig/timeout/tls_test_server.h"
#include "webrig/timeout/transport.h"

namespace webrig::timeout {
namespace {

using ::testing::HasSubstr;

TEST(TLSTest, SelfSignedCertificateIsRefusedUnlessVerificationIsOff) {
  testing::HTTPSServer server;
  if (!server.Up()) GTEST_SKIP() << "needs " << testing::kPython << " and the openssl tool";
  // With that variable set, NewClient would skip verification and the strict half could not fail
  // as expected.
  if (IgnoreCertificateErrors()) GTEST_SKIP() << "WEBRIG_IGNORE_CERTIFICATE_ERRORS is set";

  auto strict = NewClient(core::kSecond * 5, core::kSecond * 10);
  try {
    strict->Get(server.URL());
    FAIL() << "self-signed certificate accepted";
  } catch (const core::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("certificate"));
    EXPECT_FALSE(neterr::IsNetworkError(e)) << e.what();
  }

  // Python's server speaks only HTTP/1.1, so both rounds must end there: once because HTTP/2 is
  // offered but not taken up, once because it is not offered at all.
  for (bool force_http1 : {false, true}) {
    auto transport = std::make_shared<HTTPTransport>(core::kSecond * 5, core::kSecond * 10);
    transport->SetTLSConfig({.InsecureSkipVerify = true, .ForceHTTP1 = force_http1});
    Client lax(transport);
    Response resp = lax.Get(server.URL());
    EXPECT_EQ(resp.StatusCode, 200);
    EXPECT_EQ(resp.Proto, "HTTP/1.1");
    EXPECT_EQ(core::io::ReadAllString(*resp.Body), "secure");
  }
}

// The test server waits for the blank line that ends a plain HTTP request head. A TLS hello is no
// such head, so the connection stays open and silent.
TEST(TLSTest, StalledHandshakeIsAHandshakeTimeOut) {
  // Accepts the connection but never answers the client's hello.
  testing::TestServer silent([](const testing::ServerRequest&, testing::Conn&) {});
  // The connect time-out has to cover the handshake too: 300 ms must fire here, long before the
  // idle time-out of 10 s.
  auto client = NewClient(core::kMillisecond * 300, core::kSecond * 10);
  try {
    client->Get("https://127.0.0.1:" + std::to_string(silent.Port()) + "/");
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("TLS handshake timeout"));
    EXPECT_TRUE(neterr::IsNetworkError(e));
  }
}

}  // namespace
}  // namespace webrig::timeout
