// The interactive login: the hand-over of the first key, the terminal
// reader and the flow that ties them to the callback server.
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "core/text.h"
#include "core/url.h"
#include "ruruvud/login_impl.h"

namespace ruruvud::login {

namespace {

constexpr size_t kMaxLine = 64 * 1024;
// No server listens there: the user pastes the address the browser is
// sent to.
constexpr std::string_view kManualAddress = "127.0.0.1:226";

}  // namespace

bool KeyHandOver::Offer(std::string key) {
  if (key.empty()) return false;
  {
    std::lock_guard lock(mu_);
    if (key_ || err_) return false;
    key_ = std::move(key);
  }
  cv_.notify_all();
  return true;
}

void KeyHandOver::Fail(const core::Error& err) {
  {
    std::lock_guard lock(mu_);
    if (key_ || err_) return;
    err_ = err;
  }
  cv_.notify_all();
}

std::string KeyHandOver::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return key_ || err_; });
  if (key_) return *key_;
  throw *err_;
}

bool KeyHandOver::HasKey() const {
  std::lock_guard lock(mu_);
  return key_.has_value();
}

std::optional<std::string> KeyFromPastedLine(std::string_view line) {
  try {
    core::URL url = core::ParseURL(core::TrimSpace(line));
    if (url.Fragment.empty()) return std::nullopt;
    return url.Fragment;
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

void ReadTerminal(int fd, KeyHandOver& keys) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The last line may lack its line end.
      if (!pending.empty()) {
        if (std::optional<std::string> key = KeyFromPastedLine(pending)) keys.Offer(std::move(*key));
      }
      return;
    }
    pending.append(buf, size_t(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (keys.HasKey()) return;
      if (std::optional<std::string> key = KeyFromPastedLine(std::string_view(pending).substr(start, nl - start))) {
        keys.Offer(std::move(*key));
        return;
      }
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) return;  // a line this long is no address
    if (keys.HasKey()) return;
  }
}

std::string ObtainKey(const InteractiveOptions& options, std::unique_ptr<LocalServer>* kept) {
  auto keys = std::make_shared<KeyHandOver>();
  std::string callback_address(kManualAddress);
  std::unique_ptr<LocalServer> server;
  if (!options.manual) {
    // The handler only learns its own origin once the port is known; until
    // then it refuses every key.
    struct Origin {
      std::mutex mu;
      std::string text = "-";
    };
    auto origin = std::make_shared<Origin>();
    core::Wrapped("listening on local address for oauth process", [&] {
      server = LocalServer::Listen([keys, origin](const HTTPRequest& req) {
        std::string self;
        {
          std::lock_guard lock(origin->mu);
          self = origin->text;
        }
        return HandleCallback(req, self, *keys);
      });
    });
    callback_address = server->Address();
    {
      std::lock_guard lock(origin->mu);
      origin->text = "http://" + callback_address;
    }
    server->OnServeError([keys](const core::Error& err) {
      keys->Fail(core::Wrap(err, "serving local http server for oauth process"));
    });
  }

  if (options.announce) options.announce(LoginURL(options.web_address, callback_address));

  // Reads pasted addresses for the rest of the process; a key from the
  // browser does not stop it while no line has come.
  std::thread([fd = options.terminal_fd, keys] { ReadTerminal(fd, *keys); }).detach();

  std::string key = keys->Wait();
  if (kept != nullptr) *kept = std::move(server);
  return key;
}

}  // namespace ruruvud::login
