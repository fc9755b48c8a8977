// The pieces of the browser login: the callback server as a browser meets
// it, the terminal reader, the key hand-over and the key file.
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "comm/output.h"
#include "comm/testing.h"
#include "core/log.h"
#include "core/url.h"
#include "ruruvud/login_impl.h"

namespace ruruvud::login {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Sends one raw HTTP/1.1 request to 127.0.0.1 and returns the whole reply.
std::string Exchange(const std::string& address, const std::string& request) {
  int port = std::stoi(address.substr(address.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::write(fd, request.data() + off, request.size() - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, size_t(n));
  ::close(fd);
  return reply;
}

std::string Request(const std::string& method, const std::string& target, const std::string& origin) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!origin.empty()) req += "Origin: " + origin + "\r\n";
  if (method == "POST") req += "Content-Length: 0\r\n";
  return req + "\r\n";
}

class CaptureLog {
 public:
  CaptureLog() {
    comm::ResetForTesting();
    core::log::SetOutput([this](std::string_view line) { text_ += line; });
  }
  ~CaptureLog() {
    core::log::SetOutput(2);
    comm::ResetForTesting();
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

fs::path TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "login-test-XXXXXX").string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

TEST(CallbackHandler, OnlyThePagesOwnPostHandsOverAKey) {
  const std::string self = "http://127.0.0.1:4242";
  struct Case {
    const char* method;
    const char* target;
    const char* origin;
    int status;
    bool offered;
  };
  const Case cases[] = {
      {"GET", "/oauth/callback", "", 200, false},  // the browser's first visit (the key is in the fragment)
      {"GET", "/", "", 200, false},
      {"GET", "/debug/pprof/", "", 200, false},  // no profiling routes here
      {"POST", "/elsewhere", self.c_str(), 200, false},
      {"GET", "/oauth/callback/k1", "", 405, false},
      {"GET", "/oauth/callback/k1", self.c_str(), 405, false},
      {"HEAD", "/oauth/callback/k1", self.c_str(), 405, false},
      {"POST", "/oauth/callback/k1", "", 403, false},
      {"POST", "/oauth/callback/k1", "https://evil.example", 403, false},
      {"POST", "/oauth/callback/k1", "http://127.0.0.1:4243", 403, false},
      {"POST", "/oauth/callback/k1", "null", 403, false},
      {"POST", "/oauth/callback/", self.c_str(), 400, false},
      {"POST", "/oauth/callback/k%2F1?x", self.c_str(), 200, true},
  };
  for (const Case& c : cases) {
    KeyHandOver keys;
    HTTPReply reply = HandleCallback({c.method, c.target, c.origin}, self, keys);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.origin;
    EXPECT_EQ(keys.HasKey(), c.offered) << c.method << " " << c.target << " " << c.origin;
    if (c.offered) {
      EXPECT_EQ(keys.Wait(), "k%2F1?x");  // as received, not decoded
    }
    if (c.status == 200 && !c.offered) {
      EXPECT_EQ(reply.body, CallbackPage());
    }
    // A refusal never repeats what it was sent.
    if (c.status != 200) {
      EXPECT_THAT(reply.body, Not(HasSubstr("k1")));
    }
  }
}

TEST(CallbackHandler, FirstKeyWins) {
  const std::string self = "http://127.0.0.1:1";
  KeyHandOver keys;
  EXPECT_EQ(HandleCallback({"POST", "/oauth/callback/first", self}, self, keys).status, 200);
  EXPECT_EQ(HandleCallback({"POST", "/oauth/callback/second", self}, self, keys).status, 200);
  EXPECT_EQ(keys.Wait(), "first");
}

TEST(LoginURL, FormEncodedInOrder) {
  EXPECT_EQ(LoginURL("https://vestoria.example", "127.0.0.1:5555"),
            "https://vestoria.example/user/oauth?client_id=bolvin&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Foauth%"
            "2Fcallback&response_type=token&scope=quarn");
}

TEST(LocalServer, ServesOnLoopbackAndStops) {
  auto server = LocalServer::Listen([](const HTTPRequest& req) {
    return HTTPReply{201, "text/plain", req.method + " " + req.target + " " + req.origin, {{"X-Test", "1"}}};
  });
  EXPECT_THAT(server->Address(), ::testing::StartsWith("127.0.0.1:"));
  std::string reply = Exchange(server->Address(), Request("POST", "/a?b=c", "http://o"));
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 201"));
  EXPECT_THAT(reply, HasSubstr("X-Test: 1"));
  EXPECT_THAT(reply, ::testing::EndsWith("POST /a?b=c http://o"));
  // A head larger than the limit ends the connection unanswered.
  std::string huge = "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(Exchange(server->Address(), huge), "");
  // An idle connection does not keep the destructor waiting.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(std::stoi(server->Address().substr(10))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  server.reset();
  ::close(fd);
}

// The whole flow as a browser plays it: the login address names the
// callback server; its page is served; a GET or a foreign POST is refused;
// the page's own POST hands over the key.
TEST(ObtainKey, BrowserFlow) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  std::promise<std::string> announced;
  InteractiveOptions options{.web_address = "http://web.example",
                             .manual = false,
                             .terminal_fd = pipe_fds[0],
                             .announce = [&](std::string_view address) { announced.set_value(std::string(address)); }};
  std::unique_ptr<LocalServer> server;
  auto key = std::async(std::launch::async, [&] { return ObtainKey(options, &server); });

  core::URL login = core::ParseURL(announced.get_future().get());
  EXPECT_EQ(login.Host, "web.example");
  EXPECT_EQ(login.Path, "/user/oauth");
  const std::string marker = "redirect_uri=";
  std::string redirect = core::Unescape(login.RawQuery.substr(login.RawQuery.find(marker) + marker.size()));
  redirect = redirect.substr(0, redirect.find('&'));
  core::URL callback = core::ParseURL(redirect);
  EXPECT_EQ(callback.Path, "/oauth/callback");
  const std::string origin = "http://" + callback.Host;

  std::string page = Exchange(callback.Host, Request("GET", "/oauth/callback", ""));
  EXPECT_THAT(page, HasSubstr("Content-Type: text/html"));
  EXPECT_THAT(page, HasSubstr("Authenticating..."));
  EXPECT_THAT(Exchange(callback.Host, Request("GET", "/oauth/callback/planted", "")), HasSubstr(" 405 "));
  EXPECT_THAT(Exchange(callback.Host, Request("POST", "/oauth/callback/planted", "https://evil.example")),
              HasSubstr(" 403 "));
  EXPECT_THAT(Exchange(callback.Host, Request("POST", "/oauth/callback/planted", "")), HasSubstr(" 403 "));
  std::string accepted = Exchange(callback.Host, Request("POST", "/oauth/callback/the-key", origin));
  EXPECT_THAT(accepted, HasSubstr(" 200 "));
  EXPECT_THAT(accepted, HasSubstr("Content-Type: text/plain"));
  EXPECT_EQ(key.get(), "the-key");
  // Ends the terminal reader; its end of the pipe stays open, since the
  // reader may still be about to read it.
  ::close(pipe_fds[1]);
}

TEST(ObtainKey, ManualModePastedAddress) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  std::string announced;
  InteractiveOptions options{.web_address = "http://web.example",
                             .manual = true,
                             .terminal_fd = pipe_fds[0],
                             .announce = [&](std::string_view address) { announced = address; }};
  std::string lines =
      "just-a-key\n"
      "\n"
      "http://127.0.0.1:226/oauth/callback\n"
      "  http://127.0.0.1:226/oauth/callback#pasted-key  \n";
  ASSERT_EQ(::write(pipe_fds[1], lines.data(), lines.size()), ssize_t(lines.size()));
  std::unique_ptr<LocalServer> server;
  EXPECT_EQ(ObtainKey(options, &server), "pasted-key");
  EXPECT_EQ(server, nullptr);
  EXPECT_THAT(announced, HasSubstr("127.0.0.1%3A226"));
  ::close(pipe_fds[1]);
  ::close(pipe_fds[0]);
}

TEST(Terminal, PastedLines) {
  struct Case {
    const char* line;
    const char* key;  // null: ignored
  };
  const Case cases[] = {
      {"http://127.0.0.1:226/oauth/callback#abc", "abc"},
      {"\t#abc\r", "abc"},  // the code the page shows when its POST fails
      {"abc", nullptr},
      {"http://x/#", nullptr},
      {"", nullptr},
      {"%zz#abc", nullptr},  // does not parse
  };
  for (const Case& c : cases) {
    std::optional<std::string> key = KeyFromPastedLine(c.line);
    if (c.key == nullptr) {
      EXPECT_EQ(key, std::nullopt) << c.line;
    } else {
      EXPECT_EQ(key, c.key) << c.line;
    }
  }

  ::signal(SIGPIPE, SIG_IGN);  // the reader may give up before the writer is done
  // The end of input without a key hands nothing over; a last line without
  // its line end still counts.
  for (const auto& [input, want] : std::vector<std::pair<std::string, std::string>>{
           {"no\nkeys\n", ""}, {"x\n#last", "last"}, {std::string(70000, 'a') + "\n#k\n", ""}}) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    std::thread writer([&, &input = input] {
      size_t off = 0;
      while (off < input.size()) {
        ssize_t n = ::write(pipe_fds[1], input.data() + off, input.size() - off);
        if (n <= 0) break;
        off += size_t(n);
      }
      ::close(pipe_fds[1]);
    });
    KeyHandOver keys;
    ReadTerminal(pipe_fds[0], keys);
    ::close(pipe_fds[0]);  // the writer may still be blocked on a reader that gave up
    writer.join();
    EXPECT_EQ(keys.HasKey(), !want.empty());
    if (!want.empty()) {
      EXPECT_EQ(keys.Wait(), want);
    }
  }
}

TEST(KeyHandOver, ErrorUnlessAKeyCameFirst) {
  KeyHandOver keys;
  EXPECT_FALSE(keys.Offer(""));
  keys.Fail(core::New("serving: boom"));
  EXPECT_FALSE(keys.Offer("late"));
  EXPECT_THROW(
      {
        try {
          keys.Wait();
        } catch (const core::Error& err) {
          EXPECT_EQ(fmt::format("{}", err), "serving: boom");
          throw;
        }
      },
      core::Error);
}

TEST(KeyFile, ModesResetAndContentTrimmed) {
  CaptureLog log;
  fs::path dir = TempDir();
  const std::string path = (dir / "creds").string();
  EXPECT_EQ(ReadKeyFile(path), "");  // none: no key, no error, no words
  EXPECT_EQ(log.Text(), "");

  std::ofstream(path) << "  secret-key\n";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(ReadKeyFile(path), "secret-key");
  EXPECT_EQ(log.Text(), "[Warning] Key file had wrong permissions (0644), resetting to 0600\n");
  struct ::stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Through a link the file read is judged, never the link.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  fs::create_symlink(path, dir / "link");
  EXPECT_EQ(ReadKeyFile((dir / "link").string()), "secret-key");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(log.Text(), Not(HasSubstr("secret-key")));
  fs::remove_all(dir);
}

// A status failure other than "does not exist" is an error, not "no key".
TEST(KeyFile, UnreachablePathIsAnError) {
  fs::path dir = TempDir();
  std::ofstream((dir / "file").string()) << "x";
  try {
    ReadKeyFile((dir / "file" / "creds").string());
    ADD_FAILURE() << "no error";
  } catch (const core::Error& err) {
    EXPECT_THAT(fmt::format("{}", err), HasSubstr("not a directory"));
  }
  if (::geteuid() != 0) {  // root searches every folder
    fs::create_directory(dir / "locked");
    std::ofstream((dir / "locked" / "creds").string()) << "k";
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
    EXPECT_THROW(ReadKeyFile((dir / "locked" / "creds").string()), core::Error);
    ::chmod((dir / "locked").c_str(), 0700);
  }
  fs::remove_all(dir);
}

TEST(KeyFile, WriteMakesFoldersAndAnOwnerOnlyFile) {
  CaptureLog log;
  fs::path dir = TempDir();
  const mode_t old_mask = ::umask(022);
  const std::string path = (dir / "a" / "b" / "creds").string();
  WriteKeyFile(path, "k1");
  struct ::stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(ReadKeyFile(path), "k1");
  // Replaced as a whole, with no line end.
  WriteKeyFile(path, "k2");
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "k2");

  // A file where the folder should be: one line, no throw.
  std::ofstream((dir / "file").string()) << "x";
  WriteKeyFile((dir / "file" / "creds").string(), "k3");
  EXPECT_THAT(log.Text(), ::testing::StartsWith("\nCould not create directory for storing API key: mkdir "));
  EXPECT_THAT(log.Text(), Not(HasSubstr("k3")));
  ::umask(old_mask);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ruruvud::login
