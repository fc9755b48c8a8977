// Pieces of the browser login and the key file, private to ruruvud (the
// command context composes them in auth.cpp; the tests drive them one by
// one).
//
// The API key is a secret: nothing here prints, logs or puts it into an
// error message.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vestapi {
class Client;
}  // namespace vestapi

// The service's page on logging in, named where no key is found.
#ifndef VESTORIA_LOGIN_DOCS_ADDRESS
#define VESTORIA_LOGIN_DOCS_ADDRESS "https://vestoria.example/docs/cli/login"
#endif

namespace ruruvud::login {

inline constexpr std::string_view kLoginDocsAddress = VESTORIA_LOGIN_DOCS_ADDRESS;

// --- the check of a key ---

// Asks the service about `client`'s key (QuarnStatus). Throws the request's
// error, or "the service did not accept the API key" when the service
// answers "success": false. The key never appears in the error.
void CheckKey(const vestapi::Client& client);

// --- the key file ---

// The key saved at `path`, white space trimmed from both ends; empty when
// there is no file. A file whose mode grants anything to group or others is
// reset to 0600 first, with the "[Warning] Key file had wrong permissions"
// info line (a failed reset logs "[Warning] Couldn't chmod keyfile: %s" and
// reading goes on). Throws the lstat or read failure (not "does not
// exist"), which names the path but never the content.
std::string ReadKeyFile(const std::string& path);

// Saves `key` alone at `path` (mode 0600, replaced as a whole so that no
// other mode is ever visible), making the missing folders with mode 0755.
// Never throws: each failure is one info line ("Could not create directory
// for storing API key: %s", "Could not save API key: %s") and the key stays
// unsaved.
void WriteKeyFile(const std::string& path, std::string_view key);

// --- the hand-over of the first key ---

// One key, taken from whoever offers first (callback server or terminal),
// or the callback server's error.
// Thread safety: every method may be called from any thread.
class KeyHandOver {
 public:
  // Offers a key; false when a key (or an error) was already handed over
  // or `key` is empty.
  bool Offer(std::string key);
  // Hands over an error unless a key or error came first.
  void Fail(const core::Error& err);
  // Blocks until a key or an error is there: returns the key, or throws
  // the error.
  std::string Wait();
  // True once a key was taken.
  bool HasKey() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> key_;
  std::optional<core::Error> err_;
};

// --- the callback server ---

// The path prefix of `callbackRe` ("^/oauth/callback/(.*)$"): the rest of
// the request target, as received, is the key.
inline constexpr std::string_view kCallbackPrefix = "/oauth/callback/";

// The page the service's login sends the browser to (its address ends in
// "#" and the key): the script takes the fragment, clears it from the
// address bar and POSTs it to kCallbackPrefix + key on this server.
std::string CallbackPage();
// The text banner answered to an accepted key (shown by the page).
std::string_view Banner();

// "<web>/user/oauth?client_id=bolvin&redirect_uri=http%3A%2F%2F<callback>%2Foauth%2Fcallback&
// response_type=token&scope=quarn".
std::string LoginURL(std::string_view web_address, std::string_view callback_address);

// One request as the server received it.
struct HTTPRequest {
  std::string method;
  std::string target;  // path and query, not decoded
  std::string origin;  // the Origin header; empty when absent
};
struct HTTPReply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The callback handler of the server at `self_origin` ("http://127.0.0.1:<port>"):
// - any target but kCallbackPrefix...: the callback page;
// - POST kCallbackPrefix<key> whose Origin is `self_origin` (the page this
//   server served): offers the key, answers the banner (also when an earlier
//   key won);
// - a POST from another origin or without one: 403, nothing offered, so that
//   no other web page can plant a key;
// - another method on the callback path (a GET): 405, nothing offered;
// - an empty key: 400.
HTTPReply HandleCallback(const HTTPRequest& req, std::string_view self_origin, KeyHandOver& keys);

// A small HTTP/1.1 server on 127.0.0.1 (a free port): one thread accepts,
// one thread serves each connection (keep-alive; heads over 8 KiB, bodies
// over 64 KiB and connections idle for 30 s are dropped).
// Thread safety: the handler runs on many threads at once.
class LocalServer {
 public:
  using Handler = std::function<HTTPReply(const HTTPRequest&)>;
  // Listens at once. Throws the listen failure.
  static std::unique_ptr<LocalServer> Listen(Handler handler);
  // Stops accepting, ends open connections and joins every thread.
  virtual ~LocalServer() = default;
  // "127.0.0.1:<port>".
  virtual std::string Address() const = 0;
  // Called once, with the failure, when serving ends other than by the
  // destructor. Set before requests arrive.
  virtual void OnServeError(std::function<void(const core::Error&)> fn) = 0;
};

// --- the terminal ---

// The key in a pasted line: the line, trimmed, parsed as a URL, when it has
// a non-empty fragment; nullopt otherwise (a bare key is ignored).
std::optional<std::string> KeyFromPastedLine(std::string_view line);

// Reads lines (up to 64 KiB each) from `fd` until one yields a key, which
// is offered to `keys`, or until the input ends, fails, or a key came from
// elsewhere. `fd` is borrowed.
void ReadTerminal(int fd, KeyHandOver& keys);

// --- the whole interactive login ---

struct InteractiveOptions {
  std::string web_address;
  bool manual = false;  // VESTORIA_MANUAL_OAUTH=1: fixed 127.0.0.1:226, no server
  int terminal_fd = 0;  // where pasted addresses are read (borrowed)
  // Shows the login address (the output layer's Login).
  std::function<void(std::string_view address)> announce;
};

// The key of one interactive login: starts the callback server (unless
// manual) and the terminal reader, announces the login address and waits
// for the first key. Throws "listening on local address for oauth
// process: ..." or "serving local http server for oauth process: ...".
// The server and the reader keep running after the key arrived (they live
// until the process ends); `kept` receives the server so the caller decides
// (tests end it, the program keeps it for the process).
std::string ObtainKey(const InteractiveOptions& options, std::unique_ptr<LocalServer>* kept);

}  // namespace ruruvud::login
