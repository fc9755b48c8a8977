// Private to webrig/timeout: the transfer engine under HTTPTransport.
//
// One Engine per transport owns a curl multi handle and one thread that
// drives every transfer of the transport. A Transfer is shared between the
// engine thread and the thread that reads its response:
//   - the fields under "engine thread only" are touched by that thread
//     alone once the transfer was submitted (curl's callbacks run there);
//   - the fields under "guarded by mu" are the hand-over: response header,
//     received body bytes, the end of the transfer and its error.
// Lock order: Transfer::mu, then Engine's command lock; curl callbacks take
// Transfer::mu only, never the command lock.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io/io.h"
#include "webrig/timeout/curl_api_impl.h"
#include "webrig/timeout/header.h"
#include "webrig/timeout/throttle.h"

namespace webrig::timeout::detail {

// A growable FIFO of bytes.
class ByteQueue {
 public:
  size_t Size() const { return size_; }
  void Append(const char* data, size_t n);
  size_t Pop(std::byte* out, size_t n);
  void Clear();

 private:
  // Not initialised: only appended bytes are read, and a transfer's queue
  // grows a few times to its size.
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

// Received body bytes held for the reader before the transfer is paused.
inline constexpr size_t kBodyBufferCap = 1 << 20;

struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // --- set up by the requesting thread, then engine thread only ---
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::string body;
  size_t body_offset = 0;
  std::shared_ptr<core::io::Reader> body_reader;
  bool https = false;
  core::Context ctx;
  std::atomic<bool> cancel_requested{false};  // set by cancel_watch's callback
  core::AfterFuncHandle cancel_watch;         // stopped by the engine when the transfer ends

  // --- engine thread only ---
  SteadyTime last_activity{};
  bool idle_armed = false;   // connected: the idle time-out runs
  bool recv_paused = false;  // curl holds received data for us
  bool send_paused = false;  // curl waits for request body bytes
  bool throttled = false;    // paused because the throttle is in debt
  bool refused_offline = false;
  std::optional<core::Error> callback_error;

  // --- guarded by mu ---
  std::mutex mu;
  std::condition_variable cv;
  int status = 0;
  std::string proto;
  std::string reason;
  Header headers;
  bool headers_done = false;  // the final (non-1xx) header block is complete
  ByteQueue data;
  bool full = false;               // the engine paused the transfer: data is full
  bool unpause_requested = false;  // the reader asked the engine to go on
  bool finished = false;           // no more data will come
  std::optional<core::Error> error;
  bool closed = false;          // the reader closed the body
  bool reader_waiting = false;  // the reader sleeps on cv: wake it on news
  // While the reader waits with nothing queued, its own buffer: the next
  // chunk is copied straight into it (direct_got bytes).
  std::byte* direct = nullptr;
  size_t direct_size = 0;
  size_t direct_got = 0;
};

class Engine {
 public:
  // Loads libcurl when it is not loaded yet: throws as Curl(), or
  // "http transport: cannot create a transfer handle".
  Engine(long max_idle_connections, core::Duration idle_timeout);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Hands a set-up transfer to the engine thread (started on first use).
  void Submit(std::shared_ptr<Transfer> t);
  // The reader closed the body: stop the transfer.
  void RequestClose(std::shared_ptr<Transfer> t);
  // The reader made room: let the transfer receive again.
  void RequestUnpause(std::shared_ptr<Transfer> t);
  void CloseIdleConnections();
  // Interrupts the engine thread's wait. Safe from any thread, also from
  // a context's stop callback.
  void Wakeup();

 private:
  enum class Op { kAdd, kClose, kUnpause, kCloseIdle };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  void Post(Command c);
  void Run();
  void Handle(Command& c, SteadyTime now);
  void ReapDone();
  void CheckTimers(SteadyTime now);
  long NextTimeoutMs(SteadyTime now);
  void Finish(const std::shared_ptr<Transfer>& t, std::optional<core::Error> err);
  void ApplyPause(Transfer& t);
  void RecycleMulti();

  const CurlApi& curl_;
  const long max_idle_connections_;
  const core::Duration idle_timeout_;
  uint64_t throttle_subscription_ = 0;

  std::mutex cmd_mu_;  // guards the fields up to thread_
  CURLM* multi_ = nullptr;
  std::vector<Command> commands_;
  bool stop_ = false;
  std::jthread thread_;

  // engine thread only
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::deque<std::weak_ptr<Transfer>> throttle_queue_;  // paused for the throttle, in order
  bool close_idle_pending_ = false;
};

// The error of a failed transfer, from its curl result code.
core::Error TransferError(Transfer& t, CURLcode code);

// curl callbacks (engine thread).
size_t OnWrite(char* data, size_t size, size_t n, void* user);
size_t OnHeader(char* data, size_t size, size_t n, void* user);
size_t OnRead(char* data, size_t size, size_t n, void* user);
int OnSeek(void* user, curl_off_t offset, int origin);
int OnPrereq(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port);
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, struct curl_sockaddr* address);

}  // namespace webrig::timeout::detail
