// Python's HTTPS server on 127.0.0.1 with a fresh self-signed certificate
// (for 127.0.0.1) made by the openssl tool, for tests of TLS settings: it
// answers every GET with 200 and the body "secure" over HTTP/1.1. Tests
// skip when Up() is false (no /usr/bin/python3 or no openssl tool).
// Header-only, so that the tests of other packages can use it too.
//
// Thread safety: start and stop on one thread; URL() from any.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace webrig::timeout::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

class HTTPSServer {
 public:
  // Makes the certificate and starts the server; Up() tells whether both
  // worked.
  HTTPSServer() {
    if (::access(kPython, X_OK) != 0 || std::system("openssl version > /dev/null 2>&1") != 0) return;
    char tmpl[] = "/tmp/webrig-tls-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    const std::string cert = dir_ + "/cert.pem";
    const std::string key = dir_ + "/key.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                            key + " -out " + cert + " > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;

    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(kPython, kPython, "-c", kScript, cert.c_str(), key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The server prints its port once it listens.
    FILE* f = ::fdopen(out[0], "r");
    if (f != nullptr && std::fscanf(f, "%d", &port_) != 1) port_ = 0;
    if (f != nullptr) std::fclose(f);
  }

  // Stops the server and removes the certificate.
  ~HTTPSServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  HTTPSServer(const HTTPSServer&) = delete;
  HTTPSServer& operator=(const HTTPSServer&) = delete;

  bool Up() const { return port_ > 0; }
  // "https://127.0.0.1:<port>/"
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  static constexpr const char* kScript = R"(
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

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace webrig::timeout::testing
