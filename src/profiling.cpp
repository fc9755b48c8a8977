// CPU profiles: --cpuprofile, and the profiling server that
// VESTORIA_DEBUG_PORT starts on localhost. Profiles come from gperftools,
// loaded when the first profile starts: linked, it (with libunwind) would
// cost every start of the program. One profile runs at a time in the
// process. The server answers only the routes under /debug/pprof/ and
// serves no memory contents.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/core.h>

#include "comm/output.h"
#include "core/error.h"
#include "core/exit.h"
#include "core/io/os_file.h"
#include "core/log.h"
#include "entry.h"

#ifdef VESTORIA_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif

namespace entry {
namespace {

// Who holds the process's one profiler.
enum class Holder { kNone, kFlag, kServer };
std::atomic<Holder> holder{Holder::kNone};

void Release() { holder.store(Holder::kNone); }

#ifdef VESTORIA_HAVE_PROFILER
bool Acquire(Holder who) {
  Holder expected = Holder::kNone;
  return holder.compare_exchange_strong(expected, who);
}

constexpr const char* kProfilerLibrary = "libprofiler.so.0";

struct ProfilerApi {
  decltype(&::ProfilerStart) start = nullptr;
  decltype(&::ProfilerStop) stop = nullptr;
  std::string error;  // why the library did not load; empty when it did
};

// gperftools' profiler, loaded by the first call; never unloaded.
const ProfilerApi& Profiler() {
  static const ProfilerApi* api = [] {
    auto* p = new ProfilerApi;
    ::dlerror();
    void* lib = ::dlopen(kProfilerLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) {
      // POSIX makes the conversion of dlsym's result to a function pointer valid.
      p->start = reinterpret_cast<decltype(p->start)>(::dlsym(lib, "ProfilerStart"));
      p->stop = reinterpret_cast<decltype(p->stop)>(::dlsym(lib, "ProfilerStop"));
    }
    if (p->start == nullptr || p->stop == nullptr) {
      const char* why = ::dlerror();
      p->error = fmt::format("loading {}: {}", kProfilerLibrary, why != nullptr ? why : "no profiler in it");
      p->start = nullptr;
      p->stop = nullptr;
    }
    return p;
  }();
  return *api;
}

// Starts the profiler writing into `path`. False when it would not start,
// with the reason in *why.
bool StartProfiler(const std::string& path, std::string* why) {
  const ProfilerApi& profiler = Profiler();
  if (profiler.start == nullptr) {
    *why = profiler.error;
    return false;
  }
  if (profiler.start(path.c_str()) == 0) {
    *why = "the profiler did not start";
    return false;
  }
  return true;
}

// Only called after StartProfiler succeeded.
void StopProfiler() { Profiler().stop(); }
#else
void StopProfiler() {}
#endif

// --- the profiling server ---

constexpr size_t kMaxRequestHead = 8 * 1024;

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    data.remove_prefix(size_t(n));
  }
}

void Respond(int fd, int status, std::string_view reason, std::string_view content_type, std::string_view body,
             std::string_view extra_headers = {}) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n{}\r\n",
      status, reason, content_type, body.size(), extra_headers);
  SendAll(fd, head);
  SendAll(fd, body);
}

#ifdef VESTORIA_HAVE_PROFILER
constexpr int kDefaultSeconds = 30;
// Longer profiles tie up the one profiler for too long.
constexpr int kMaxSeconds = 3600;

// The value of `key` in a query string ("seconds=5&x=y"); empty when absent.
std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
  }
  return "";
}

int ProfileSeconds(std::string_view query) {
  std::string text = QueryValue(query, "seconds");
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return kDefaultSeconds;
  }
  int seconds = std::atoi(text.c_str());
  if (seconds <= 0) return kDefaultSeconds;
  return std::min(seconds, kMaxSeconds);
}
#endif

void ServeProfile(int fd, std::string_view query) {
#ifndef VESTORIA_HAVE_PROFILER
  (void)query;
  Respond(fd, 501, "Not Implemented", "text/plain; charset=utf-8", "CPU profiles are not available in this build\n");
#else
  if (!Acquire(Holder::kServer)) {
    Respond(fd, 500, "Internal Server Error", "text/plain; charset=utf-8",
            "Could not enable CPU profiling: cpu profiling already in use\n");
    return;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = fmt::format("{}/vestoria-pprof-XXXXXX", tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp");
  int tmp = ::mkstemp(path.data());
  std::string why = "cannot create a temporary file";
  if (tmp < 0 || !StartProfiler(path, &why)) {
    if (tmp >= 0) {
      ::close(tmp);
      ::unlink(path.c_str());
    }
    Release();
    Respond(fd, 500, "Internal Server Error", "text/plain; charset=utf-8",
            fmt::format("Could not enable CPU profiling: cannot start the profiler: {}\n", why));
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(ProfileSeconds(query)));
  StopProfiler();
  Release();
  std::string profile;
  char buf[16 * 1024];
  for (ssize_t n; (n = ::read(tmp, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    profile.append(buf, size_t(n));
  }
  ::close(tmp);
  ::unlink(path.c_str());
  Respond(fd, 200, "OK", "application/octet-stream", profile,
          "Content-Disposition: attachment; filename=\"profile\"\r\n");
#endif
}

constexpr std::string_view kIndex =
    "<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n/debug/pprof/<br>\n<br>\n"
    "Types of profiles available:\n<ul>\n"
    "<li><a href=\"profile?seconds=30\">profile</a>: CPU profile of the whole process. "
    "Add seconds=N to choose its duration (default 30). One profile runs at a time.</li>\n"
    "</ul>\n</body>\n</html>\n";

void ServeConnection(int fd) {
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string head;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buf, size_t(n));
  }
  size_t line_end = head.find("\r\n");
  std::string_view line = std::string_view(head).substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (line_end == std::string::npos || sp2 == std::string_view::npos) {
    Respond(fd, 400, "Bad Request", "text/plain; charset=utf-8", "400 Bad Request\n");
    return;
  }
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

  if (path == "/debug/pprof") {
    Respond(fd, 301, "Moved Permanently", "text/html; charset=utf-8", "", "Location: /debug/pprof/\r\n");
  } else if (path == "/debug/pprof/") {
    Respond(fd, 200, "OK", "text/html; charset=utf-8", kIndex);
  } else if (path == "/debug/pprof/profile") {
    ServeProfile(fd, query);
  } else if (path.starts_with("/debug/pprof/")) {
    Respond(fd, 404, "Not Found", "text/plain; charset=utf-8", "Unknown profile\n");
  } else {
    Respond(fd, 404, "Not Found", "text/plain; charset=utf-8", "404 page not found\n");
  }
}

// Listens on localhost:<port>; throws the failure.
int Listen(const std::string& port) {
  const std::string address = "localhost:" + port;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(port.c_str()) > 65535) {
    throw core::Errorf("listen tcp {}: invalid port \"{}\"", address, port);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo("localhost", port.c_str(), &hints, &found); rc != 0) {
    throw core::Errorf("listen tcp {}: lookup localhost: {}", address, ::gai_strerror(rc));
  }
  // IPv4 first, as "localhost" is usually meant.
  int last_errno = EADDRNOTAVAIL;
  int fd = -1;
  for (int family : {AF_INET, AF_INET6}) {
    for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
      if (ai->ai_family != family) continue;
      int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (s < 0) {
        last_errno = errno;
        continue;
      }
      int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(s, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(s, 16) == 0) {
        fd = s;
      } else {
        last_errno = errno;
        ::close(s);
      }
    }
    if (fd >= 0) break;
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw core::ErrnoError(fmt::format("listen tcp {}: bind", address), "", last_errno);
  return fd;
}

// Accepts on the listening socket `fd` until the process ends.
void ServeListener(int fd) {
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      comm::Logf("http debug error: {}", core::ErrnoError("accept", ""));
      ::close(fd);
      return;
    }
    // A profile request sleeps while it is taken: one thread per request.
    std::thread([conn] {
      ServeConnection(conn);
      ::close(conn);
    }).detach();
  }
}

void ServeDebug(std::string port) {
  int fd = -1;
  try {
    fd = Listen(port);
  } catch (const core::Error& err) {
    comm::Logf("http debug error: {}", err);
    return;
  }
  ServeListener(fd);
}

// --- the daemon's diagnostics service ---

// Written by the interrupt handler, read by the watcher thread.
int interrupt_pipe[2] = {-1, -1};

void OnInterrupt(int) {
  char c = 1;
  (void)!::write(interrupt_pipe[1], &c, 1);
}

// The folder of the port files: $XDG_CONFIG_HOME, else ~/.config, then
// "vestoria-daemon".
std::string DiagnosticsFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') throw core::New("neither XDG_CONFIG_HOME nor HOME is set");
    base = std::string(home) + "/.config";
  }
  return base + "/vestoria-daemon";
}

#ifdef VESTORIA_HAVE_PROFILER
// Completes a --cpuprofile profile when the process ends through core::Exit.
void StopAtExit() {
  if (holder.load() == Holder::kFlag) StopCPUProfile();
}
#endif

}  // namespace

void SetupHTTPDebug() {
  const char* port = std::getenv("VESTORIA_DEBUG_PORT");
  if (port == nullptr || *port == '\0') return;
  // Once per process: later script lines find the server running.
  static bool started = false;
  if (started) return;
  started = true;
  std::string address = fmt::format("localhost:{}", port);
  // Runs until the process ends; the exit path cuts it.
  std::thread(ServeDebug, std::string(port)).detach();
  comm::Logf("serving pprof debug interface on {}", address);
}

std::string StartDiagnostics() {
  static bool started = false;
  if (started) throw core::New("the diagnostics service is already running");
  int fd = Listen("0");
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  ::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
  std::string path;
  try {
    std::string folder = DiagnosticsFolder();
    core::io::MkdirAll(folder, 0700);
    path = fmt::format("{}/{}", folder, ::getpid());
    std::string_view text = port;
    core::io::WriteFileAtomic(path, std::as_bytes(std::span(text.data(), text.size())), 0600);
    if (::pipe2(interrupt_pipe, O_CLOEXEC) != 0) throw core::ErrnoError("pipe", "");
  } catch (...) {
    ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
    throw;
  }
  started = true;
  // The port file goes with the process, however it ends.
  core::AtExitFlush([path] { ::unlink(path.c_str()); });
  // An interrupt removes the port file, then ends the process (status 1).
  std::thread([path] {
    char c = 0;
    while (::read(interrupt_pipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::unlink(path.c_str());
    core::Exit(1);
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = &OnInterrupt;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  std::thread(ServeListener, fd).detach();
  return fmt::format("{}:{}", host, port);
}

bool StartCPUProfile(const std::string& path) {
  if (holder.load() == Holder::kFlag) return false;  // an outer script line's profile still runs
#ifndef VESTORIA_HAVE_PROFILER
  core::log::Println(fmt::format("--cpuprofile {}: CPU profiles are not available in this build", path));
  core::Exit(1);
#else
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    core::log::Println(core::ErrnoError("open", path).Message());
    core::Exit(1);
  }
  ::close(fd);
  if (!Acquire(Holder::kFlag)) {
    // The profiling server's profile runs; this command goes unprofiled.
    ::unlink(path.c_str());
    comm::Logf("Could not write CPU profile to {}: cpu profiling already in use", path);
    return false;
  }
  if (std::string why; !StartProfiler(path, &why)) {
    Release();
    ::unlink(path.c_str());
    core::log::Println(fmt::format("starting CPU profile {}: {}", path, why));
    core::Exit(1);
  }
  static const bool hooked = [] {
    core::AtExitFlush(&StopAtExit);
    return true;
  }();
  (void)hooked;
  return true;
#endif
}

void StopCPUProfile() {
  if (holder.load() != Holder::kFlag) return;
  StopProfiler();
  Release();
}

}  // namespace entry
