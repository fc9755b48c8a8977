// TLS settings of the transport, against Python's HTTPS server with a
// self-signed certificate made by the openssl tool (skipped without them).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/io/io.h"
#include "webrig/neterr/neterr.h"
#include "webrig/timeout/client.h"
#include "webrig/timeout/test_server.h"
#include "webrig/timeout/throttle.h"
#include "webrig/timeout/transport.h"

namespace webrig::timeout {
namespace {

using ::testing::HasSubstr;

constexpr const char* kPython = "/usr/bin/python3";

constexpr const char* kServer = R"(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        body = b"secure"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
srv = http.server.HTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)";

class HTTPSServer {
 public:
  HTTPSServer() {
    if (::access(kPython, X_OK) != 0 || std::system("openssl version > /dev/null 2>&1") != 0) return;
    char tmpl[] = "/tmp/webrig-tls-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                            dir_ + "/key.pem -out " + dir_ + "/cert.pem > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;

    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::string cert = dir_ + "/cert.pem";
      std::string key = dir_ + "/key.pem";
      ::execl(kPython, kPython, "-c", kServer, cert.c_str(), key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    if (f != nullptr && std::fscanf(f, "%d", &port_) != 1) port_ = 0;
    if (f != nullptr) std::fclose(f);
  }

  ~HTTPSServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool Up() const { return port_ > 0; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(TLSTest, SelfSignedCertificateIsRefusedUnlessVerificationIsOff) {
  HTTPSServer server;
  if (!server.Up()) GTEST_SKIP() << "needs " << kPython << " and the openssl tool";
  if (IgnoreCertificateErrors()) GTEST_SKIP() << "WEBRIG_IGNORE_CERTIFICATE_ERRORS is set";

  auto strict = NewClient(core::kSecond * 5, core::kSecond * 10);
  try {
    strict->Get(server.URL());
    FAIL() << "self-signed certificate accepted";
  } catch (const core::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("certificate"));
    EXPECT_FALSE(neterr::IsNetworkError(e)) << e.what();
  }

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

TEST(TLSTest, StalledHandshakeIsAHandshakeTimeOut) {
  // Accepts the connection but never answers the client's hello.
  testing::TestServer silent([](const testing::ServerRequest&, testing::Conn&) {});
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
