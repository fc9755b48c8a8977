/*
 * Runs the live part of a peer node: it opens the host and shard cache, serves incoming streams,
 * makes outgoing requests and shuts everything down in order. Incoming streams pass through
 * receiver, and for all protocols but the handshake through authMiddleware, before reaching their
 * handler; outgoing ones go through withStream. Both sides count themselves in RequestWG, which
 * Close waits for before it closes the cache. Background work started with Go holds a shared
 * owner, so the object outlives a shutdown that ran out of time.
 */
#include "p2p/impl/node.h"

#include <fmt/format.h>

#include "core/error.h"
#include "core/scope_exit.h"
#include "core/select.h"
#include "shardstreamer/shardstreamer.h"

namespace p2p::impl {

const core::Error& ErrStreamReset() {
  static const core::Error e = core::Sentinel("stream reset");
  return e;
}

// Waits until a slot is free or d has passed; the predicate is tested first, so a free slot is
// taken even with a zero wait. On false the counts are unchanged. free_ and taken_ move in
// opposite directions, so their sum stays at the n given to the constructor.
bool Slots::TakeFor(core::Duration d) {
  std::unique_lock g(mu_);
  if (!cv_.wait_for(g, std::chrono::nanoseconds(d.Nanoseconds()), [&] { return free_ > 0; })) return false;
  free_--;
  taken_++;
  return true;
}

// Must follow a successful TakeFor, or free_ grows past the limit. One returned slot can serve one
// waiter, hence notify_one, called after unlocking so the woken thread does not run straight into
// a held mutex.
void Slots::Give() {
  {
    std::lock_guard g(mu_);
    free_++;
    taken_--;
  }
  cv_.notify_one();
}

int64_t Slots::Taken() const {
  std::lock_guard g(mu_);
  return taken_;
}

Transfer::Transfer(const core::Context& parent, core::Duration grace) : grace_(grace) {
  auto cc = core::WithCancel(parent);
  ctx_ = cc.ctx;
  cancel_ = cc.cancel;
}

bool Transfer::IsShuttingDown() const {
  std::shared_lock g(shuttingDownLock_);
  return shuttingDown_;
}

// The flag is set before the wait, so CanStart refuses new transfers while the running ones drain.
// A second caller blocks in call_once until the first has finished closing.
void Transfer::Close() {
  {
    std::unique_lock g(shuttingDownLock_);
    shuttingDown_ = true;
  }
  std::call_once(shutdown_, [&] {
    // The wait hangs off Background, not ctx_, because an already cancelled parent would cut the
    // grace period to nothing.
    auto waiting = core::WithTimeout(core::Background(), grace_);
    try {
      wg_.Wait(waiting.ctx);
    } catch (const core::Error&) {
      // The grace period is over: the transfers still running are cancelled below.
    }
    waiting.cancel();
    cancel_();
  });
}

namespace {

// Says "closing the transfers" through `consumer` and closes `t` (which
// may be null).
void CloseTransfer(const quarn::state::Consumer& consumer, const std::shared_ptr<Transfer>& t) {
  consumer.Info("closing the transfers");
  if (t) t->Close();
}

// Compares the text of the root cause, so an error wrapped on its way up still counts as a stream
// end.
bool IsStreamEnd(const core::Error& e) {
  const std::string& m = core::RootCause(e).Message();
  return m == "stream reset" || m == "stream closed";
}

}  // namespace

enabledData::~enabledData() {
  // The list is swapped out so that the joins run without tasks_mu held.
  std::vector<Task> t;
  {
    std::lock_guard g(tasks_mu);
    t.swap(tasks);
  }
  for (Task& task : t) {
    // A task owns a reference to this object, so the last one may be dropped on the task's own
    // thread. A thread cannot join itself, so that one is detached.
    if (task.thread.get_id() == std::this_thread::get_id())
      task.thread.detach();
    else if (task.thread.joinable())
      task.thread.join();
  }
}

// Runs fn on its own thread, which keeps this object alive through self. A task may call Go
// itself: its done flag is still false then, so the clean-up below does not try to join the
// calling thread.
void enabledData::Go(std::function<void()> fn) {
  auto self = shared_from_this();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard g(tasks_mu);
  // Join the tasks that have ended, so a long run does not pile them up.
  std::erase_if(tasks, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  tasks.push_back(Task{std::jthread([self, done, fn = std::move(fn)] {
                         try {
                           fn();
                         } catch (const core::Error&) {
                           // A background task's failure ends that task only.
                         }
                         done->store(true);
                       }),
                       done});
}

bool enabledData::IsShuttingDown() const {
  std::shared_lock g(ShuttingDownLock);
  return ShuttingDown;
}

// Empty when the node is shutting down, when transfers were not enabled, or when the current
// Transfer is closing.
std::optional<core::Context> enabledData::TransferContext() {
  if (IsShuttingDown()) return std::nullopt;
  std::lock_guard g(TransferLock);
  if (transfer && transfer->CanStart()) return transfer->ctx();
  return std::nullopt;
}

void enabledData::EnableTransfers() {
  if (IsShuttingDown()) throw p2p::ErrNotEnabled();
  std::lock_guard g(TransferLock);
  // A repeated call keeps the existing Transfer and its context. As a child of Ctx, it is also
  // cancelled when the node stops.
  if (!transfer) transfer = std::make_shared<Transfer>(Ctx, GracePeriod);
}

// TransferLock stays held while the transfers drain, so TransferContext and EnableTransfers can
// block for up to GracePeriod. The closed Transfer is dropped because it cannot be reopened; the
// next enable builds a new one.
void enabledData::DisableTransfers() {
  std::lock_guard g(TransferLock);
  if (!transfer) return;
  CloseTransfer(consumer, transfer);
  transfer.reset();
}

// Sets the flag first, so new requests are refused before the wait for the old ones begins. This
// wait and the one in joinEndedTasks can each last GracePeriod.
void enabledData::Close() {
  {
    std::unique_lock g(ShuttingDownLock);
    ShuttingDown = true;
  }
  std::call_once(Shutdown, [this] {
    core::Signal done;
    // Runs as a task so the caller can give up waiting. done is captured by value because the task
    // may go on after this function has returned.
    Go([this, done] {
      {
        std::lock_guard g(TransferLock);
        CloseTransfer(consumer, transfer);
      }
      // The cache closes only after the counted requests have ended, since handlers may still be
      // using it.
      RequestWG.Wait();
      ShardCache->Close();
      done.Close();
    });
    if (done.WaitFor(GracePeriod))
      consumer.Info("p2p cleanly shutdown");
    else
      consumer.Info("p2p shutdown too slow, shutdown forced");
    PeerHost->Close();
    // Cancelled before the join, so that tasks waiting on Ctx can end in time.
    CancelFunc();
    joinEndedTasks(std::chrono::steady_clock::now() + GracePeriod.Chrono());
  });
}

// Joins every task that ends before `deadline`, so the last owner (and with
// it the host's keys) is dropped on the closing thread, not on a detached
// task that may still run while the process exits.
void enabledData::joinEndedTasks(std::chrono::steady_clock::time_point deadline) {
  std::vector<Task> t;
  {
    std::lock_guard g(tasks_mu);
    t.swap(tasks);
  }
  std::vector<Task> left;
  for (Task& task : t) {
    while (!task.done->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (task.done->load() && task.thread.get_id() != std::this_thread::get_id())
      task.thread.join();
    else
      left.push_back(std::move(task));
  }
  std::lock_guard g(tasks_mu);
  // Appended, not assigned, because Go may have added tasks while the lock was free. Those left
  // over are dealt with by the destructor.
  for (Task& task : left) tasks.push_back(std::move(task));
}

void enabledData::withStream(const core::Context& ctx, const char* protocol, bool auth, const PeerID& peer,
                             const Exchange& fn) {
  if (IsShuttingDown()) throw p2p::ErrNotEnabled();
  std::string id = peer.String();
  if (PeerStates->IsBlacklisted(id)) {
    PeerHost->ClosePeer(peer);
    throw p2p::ErrPeerBlacklisted();
  }
  if (auth && !PeerStates->IsAuthed(id)) throw p2p::ErrPeerUnauth();
  // Counted before the stream opens; the scope guard undoes it on every exit, including a failed
  // open.
  RequestWG.Add(1);
  core::ScopeExit done([this] { RequestWG.Done(); });
  // One limit covers opening and exchange together: with 10 seconds, an open that takes 3 leaves 7
  // for fn.
  auto sc = core::WithTimeout(ctx, ConnTimeout);
  core::ScopeExit cancel([&sc] { sc.cancel(); });
  std::shared_ptr<host::Stream> stream =
      core::Wrapped("open stream", [&] { return PeerHost->NewStream(sc.ctx, peer, protocol); });
  // The exchange runs in a task of its own; a reset wakes it when the
  // context ends first, and the pair goes back only once it has ended.
  std::optional<core::Error> result;
  core::Signal finished;
  std::jthread task([&] {
    auto rw = bufpool::GetReadWriter(*stream);
    try {
      fn(sc.ctx, peer, *rw, *stream);
    } catch (...) {
      result = core::FromCurrentException();
    }
    finished.Close();
  });
  size_t which = core::Select(core::Recv(finished), core::Recv(sc.ctx.Done()));
  // Both events can be ready at once; an exchange that has already finished keeps its own result
  // even if the time has run out.
  if (which == 1 && !finished.IsClosed()) {
    stream->Reset();
    task.join();
    throw ErrStreamReset();
  }
  // The join comes before result is read, as the task writes it, and before the locals captured by
  // reference go away.
  task.join();
  if (result) {
    stream->Reset();
    if (IsStreamEnd(*result)) throw ErrStreamReset();
    throw *result;
  }
  stream->Close();
}

host::StreamHandler enabledData::receiver(Exchange handler) {
  // The host stores this handler and this object owns the host, so a shared pointer here would
  // form a cycle and neither would be freed.
  std::weak_ptr<enabledData> weak = weak_from_this();
  return [weak, handler = std::move(handler)](std::shared_ptr<host::Stream> stream) {
    auto self = weak.lock();
    if (!self || self->IsShuttingDown()) {
      stream->Reset();
      return;
    }
    auto sc = core::WithTimeout(self->Ctx, self->ConnTimeout);
    core::Signal finished;
    std::jthread task([&] {
      const PeerID& peer = stream->RemotePeer();
      if (self->PeerStates->IsBlacklisted(peer.String())) {
        stream->Reset();
        self->PeerHost->ClosePeer(peer);
        finished.Close();
        return;
      }
      // Added after the blacklist return, which has no matching Done. From here on every path
      // reaches Done, because the catch below takes any exception.
      self->RequestWG.Add(1);
      {
        auto rw = bufpool::GetReadWriter(*stream);
        try {
          handler(sc.ctx, peer, *rw, *stream);
          stream->Close();
        } catch (...) {
          core::Error e = core::FromCurrentException();
          self->consumer.Errorf("error in receiver: {}", e.Message());
          stream->Reset();
        }
      }
      self->RequestWG.Done();
      finished.Close();
    });
    size_t which = core::Select(core::Recv(finished), core::Recv(sc.ctx.Done()));
    if (which == 1 && !finished.IsClosed()) stream->Reset();
    task.join();
    sc.cancel();
  };
}

// Checks at each stream, so a peer that loses its authed state is refused on the next one. The
// throw ends in receiver, which logs it and resets the stream. The raw this holds because receiver
// keeps an owner while the handler runs.
Exchange enabledData::authMiddleware(Exchange handler) {
  return [this, handler = std::move(handler)](const core::Context& ctx, const PeerID& peer, bufpool::ReadWriter& rw,
                                              host::Stream& s) {
    if (!PeerStates->IsAuthed(peer.String())) throw p2p::ErrPeerUnauth();
    handler(ctx, peer, rw, s);
  };
}

std::vector<shardstreamer::ShardInfo> enabledData::GetFileShards(const core::Context& ctx, int64_t game_id,
                                                                 int64_t build_id, int64_t file_id) {
  return db->GetFileShards(ctx, game_id, build_id, file_id);
}

std::string enabledData::GetFileURL(const core::Context& ctx, int64_t game_id, int64_t build_id, int64_t file_id) {
  return db->GetFileURL(ctx, game_id, build_id, file_id);
}

std::shared_ptr<enabledData> newEnabledData(const Config& config, std::shared_ptr<DBServer> db,
                                            const quarn::state::Consumer& consumer, bool discover) {
  auto ed = std::make_shared<enabledData>();
  auto root = core::WithCancel(core::Background());
  ed->Ctx = root.ctx;
  ed->CancelFunc = root.cancel;
  ed->config = config;
  ed->db = std::move(db);
  ed->consumer = consumer;
  try {
    host::Options opts;
    opts.ListenAddrs = {fmt::format("/ip4/{}/tcp/{}", "0.0.0.0", config.Port)};
    opts.LowWater = int(config.PeersLoWater);
    opts.HighWater = int(config.PeersHiWater);
    opts.Grace = core::kSecond * config.PeerGrace;
    ed->PeerHost = host::New(opts);
  } catch (const core::Error& e) {
    ed->CancelFunc();
    throw core::Wrap(e, "initialising the libp2p host");
  }
  ed->PeerStates = peerstates::Store::New(ed->Ctx);
  ed->Work = std::make_unique<Slots>(config.NWorkers);
  ed->NWorkers = config.NWorkers;
  ed->Redundancy = config.Redundancy;
  ed->ConnTimeout = core::kSecond * config.ConnTimeout;
  ed->GracePeriod = core::kSecond * config.GracePeriod;
  try {
    ed->ShardCache = diskcache::Cache::New(ed->Ctx, config.CacheLoWater, config.CacheHiWater,
                                           config.CacheHardLimit, config.Directory);
  } catch (const core::Error& e) {
    // Closing the host frees its port, so a later start can bind it again.
    ed->PeerHost->Close();
    ed->CancelFunc();
    throw core::Wrap(e, "intialising a shard cache");
  }
  // A raw pointer avoids an ownership cycle through the host; receiver and Go each hold an owner
  // while they use it.
  enabledData* p = ed.get();
  auto bind = [p](void (enabledData::*m)(const core::Context&, const PeerID&, bufpool::ReadWriter&,
                                         host::Stream&)) -> Exchange {
    return [p, m](const core::Context& c, const PeerID& peer, bufpool::ReadWriter& rw, host::Stream& s) {
      (p->*m)(c, peer, rw, s);
    };
  };
  // Handlers are installed once the cache, peer states and slots exist, so an early stream finds
  // them set. The handshake skips authMiddleware because a peer that is not yet authed needs one
  // protocol it can reach.
  ed->PeerHost->SetStreamHandler(kHandshake, ed->receiver(bind(&enabledData::handshakeHandler)));
  ed->PeerHost->SetStreamHandler(kShardState, ed->receiver(ed->authMiddleware(bind(&enabledData::shardStateHandler))));
  ed->PeerHost->SetStreamHandler(kShardTrans, ed->receiver(ed->authMiddleware(bind(&enabledData::shardTransHandler))));
  ed->PeerHost->SetStreamHandler(kPing, ed->receiver(ed->authMiddleware(bind(&enabledData::pingHandler))));
  ed->PeerHost->SetStreamHandler(kBroadcastShard,
                                 ed->receiver(ed->authMiddleware(bind(&enabledData::shardBroadcastHandler))));
  ed->PeerHost->SetStreamHandler(kCopyGame, ed->receiver(ed->authMiddleware(bind(&enabledData::buildTransHandler))));
  ed->PeerHost->SetStreamHandler(kBuildState,
                                 ed->receiver(ed->authMiddleware(bind(&enabledData::buildStateHandler))));
  if (discover) ed->Go([p] { p->findPeers(); });
  return ed;
}

}  // namespace p2p::impl
