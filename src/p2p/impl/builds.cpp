/*
 * Finds out which peers hold a build and copies it from one of them, and answers the same two
 * requests from other peers. CopyBuild asks the peers for their state, condenses the answers with
 * Summary, then tries the available ones in turn until a transfer succeeds. Each request method
 * has a handler that mirrors its messages step by step, ending in an Ok from the requester, so the
 * two must be changed together. Both ends of a transfer take Work first, and writeTar unpacks the
 * received stream.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "core/io/confine.h"
#include "core/io/mode.h"
#include "core/scope_exit.h"
#include "core/semaphore.h"
#include "p2p/impl/node.h"
#include "tessel/tar/tar.h"

namespace p2p::impl {

void enabledData::broadcast(const std::function<void(const PeerID&)>& query) {
  std::vector<PeerID> peers = PeerHost->Peers();
  // Leaves out this host, so it does not query itself.
  std::erase(peers, PeerHost->ID());
  std::shuffle(peers.begin(), peers.end(), std::mt19937(std::random_device{}()));
  // A width of zero or less counts as 1, as otherwise no query could start. With 20 peers and a
  // width of 5 there are 20 threads, 5 of them querying at a time.
  core::Semaphore window(std::max<int64_t>(config.BroadcastWidth, 1));
  // Declared after `window`, so the threads are joined before the semaphore goes away. That join
  // also means broadcast returns only when the queries are done, which lets callers capture locals
  // by reference.
  std::vector<std::jthread> tasks;
  for (const PeerID& p : peers) {
    tasks.emplace_back([&, p] {
      window.Acquire(core::Background());
      try {
        query(p);
      } catch (const core::Error&) {
        // A peer that cannot answer is left out.
      }
      window.Release();
    });
  }
}

PeerBuildsSummary Summary(const std::vector<PeerBuild>& builds) {
  PeerBuildsSummary s;
  // Keeps the order of the answers. Available from A and busy from B gives Avail = {A} and Busy =
  // true, while an absent build leaves no trace.
  for (const PeerBuild& b : builds) {
    if (b.State == kBuildAvailable) s.Avail.push_back(b.PeerID);
    if (b.State == kBuildFetching) s.Trans = true;
    if (b.State == kBuildBusy) s.Busy = true;
  }
  return s;
}

BuildState enabledData::reqBuildState(const core::Context& ctx, const PeerID& peer, int64_t build_id) {
  BuildState state = kBuildAbsent;
  withStream(ctx, kBuildState, true, peer,
             [&](const core::Context&, const PeerID&, bufpool::ReadWriter& rw, host::Stream&) {
               Write(rw.Writer(), BuildStateReq{build_id});
               const auto r = Expect<BuildStateResp>(ReadAny(rw));
               state = r.State;
               Write(rw.Writer(), Ok{});
             });
  return state;
}

void enabledData::buildStateHandler(const core::Context& ctx, const PeerID&, bufpool::ReadWriter& rw,
                                    host::Stream&) {
  const auto req = Expect<BuildStateReq>(ReadAny(rw));
  BuildState state = db->BuildState(ctx, req.BuildID);
  // Without a transfer context buildTransHandler would refuse the copy, so the build is not
  // offered as available.
  if (state == kBuildAvailable && !TransferContext()) state = kBuildBusy;
  Write(rw.Writer(), BuildStateResp{state});
  ReadOk(rw);
}

std::vector<PeerBuild> enabledData::PeersBuildStates(const core::Context& ctx, int64_t build_id) {
  std::mutex mu;
  std::vector<PeerBuild> out;
  broadcast([&](const PeerID& peer) {
    // The timeout starts when this peer's turn comes, so time spent waiting in broadcast does not
    // count against it.
    auto limited = core::WithTimeout(ctx, core::kSecond * config.BroadcastTimeout);
    try {
      BuildState s = reqBuildState(limited.ctx, peer, build_id);
      // Locked only after the answer is in, so a slow peer does not hold up the others.
      std::lock_guard g(mu);
      out.push_back(PeerBuild{build_id, peer, s});
    } catch (const core::Error& e) {
      // Left out of the states; the log keeps which peer failed and why.
      consumer.Infof("asking peer {} for build {}: {}", peer.String(), build_id, e.Message());
    }
    limited.cancel();
  });
  return out;
}

void enabledData::buildTransHandler(const core::Context&, const PeerID&, bufpool::ReadWriter& rw, host::Stream&) {
  std::optional<core::Context> tctx = TransferContext();
  if (!tctx) throw p2p::ErrNotEnabled();
  const auto req = Expect<BuildTransReq>(ReadAny(rw));
  if (!Work->TakeFor(core::kSecond)) {
    try {
      Write(rw.Writer(), BuildStateResp{kBuildBusy});
    } catch (const core::Error&) {
      // The peer may be gone; the refusal below is the answer either way.
    }
    throw p2p::ErrPresentBusy();
  }
  Slot slot(*Work);
  try {
    // Runs under the transfer context rather than the handler's own context.
    db->CaveAsTar(*tctx, req.BuildID, rw.Writer());
  } catch (const core::Error& e) {
    // The peer is told only that this host is busy; the real cause stays in the local log.
    consumer.Infof("could not grab cave: {:+}", e);
    throw p2p::ErrPresentBusy();
  }
  // Must come before ReadOk: the requester sends its Ok after the whole tar has arrived, so a tail
  // left in the buffer would keep both ends waiting.
  rw.Flush();
  ReadOk(rw);
}

namespace {

// Counts the bytes that pass, for the progress task.
class readCounter final : public core::io::Reader {
 public:
  explicit readCounter(core::io::Reader& inner) : inner_(&inner) {}
  size_t Read(core::io::ByteSpan buf) override {
    size_t n = inner_->Read(buf);
    count_.fetch_add(int64_t(n));
    return n;
  }
  int64_t count() const { return count_.load(); }

 private:
  core::io::Reader* inner_;
  // Atomic because the progress thread reads it while the tar loop adds to it. Tar headers and
  // padding count too.
  std::atomic<int64_t> count_{0};
};

// The current entry's data as a core::io reader.
class EntryReader final : public core::io::Reader {
 public:
  explicit EntryReader(tessel::tar::Reader& r) : r_(&r) {}
  size_t Read(core::io::ByteSpan buf) override { return r_->Read(buf); }

 private:
  tessel::tar::Reader* r_;
};

std::string Trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  // Text of blanks alone ends here, as substr would throw for npos. For "  a b " the bounds are 2
  // and 4, giving 4 - 2 + 1 = 3 characters.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

void EmptyFolder(const std::string& dest) {
  std::error_code ec;
  // The error_code form does not throw, so a failed removal cannot replace the error the caller is
  // about to report.
  std::filesystem::remove_all(dest, ec);
  ::mkdir(dest.c_str(), 0700);
}

}  // namespace

void writeTar(const core::Context& ctx, const quarn::state::Consumer& consumer, const std::string& dest_in,
              int64_t total_size, bufpool::ReadWriter& rw) {
  const std::string dest = Trim(dest_in);
  if (::mkdir(dest.c_str(), 0777) != 0 && errno != EEXIST) throw core::ErrnoError("mkdir", dest);
  core::io::Root root = core::io::Root::Open(dest);
  readCounter counter(rw);
  core::Signal stop;
  std::jthread progress([&] {
    while (!stop.WaitFor(core::kSecond)) {
      // Skipped for an unknown or zero total, which would divide by zero.
      if (total_size > 0) consumer.Progress(double(counter.count()) / double(total_size));
    }
  });
  // Declared after `progress`, so it is destroyed first and closes `stop` before the thread is
  // joined. In the other order the join would wait forever, on errors as well as on success.
  core::ScopeExit stop_progress([&stop] { stop.Close(); });
  tessel::tar::Reader tr(counter);
  // Folder modes are set once everything is in, so a read-only folder
  // still receives its entries.
  std::vector<std::pair<std::string, uint32_t>> folder_modes;
  // Large pieces straight from the stream into the files.
  std::vector<std::byte> copy_buf(256 << 10);
  while (std::optional<tessel::tar::Header> h = tr.Next()) {
    if (auto err = ctx.Err()) throw *err;
    // Both name checks come before anything is created for the entry.
    if (!h->Name.empty() && h->Name[0] == '/') throw core::Errorf("tar entry {} is absolute", h->Name);
    if (!core::io::CleanBeneath(h->Name)) throw core::Errorf("tar entry {} leaves the destination", h->Name);
    // An entry that is neither a regular file nor a folder, such as a symbolic link, matches no
    // branch and is passed over.
    if (h->Typeflag == tessel::tar::kTypeReg || h->Typeflag == tessel::tar::kTypeRegA) {
      core::io::CreateOptions opts;
      opts.flags = O_RDWR | O_TRUNC;
      // The mask drops setuid, setgid and sticky bits: 04755 becomes 0755.
      opts.perm = core::io::OsPermissions(core::io::FileMode(uint32_t(h->Mode & 0777)));
      core::io::OsFile f = root.CreateBeneath(h->Name, opts);
      EntryReader data(tr);
      try {
        // A short count means the stream ended inside the entry.
        if (core::io::CopyN(f, data, h->Size, copy_buf) != h->Size) throw core::ErrUnexpectedEOF();
      } catch (...) {
        try {
          f.Close();
        } catch (const core::Error&) {
          // The copy's failure is the one reported.
        }
        throw;
      }
      // An existing file keeps its old mode through open(2): set it.
      ::fchmod(f.Fd(), opts.perm);
      // Outside the try above, so a failure to close is reported as an error of its own.
      f.Close();
    } else if (h->Typeflag == tessel::tar::kTypeDir) {
      root.MkdirAllBeneath(h->Name, 0777);
      folder_modes.emplace_back(h->Name, core::io::OsPermissions(core::io::FileMode(uint32_t(h->Mode & 0777))));
    }
  }
  // In reverse, so that a folder listed after its parent gets its mode first. If "a" became 0600
  // before "a/b", the lack of search permission would put "a/b" out of reach.
  for (auto it = folder_modes.rbegin(); it != folder_modes.rend(); ++it) root.ChmodBeneath(it->first, it->second);
}

void enabledData::reqBuildTrans(const core::Context& ctx, const quarn::state::Consumer& progress, const PeerID& peer,
                                int64_t build_id, const std::string& dest) {
  if (!TransferContext()) throw p2p::ErrNotEnabled();
  withStream(ctx, kCopyGame, true, peer,
             [&](const core::Context& sctx, const PeerID&, bufpool::ReadWriter& rw, host::Stream&) {
               Write(rw.Writer(), BuildTransReq{build_id});
               Message m = ReadAny(rw);
               if (const auto* resp = std::get_if<BuildTransResp>(&m)) {
                 // Work is taken only once the peer has agreed to send, so a refusal does not
                 // occupy it.
                 if (!Work->TakeFor(core::kSecond)) throw p2p::ErrPresentBusy();
                 Slot slot(*Work);
                 try {
                   writeTar(sctx, progress, dest, resp->TotalSize, rw);
                 } catch (const core::Error& e) {
                   consumer.Infof("writing the tar: {}", e.Message());
                   // Clears the partial files, so the next peer CopyBuild tries starts from an
                   // empty folder. The name is trimmed as in writeTar, so both mean the same path.
                   EmptyFolder(Trim(dest));
                   if (sctx.Err()) throw ErrStreamReset();
                   throw p2p::ErrPresentBusy();
                 }
                 // Answers the ReadOk at the end of buildTransHandler.
                 Write(rw.Writer(), Ok{});
                 return;
               }
               if (const auto* st = std::get_if<BuildStateResp>(&m); st != nullptr && st->State == kBuildBusy)
                 throw p2p::ErrTooBusy();
               throw p2p::ErrUnexpectedMSG();
             });
}

void enabledData::CopyBuild(const core::Context& ctx, const quarn::state::Consumer& progress, int64_t build_id,
                            const std::string& dest) {
  if (IsShuttingDown()) throw p2p::ErrNotEnabled();
  // Peers that failed to answer are missing from the states, so they count as not having the
  // build.
  PeerBuildsSummary sum = Summary(PeersBuildStates(ctx, build_id));
  bool busy = false;
  for (const PeerID& peer : sum.Avail) {
    try {
      reqBuildTrans(ctx, progress, peer, build_id, dest);
      consumer.Info("done!");
      return;
    } catch (const core::Error& e) {
      consumer.Infof("error copying cave: {:+}", e);
      // These are the errors reqBuildTrans throws when writing the tar fails; other failures are
      // logged and the next peer is tried.
      if (core::Is(e, p2p::ErrPresentBusy()) || core::Is(e, ErrStreamReset())) busy = true;
    }
  }
  // One peer still fetching the build is enough for the busy error. If every answer was absent, or
  // there was none, the build is reported as not found.
  if (sum.Trans || sum.Busy || busy) throw p2p::ErrPresentBusy();
  throw p2p::ErrBuildNotFound();
}

}  // namespace p2p::impl
