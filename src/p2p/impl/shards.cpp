/*
 * Moves shards between the local cache, peers and the service. DownloadShard tries the cache, then
 * peers that hold the shard, then the service, and a shard from the service is pushed to peers
 * once its reader is closed. Bytes from a peer are read straight off its stream: a streamShard
 * does the reading while the task or handler that owns the stream waits on the shared ShardPipe.
 * Transfers need a transfer context and a slot from Work, whereas state queries and pings need
 * neither. Each request and its handler must send and read their messages in matching order.
 */
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <random>

#include "core/error.h"
#include "core/scope_exit.h"
#include "core/select.h"
#include "p2p/impl/node.h"

namespace p2p::impl {

namespace {

shardstreamer::ShardID ToShardID(const Hash32& h) { return shardstreamer::ShardID{h}; }

// A shard arriving on a peer stream, shared between the reader that was
// handed it and the stream's task, which keeps the stream until Close (or
// its time limit) and never lets the reader touch it afterwards.
struct ShardPipe {
  // Held for the whole of a Read, so the stream's task cannot take the stream back in the middle
  // of one.
  std::mutex mu;
  // Borrowed from the stream's callback and valid only until that callback returns.
  bufpool::ReadWriter* rw = nullptr;
  // Set under mu by the task in reqShardTrans just before it gives up the stream. From then on
  // Read throws and Close sends nothing.
  bool gone = false;
  int64_t size = 0;
  // Bytes consumed so far; Read keeps it from passing size, the length the peer announced.
  int64_t pos = 0;
  // Closed by the reader to let the stream's owner go. It can be closed more than once, since
  // Close may be called again.
  core::Signal done;
};

class streamShard final : public shardstreamer::ReadSeekCloser {
 public:
  explicit streamShard(std::shared_ptr<ShardPipe> p) : p_(std::move(p)) {}
  ~streamShard() override {
    if (!closed_) {
      try {
        Close();
      } catch (const core::Error&) {
        // A destructor cannot report; callers who care call Close.
      }
    }
  }
  // Never asks for more than the shard has left: with size 50000, pos 49000 and a 4096-byte buffer
  // it asks for 1000. Returns 0 at the end of the shard, or for an empty buffer, without touching
  // the stream.
  size_t Read(core::io::ByteSpan buf) override {
    std::lock_guard g(p_->mu);
    if (p_->gone) throw ErrStreamReset();
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), p_->size - p_->pos));
    if (want == 0) return 0;
    size_t n = p_->rw->Read(buf.first(want));
    p_->pos += int64_t(n);
    return n;
  }
  // A network stream cannot rewind, so this moves forward by reading and dropping bytes: from 1000
  // to 10000 it asks for 4096, 4096 and 808 when the reads come back full. It holds no lock itself
  // because Read takes the mutex. A target beyond the end stops at size, and that position is
  // returned.
  int64_t Seek(int64_t offset, core::io::Whence whence) override {
    int64_t target = 0;
    if (whence == core::io::Whence::kStart)
      target = offset;
    else if (whence == core::io::Whence::kEnd)
      target = p_->size + offset;
    else
      throw core::New("unknown whence");
    if (target < p_->pos) throw core::New("cannot seek backwards");
    std::array<std::byte, 4096> buf;
    while (p_->pos < target) {
      size_t n = Read(std::span(buf).first(size_t(std::min<int64_t>(4096, target - p_->pos))));
      if (n == 0) break;
    }
    return p_->pos;
  }
  void Close() override {
    // Set before anything can throw, so the destructor does not try a second time after a failed
    // Close.
    closed_ = true;
    std::optional<core::Error> err;
    {
      std::lock_guard g(p_->mu);
      if (!p_->gone) {
        try {
          Write(p_->rw->Writer(), Ok{});
        } catch (const core::Error& e) {
          err = e;
        }
      }
    }
    // Done even when the Ok could not be written, which is why the error is kept and thrown last;
    // otherwise the stream's owner would go on waiting. The mutex is already free here, and the
    // woken task needs it.
    p_->done.Close();
    if (err) throw *err;
  }

 private:
  std::shared_ptr<ShardPipe> p_;
  bool closed_ = false;
};

// One stream under two owners; only Close closes it.
class SharedStream final : public shardstreamer::ReadSeekCloser {
 public:
  explicit SharedStream(std::shared_ptr<shardstreamer::ReadSeekCloser> s) : s_(std::move(s)) {}
  size_t Read(core::io::ByteSpan buf) override { return s_->Read(buf); }
  int64_t Seek(int64_t offset, core::io::Whence whence) override { return s_->Seek(offset, whence); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<shardstreamer::ReadSeekCloser> s_;
};

// A shard from the service: once its reader is closed, the shard is pushed
// to peers that lack it.
class BroadcastOnCompletion final : public shardstreamer::ReadSeekCloser {
 public:
  BroadcastOnCompletion(std::unique_ptr<shardstreamer::ReadSeekCloser> inner, std::shared_ptr<enabledData> ed,
                        Hash32 shard, int64_t size)
      : inner_(std::move(inner)), ed_(std::move(ed)), shard_(shard), size_(size) {}
  size_t Read(core::io::ByteSpan buf) override { return inner_->Read(buf); }
  int64_t Seek(int64_t offset, core::io::Whence whence) override { return inner_->Seek(offset, whence); }
  void Close() override {
    // If this throws, no broadcast is started.
    inner_->Close();
    // Copied into locals because this reader may be destroyed before the task runs; the shared
    // pointer also keeps the node alive for the task.
    auto ed = ed_;
    Hash32 shard = shard_;
    int64_t size = size_;
    ed->Go([ed, shard, size] {
      // Gives the cache up to five looks, 50 ms apart, to finish storing the shard. After the last
      // one the broadcast is tried anyway, since shardBroadcast checks the state again; only an
      // ended context gives up.
      for (int i = 0; i < 5; i++) {
        try {
          if (ed->ShardCache->GetState(ed->Ctx, ToShardID(shard)) == "available") break;
        } catch (const core::Error&) {
          // Not known yet: asked again after a pause.
        }
        if (!ed->Ctx.GetClock().Sleep(ed->Ctx, core::kMillisecond * 50)) return;
      }
      try {
        ed->shardBroadcast(shard, size);
      } catch (const core::Error&) {
        // Best effort: a peer that misses the news asks for the shard itself.
      }
    });
  }

 private:
  std::unique_ptr<shardstreamer::ReadSeekCloser> inner_;
  std::shared_ptr<enabledData> ed_;
  Hash32 shard_;
  int64_t size_;
};

// Takes a transfer slot, waiting at most a second; when none frees, tells
// the peer this node is busy (a failure to tell is ignored).
bool TakeSlotOrSayBusy(Slots& work, bufpool::ReadWriter& rw, int64_t free) {
  // On true the caller owns the slot and has to give it back, through Slot or Give.
  if (work.TakeFor(core::kSecond)) return true;
  try {
    Write(rw.Writer(), ShardStateResp{kShardBusy, free});
  } catch (const core::Error&) {
    // The peer may be gone; not getting a slot is the answer either way.
  }
  return false;
}

}  // namespace

// Copies counts peers that have the shard, are fetching it or are busy, but only those ready to
// send go into Avail. One available, one fetching and one absent peer give one entry in Avail,
// Trans set and Copies 2.
PeerShardsSummary Summary(const std::vector<PeerShard>& shards) {
  PeerShardsSummary s;
  for (const PeerShard& p : shards) {
    if (p.State == kShardAvailable) {
      s.Avail.push_back(p.PeerID);
      s.Copies++;
    } else if (p.State == kShardFetching) {
      s.Trans = true;
      s.Copies++;
    } else if (p.State == kShardBusy) {
      s.Busy = true;
      s.Copies++;
    }
  }
  return s;
}

void enabledData::shardStateHandler(const core::Context& ctx, const PeerID&, bufpool::ReadWriter& rw,
                                    host::Stream&) {
  const auto req = Expect<ShardStateReq>(ReadAny(rw));
  std::string st = ShardCache->GetState(ctx, ToShardID(req.ShardID));
  // Any state other than these two strings is reported as absent.
  ShardState state = st == "fetching" ? kShardFetching : st == "available" ? kShardAvailable : kShardAbsent;
  int64_t free = ShardCache->FreeSpace(ctx);
  // A shard that is here counts as busy while any transfer slot is in use, so askers still count
  // this copy but do not request it.
  if (state == kShardAvailable && Work->Taken() > 0) state = kShardBusy;
  Write(rw.Writer(), ShardStateResp{state, free});
  ReadOk(rw);
}

// Replies are added under the mutex because peers may be asked at the same time, so their order is
// not fixed. Each peer has its own time limit and is added only when the whole exchange worked.
std::vector<PeerShard> enabledData::PeersShardStates(const core::Context& ctx, const Hash32& id) {
  std::mutex mu;
  std::vector<PeerShard> out;
  broadcast([&](const PeerID& peer) {
    auto limited = core::WithTimeout(ctx, core::kSecond * config.BroadcastTimeout);
    try {
      PeerShard ps{id, peer, 0, 0};
      withStream(limited.ctx, kShardState, true, peer,
                 [&](const core::Context&, const PeerID&, bufpool::ReadWriter& rw, host::Stream&) {
                   Write(rw.Writer(), ShardStateReq{id});
                   const auto r = Expect<ShardStateResp>(ReadAny(rw));
                   ps.State = r.State;
                   ps.CacheRemain = r.CacheRemain;
                   Write(rw.Writer(), Ok{});
                 });
      std::lock_guard g(mu);
      out.push_back(ps);
    } catch (const core::Error&) {
      // A peer that cannot answer is left out.
    }
    limited.cancel();
  });
  return out;
}

void enabledData::shardTransHandler(const core::Context&, const PeerID&, bufpool::ReadWriter& rw, host::Stream&) {
  std::optional<core::Context> tctx = TransferContext();
  if (!tctx) throw p2p::ErrNotEnabled();
  const auto req = Expect<TransferReq>(ReadAny(rw));
  if (!TakeSlotOrSayBusy(*Work, rw, ShardCache->FreeSpace(*tctx))) throw p2p::ErrTooBusy();
  // Takes over the slot obtained just above and gives it back when the handler ends, also after an
  // error.
  Slot slot(*Work);
  auto reader = ShardCache->Get(*tctx, ToShardID(req.ShardID));
  core::io::CloseOnExit close_reader(reader.get());
  // The size goes first because the bytes that follow carry no framing; the requester counts them
  // to find the end.
  Write(rw.Writer(), TransferResp{reader->Size()});
  bufpool::CopyN(rw.Writer(), *reader, reader->Size());
  rw.Flush();
}

// Starts a task that owns the stream and blocks until it delivers either a reader or an error. The
// size is written only on success. The stream stays open after the return, until the reader is
// closed or the time limit ends.
std::unique_ptr<shardstreamer::ReadSeekCloser> enabledData::reqShardTrans(const PeerID& peer, const Hash32& id,
                                                                          int64_t* size) {
  std::optional<core::Context> tctx = TransferContext();
  if (!tctx) throw p2p::ErrNotEnabled();
  // Shared by the caller and the task, so it survives whichever finishes first.
  struct HandOver {
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<ShardPipe> pipe;
    std::optional<core::Error> err;
    bool waiting = true;
  };
  auto ho = std::make_shared<HandOver>();
  core::Context tc = *tctx;
  Go([this, ho, tc, peer, id] {
    // Covers the whole life of the stream, including the time the caller takes to read it, not
    // just the request.
    auto limited = core::WithTimeout(tc, core::kSecond * 90);
    try {
      withStream(limited.ctx, kShardTrans, true, peer,
                 [&](const core::Context& sctx, const PeerID&, bufpool::ReadWriter& rw, host::Stream&) {
                   Write(rw.Writer(), TransferReq{id});
                   Message m = ReadAny(rw);
                   if (const auto* resp = std::get_if<TransferResp>(&m)) {
                     // The receiving node also uses one of its own slots, held until the reader is
                     // closed.
                     if (!Work->TakeFor(core::kSecond)) throw p2p::ErrTooBusy();
                     Slot slot(*Work);
                     auto pipe = std::make_shared<ShardPipe>();
                     pipe->rw = &rw;
                     pipe->size = resp->Size;
                     {
                       std::lock_guard g(ho->mu);
                       if (!ho->waiting) return;
                       ho->pipe = pipe;
                     }
                     ho->cv.notify_all();
                     // Returning from this callback would end the stream under the reader, so the
                     // task stays here until the reader closes or the context ends.
                     core::Select(core::Recv(pipe->done), core::Recv(sctx.Done()));
                     // Waits for a Read in progress; after gone is set no later one can reach rw.
                     std::lock_guard g(pipe->mu);
                     pipe->gone = true;
                     return;
                   }
                   // The serving node found no free slot. Mapping its answer to ErrTooBusy lets
                   // DownloadShard tell a busy holder from a broken one.
                   if (const auto* st = std::get_if<ShardStateResp>(&m); st != nullptr && st->State == kShardBusy)
                     throw p2p::ErrTooBusy();
                   throw p2p::ErrUnexpectedMSG();
                 });
    } catch (const core::Error& e) {
      std::lock_guard g(ho->mu);
      // Once the pipe is handed over the caller has its reader, and an error stored here would
      // reach nobody.
      if (!ho->pipe) ho->err = e;
    }
    limited.cancel();
    {
      std::lock_guard g(ho->mu);
      // Covers a stream that ended with neither a pipe nor an error, which would leave the caller
      // waiting forever.
      if (!ho->pipe && !ho->err) ho->err = ErrStreamReset();
    }
    ho->cv.notify_all();
  });
  std::unique_lock g(ho->mu);
  ho->cv.wait(g, [&] { return ho->pipe || ho->err; });
  ho->waiting = false;
  if (ho->pipe) {
    *size = ho->pipe->size;
    return std::make_unique<streamShard>(ho->pipe);
  }
  throw *ho->err;
}

// Stores a shard that a peer pushes. The peer sends the bytes only after the Ok, so the cache
// entry is set up first and the Ok written before anything is read.
void enabledData::shardBroadcastHandler(const core::Context&, const PeerID&, bufpool::ReadWriter& rw,
                                        host::Stream&) {
  std::optional<core::Context> tctx = TransferContext();
  if (!tctx) throw p2p::ErrNotEnabled();
  const auto req = Expect<BroadcastShard>(ReadAny(rw));
  if (!TakeSlotOrSayBusy(*Work, rw, ShardCache->FreeSpace(*tctx))) return;
  auto pipe = std::make_shared<ShardPipe>();
  pipe->rw = &rw;
  pipe->size = req.Size;
  // Runs after the cache's reader is closed and released, as it was declared earlier. It frees the
  // slot first, then waits for the streamShard to be closed, because rw must stay valid until
  // then.
  core::ScopeExit after([&w = *Work, p = pipe] {
    w.Give();
    p->done.Wait();
  });
  std::unique_ptr<shardstreamer::ReadSeekCloser> reader;
  try {
    reader = ShardCache->Put(*tctx, ToShardID(req.ShardID), req.Size, std::make_unique<streamShard>(pipe));
  } catch (const core::Error&) {
    try {
      Write(rw.Writer(), Ok{});
    } catch (const core::Error&) {
      // The peer may be gone; the failure to cache is the one reported.
    }
    // Without this the wait in the scope exit could last forever when no reader was set up to
    // close the pipe.
    pipe->done.Close();
    throw;
  }
  core::io::CloseOnExit close_reader(reader.get());
  Write(rw.Writer(), Ok{});
  try {
    // The bytes themselves are not needed here; reading to the end is what pulls them from the
    // peer through the cache.
    bufpool::CopyN(core::io::Discard(), *reader, req.Size);
  } catch (const core::Error&) {
    // The peer's stream: the cache's own checks decide what is kept.
  }
}

void enabledData::shardBroadcast(const Hash32& id, int64_t size) {
  std::optional<core::Context> tctx = TransferContext();
  if (!tctx) throw p2p::ErrNotEnabled();
  std::vector<PeerShard> peers = PeersShardStates(*tctx, id);
  // Peers that have the shard, are fetching it or are busy with it need no copy.
  std::erase_if(peers, [](const PeerShard& p) { return p.State != kShardAbsent; });
  // Most free cache first: 10, 30 and 20 become 30, 20, 10. Ties keep the order of the answers.
  std::stable_sort(peers.begin(), peers.end(),
                   [](const PeerShard& a, const PeerShard& b) { return a.CacheRemain > b.CacheRemain; });
  int64_t successes = 0;
  for (const PeerShard& p : peers) {
    try {
      // Checked again before each peer, since the shard may have left the cache during the
      // previous copy.
      if (ShardCache->GetState(*tctx, ToShardID(id)) != "available") return;
    } catch (const core::Error&) {
      return;
    }
    try {
      withStream(*tctx, kBroadcastShard, true, p.PeerID,
                 [&](const core::Context& sctx, const PeerID&, bufpool::ReadWriter& rw, host::Stream&) {
                   Write(rw.Writer(), BroadcastShard{id, size});
                   ReadOk(rw);
                   auto reader = ShardCache->Get(sctx, ToShardID(id));
                   core::io::CloseOnExit close_reader(reader.get());
                   bufpool::CopyN(rw.Writer(), *reader, size);
                   rw.Flush();
                 });
      successes++;
    } catch (const core::Error&) {
      // A peer that cannot take the copy is skipped; the next one is asked.
    }
    // The 1 is this node's own copy, so a Redundancy of 2 stops after one success. The test
    // follows the attempt: even with a Redundancy of 1 one peer is tried.
    if (successes + 1 >= Redundancy) return;
  }
}

std::unique_ptr<shardstreamer::ReadSeekCloser> enabledData::DownloadShard(const core::Context& ctx,
                                                                          const shardstreamer::ShardInfo& shard) {
  std::optional<core::Context> tctx = TransferContext();
  if (!tctx) throw p2p::ErrNotEnabled();
  Hash32 id = shard.ID.Bytes;
  std::string state = core::Wrapped("get shard state", [&] { return ShardCache->GetState(*tctx, shard.ID); });
  // A second download of the same shard is not started; the caller is told to come back.
  if (state == "fetching") throw p2p::ErrPresentBusy();
  if (state == "available") return ShardCache->Get(*tctx, shard.ID);
  PeerShardsSummary sum = Summary(PeersShardStates(ctx, id));
  // Spreads requests over the holders rather than always loading the first to answer.
  std::shuffle(sum.Avail.begin(), sum.Avail.end(), std::mt19937(std::random_device{}()));
  bool busy = false;
  for (const PeerID& peer : sum.Avail) {
    std::unique_ptr<shardstreamer::ReadSeekCloser> s;
    int64_t size = 0;
    try {
      s = reqShardTrans(peer, id, &size);
    } catch (const core::Error& e) {
      if (core::Is(e, p2p::ErrTooBusy())) busy = true;
      continue;
    }
    if (size != shard.Size) {
      // A peer that announces another size would corrupt the file.
      try {
        s->Close();
      } catch (const core::Error&) {
        // The stream is dropped either way.
      }
      continue;
    }
    // Keeps a local copy only while too few exist: with a Redundancy of 3 and one copy among peers
    // it is cached, with three it is just streamed through.
    if (sum.Copies < Redundancy) {
      // Shared, so that the stream is still ours when the cache refuses it.
      std::shared_ptr<shardstreamer::ReadSeekCloser> shared = std::move(s);
      try {
        return ShardCache->Put(*tctx, shard.ID, size, std::make_unique<SharedStream>(shared));
      } catch (const core::Error&) {
        // Dropping the wrapper given to Put does not close the stream, so the caller can still
        // read the shard without caching it.
        return std::make_unique<SharedStream>(shared);
      }
    }
    return s;
  }
  // Some peer has the shard or is getting it, so the caller should retry rather than load the
  // service. If holders failed for other reasons, the service is used.
  if (sum.Busy || sum.Trans || busy) throw p2p::ErrPresentBusy();
  auto from_service = db->DownloadShard(*tctx, shard);
  // Placed beneath the cache's reader, so the broadcast begins when the cache closes its source.
  auto wrapped =
      std::make_unique<BroadcastOnCompletion>(std::move(from_service), shared_from_this(), id, shard.Size);
  return ShardCache->Put(*tctx, shard.ID, shard.Size, std::move(wrapped));
}

void enabledData::pingHandler(const core::Context& ctx, const PeerID&, bufpool::ReadWriter& rw, host::Stream&) {
  Message m = ReadAny(rw);
  if (!std::holds_alternative<Ping>(m)) throw p2p::ErrUnexpectedMSG();
  int64_t free = ShardCache->FreeSpace(ctx);
  Write(rw.Writer(), Pong{free});
  try {
    ReadOk(rw);
  } catch (const core::Error&) {
    // The pong is sent; a peer that hangs up before its Ok changes nothing.
  }
}

// Peers that fail are kept, with Err set, so the caller sees them too. No Ok is sent after the
// pong, which pingHandler accepts.
std::vector<PongOut> enabledData::pingPeers(const core::Context& ctx) {
  std::mutex mu;
  std::vector<PongOut> out;
  broadcast([&](const PeerID& peer) {
    auto limited = core::WithTimeout(ctx, core::kSecond * config.BroadcastTimeout);
    PongOut p;
    p.Peer = peer;
    p.Addrs = PeerHost->PeerAddrs(peer);
    try {
      withStream(limited.ctx, kPing, true, peer,
                 [&](const core::Context&, const PeerID&, bufpool::ReadWriter& rw, host::Stream&) {
                   Write(rw.Writer(), Ping{});
                   const auto pong = Expect<Pong>(ReadAny(rw));
                   p.CacheFree = pong.CacheFree;
                 });
    } catch (const core::Error& e) {
      p.Err = e;
    }
    p.Latency = PeerHost->LatencyEWMA(peer);
    limited.cancel();
    std::lock_guard g(mu);
    out.push_back(std::move(p));
  });
  return out;
}

}  // namespace p2p::impl
