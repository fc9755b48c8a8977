/*
 * Answers the peer node's questions from the local database, the install folders and the service's
 * API. To send a build, one walk through its folder adds up the file sizes, a message carries that
 * total, and a second walk writes the same tree as a tar. The cave's lock is held for the whole
 * stream, and losing it cancels the context that the walk checks. Keys are served from a database
 * cache that is pruned on each request and topped up from the service when it runs low. Shards are
 * read through a window that makes one range of a build file look like a file of its own.
 */
#include "p2p/impl/dbserver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "bufpool/bufpool.h"
#include "cavelocks/cavelocks.h"
#include "core/error.h"
#include "core/io/os_file.h"
#include "core/scope_exit.h"
#include "core/select.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "database/models/queries.h"
#include "database/models/records.h"
#include "database/pool.h"
#include "orvane/orvane.h"
#include "p2p/impl/impl.h"
#include "p2p/impl/messages.h"
#include "p2p/p2p.h"
#include "tessel/tar/writer.h"
#include "vestapi/client.h"

namespace p2p::impl {

namespace {

// The directory tree of an install folder in the order of the build
// stream: depth first, entries of a folder in lexical order, links never
// followed. Everything is opened relative to its parent's descriptor, so a
// name swapped for a link on the way is not followed either.
class TreeWalk {
 public:
  // One entry as handed to the visitor. The visitor may move `fd` out for a regular file but must
  // leave a directory's in place, because Dir lists the directory through it after the visit.
  struct Item {
    std::string name;  // "." for the folder itself
    struct ::stat st {};
    core::io::UniqueFd fd;  // open for directories and regular files
    std::string link;
  };
  using Visit = std::function<void(Item&)>;

  static void Run(const std::string& folder, const core::Context& ctx, const Visit& visit) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw core::ErrnoError("open", folder);
    Item root;
    root.name = ".";
    root.fd.Reset(fd);
    if (::fstat(fd, &root.st) != 0) throw core::ErrnoError("stat", folder);
    Dir(folder, ctx, root, visit);
  }

 private:
  // Visits a directory before its contents, so a tar reader meets the folder ahead of the files in
  // it. Each level of nesting keeps its descriptor open until its entries are done, since they are
  // opened relative to it.
  static void Dir(const std::string& folder, const core::Context& ctx, Item& dir, const Visit& visit) {
    if (auto err = ctx.Err()) throw *err;
    visit(dir);
    std::vector<std::string> names = core::io::ReadDirNamesAt(dir.fd.Get(), folder + "/" + dir.name);
    for (const std::string& n : names) {
      if (auto err = ctx.Err()) throw *err;
      Item it;
      // Names are relative to the root, without a leading "./": "b.bin" inside "sub" becomes
      // "sub/b.bin", while "a.txt" at the top stays "a.txt".
      it.name = dir.name == "." ? n : dir.name + "/" + n;
      std::string shown = folder + "/" + it.name;
      if (::fstatat(dir.fd.Get(), n.c_str(), &it.st, AT_SYMLINK_NOFOLLOW) != 0) throw core::ErrnoError("lstat", shown);
      // FIFOs and devices are described but not opened; opening a FIFO for reading would block
      // until a writer came.
      if (S_ISDIR(it.st.st_mode) || S_ISREG(it.st.st_mode)) {
        int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(it.st.st_mode) ? O_DIRECTORY : 0);
        int fd = ::openat(dir.fd.Get(), n.c_str(), flags);
        if (fd < 0) throw core::ErrnoError("open", shown);
        it.fd.Reset(fd);
        // The header comes from the object actually opened.
        if (::fstat(fd, &it.st) != 0) throw core::ErrnoError("stat", shown);
      } else if (S_ISLNK(it.st.st_mode)) {
        // Some file systems report a link size of 0, so 256 is used then. readlinkat adds no
        // terminator and returns the length, to which the string is cut below.
        std::string target(size_t(it.st.st_size > 0 ? it.st.st_size : 256) + 1, '\0');
        ssize_t k = ::readlinkat(dir.fd.Get(), n.c_str(), target.data(), target.size());
        if (k < 0) throw core::ErrnoError("readlink", shown);
        target.resize(size_t(k));
        it.link = target;
      }
      // Dir makes the visit for a directory itself, so calling `visit` here as well would emit it
      // twice.
      if (S_ISDIR(it.st.st_mode)) {
        Dir(folder, ctx, it, visit);
      } else {
        visit(it);
      }
    }
  }
};

constexpr size_t kCopyBuffer = 256 << 10;

uint8_t TypeOf(const struct ::stat& st) {
  if (S_ISREG(st.st_mode)) return tessel::tar::kTypeReg;
  if (S_ISDIR(st.st_mode)) return tessel::tar::kTypeDir;
  if (S_ISLNK(st.st_mode)) return tessel::tar::kTypeSymlink;
  if (S_ISFIFO(st.st_mode)) return tessel::tar::kTypeFifo;
  if (S_ISCHR(st.st_mode)) return tessel::tar::kTypeChar;
  if (S_ISBLK(st.st_mode)) return tessel::tar::kTypeBlock;
  return 0;  // sockets: tar has no type for them
}

}  // namespace

// The tree is walked twice because the total has to precede the tar data and is known only after
// the last file. A folder that cannot be opened fails in the first walk, before anything is
// written.
void WriteBuildStream(const core::Context& ctx, const std::string& folder, core::io::BufferedWriter& w) {
  int64_t total = 0;
  TreeWalk::Run(folder, ctx, [&](TreeWalk::Item& it) {
    if (S_ISREG(it.st.st_mode)) total += int64_t(it.st.st_size);
  });
  Write(w, BuildTransResp{total});
  tessel::tar::Writer tw(w);
  std::vector<std::byte> copy_buf(kCopyBuffer);
  TreeWalk::Run(folder, ctx, [&](TreeWalk::Item& it) {
    uint8_t type = TypeOf(it.st);
    if (type == 0) return;
    tessel::tar::Header h;
    h.Name = it.name;
    h.Typeflag = type;
    // Keeps the permission, set-id and sticky bits. The file type bits are dropped because
    // Typeflag carries the type.
    h.Mode = int64_t(it.st.st_mode & 07777);
    // Only regular files have a body. A directory's own st_size, often 4096, would announce data
    // that never follows.
    h.Size = type == tessel::tar::kTypeReg ? int64_t(it.st.st_size) : 0;
    h.ModTime = core::Time::FromUnix(it.st.st_mtim.tv_sec, it.st.st_mtim.tv_nsec);
    h.Linkname = it.link;
    tw.WriteHeader(h);
    if (type != tessel::tar::kTypeReg) return;
    // Takes the descriptor over from the item, so the bytes come from the same open file the
    // header was made from.
    core::io::OsFile f(std::move(it.fd), folder + "/" + it.name);
    struct TarOut final : core::io::Writer {
      tessel::tar::Writer& t;
      explicit TarOut(tessel::tar::Writer& tw) : t(tw) {}
      void Write(core::io::ConstByteSpan d) override { t.Write(d); }
    } out(tw);
    // Large pieces: the stream passes them on as whole frames.
    if (core::io::CopyN(out, f, h.Size, copy_buf) != h.Size)
      throw core::Errorf("{} changed size during the copy", f.Name());
    // The header has already promised h.Size bytes, so a short copy means the file shrank. One
    // more byte readable here means it grew.
    std::array<std::byte, 1> extra;
    if (f.Read(extra) != 0) throw core::Errorf("{} changed size during the copy", f.Name());
  });
  tw.Close();
}

namespace {

class ServiceDB final : public DBServer {
 public:
  explicit ServiceDB(const RuruvudWrapper& w) : inner_(w.Ruruvud, w.DBPool) {}

  // The best answer wins: available, then fetching, then busy, then absent. With one cave locked
  // and another free and clean, the build is available, because one usable copy is enough.
  p2p::impl::BuildState BuildState(const core::Context& ctx, int64_t build_id) override {
    database::Conn conn = Conn(ctx);
    bool from_server = false, busy = false;
    // Looks at downloads by build first, since a first install may have a download row before it
    // has a cave.
    for (const auto& d : models::AllDownloads(conn))
      if (d && d->BuildID == build_id && !d->FinishedAt && d->FromServer) from_server = true;
    for (const auto& cave : models::CavesByBuildID(conn, build_id)) {
      // The lock is only a probe and is given back at once; the question is whether some operation
      // holds the cave now.
      std::optional<cavelocks::Hold> hold = cavelocks::Lock(cave->ID);
      if (!hold) {
        busy = true;
        continue;
      }
      hold->unlock();
      auto downloads = models::DownloadsByCaveID(conn, cave->ID);
      // A cave whose downloads all finished cleanly is as good as one
      // without any.
      bool clean = std::all_of(downloads.begin(), downloads.end(), [](const auto& d) {
        return d && d->FinishedAt && !d->Error && !d->ErrorCode;
      });
      // all_of is true for an empty list, so a cave without downloads lands here too.
      if (clean) return kBuildAvailable;
      for (const auto& d : downloads)
        if (d && !d->FinishedAt && d->FromServer) from_server = true;
    }
    if (from_server) return kBuildFetching;
    if (busy) return kBuildBusy;
    return kBuildAbsent;
  }

  // Clean-up runs in reverse order of declaration: the context is cancelled, the watcher thread is
  // joined, and only then is the cave unlocked. Moving these declarations around could leave the
  // join waiting forever or release the folder while it is still being read.
  void CaveAsTar(const core::Context& parent, int64_t build_id, core::io::BufferedWriter& w) override {
    auto cc = core::WithCancel(parent);
    // Covers the exits before the watcher exists, such as a build that is not found.
    core::ScopeExit cancel([&cc] { cc.cancel(); });
    database::Conn conn = Conn(cc.ctx);
    auto caves = models::CavesByBuildID(conn, build_id);
    if (caves.empty()) throw p2p::ErrBuildNotFound();
    models::PreloadCaves(conn, caves);
    const auto& cave = caves.front();
    std::optional<cavelocks::Hold> hold = cavelocks::Lock(cave->ID);
    if (!hold) throw p2p::ErrPresentBusy();
    core::ScopeExit unlock([&h = *hold] { h.unlock(); });
    // A forced lock of the cave ends the stream at the next entry.
    core::Signal lost = hold->lost;
    core::CancelFunc cancel_fn = cc.cancel;
    core::Context wctx = cc.ctx;
    // Works on copies of the signal, the cancel function and the context. It wakes when the lock
    // is lost, and then cancels the stream, or when the context ends, and then just returns.
    std::jthread watcher([lost, cancel_fn, wctx] {
      if (core::Select(core::Recv(lost), core::Recv(wctx.Done())) == 0) cancel_fn();
    });
    // Ends the watcher before it is joined, on every way out.
    core::ScopeExit stop_watcher([&cc] { cc.cancel(); });
    if (!cave->InstallLocation) throw core::Errorf("cave {} has no install location", cave->ID);
    std::string folder = cave->InstallLocation->GetInstallFolder(cave->InstallFolderName);
    WriteBuildStream(cc.ctx, folder, w);
  }

  std::unique_ptr<shardstreamer::ReadSeekCloser> DownloadShard(const core::Context& ctx,
                                                               const shardstreamer::ShardInfo& shard) override;

  // Prunes the cache, fetches a key if the remaining ones run out soon, and returns the two that
  // last longest. For keys expiring in 100, 200 and 150 hours the result is 200, 150.
  std::vector<vestapi::ECDSAKey> GetECDSAKeys(const core::Context& ctx) override {
    database::Conn conn = Conn(ctx);
    std::shared_ptr<models::Profile> profile;
    try {
      profile = inner_.GetProfile(ctx);
    } catch (const core::Error&) {
      throw p2p::ErrNoClient();
    }
    const core::Time now = ctx.GetClock().Now();
    std::vector<vestapi::ECDSAKey> keys;
    for (const auto& k : models::ECDSAKeysByOrg(conn, profile->UserID)) {
      // A key that expires exactly now still counts. The sort below dereferences ExpiresAt, so no
      // key without one may get past this test.
      if (k->ExpiresAt && !k->ExpiresAt->Before(now)) {
        keys.push_back(*k);
        continue;
      }
      // Expired, or without an expiry to judge it by.
      models::OrvaneContext().Delete<vestapi::ECDSAKey>(conn, orvane::Eq({{"id", k->ID}}));
    }
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.ExpiresAt->Before(*b.ExpiresAt); });
    // Ascending order puts the latest expiry at the back. If that is 23 hours away a new key is
    // fetched; at exactly 24 hours it is not.
    if (keys.empty() || keys.back().ExpiresAt->Before(now.Add(core::kHour * 24))) {
      if (std::optional<vestapi::ECDSAKey> fresh = fetchNewKey(ctx, profile->UserID)) {
        // The service may return the key that is already cached last; adding it again would waste
        // one of the two places.
        if (keys.empty() || keys.back().ID != fresh->ID) keys.push_back(*fresh);
      }
    }
    std::reverse(keys.begin(), keys.end());
    if (keys.size() > 2) keys.resize(2);
    return keys;
  }

  std::vector<shardstreamer::ShardInfo> GetFileShards(const core::Context& ctx, int64_t game_id, int64_t build_id,
                                                      int64_t file_id) override {
    auto client = Client(ctx);
    vestapi::BuildFileShardsResponse res =
        core::Wrapped("get file shards", [&] { return client->BuildFileShards({.BuildID = 0, .FileID = file_id}); });
    std::vector<shardstreamer::ShardInfo> out;
    // The shards lie end to end in the file, so each offset is the sum of the sizes before it:
    // sizes 100, 50 and 30 give offsets 0, 100 and 150.
    int64_t offset = 0;
    for (size_t i = 0; i < res.Shards.size(); i++) {
      shardstreamer::ShardInfo s;
      core::Wrapped("parsing file hash", [&] {
        s.ID = shardstreamer::ShardIDFromString(res.Shards[i] ? res.Shards[i]->ID : "");
      });
      s.Index = int64_t(i);
      s.Offset = offset;
      s.Size = res.Shards[i]->Size;
      s.GameID = game_id;
      s.BuildID = build_id;
      s.FileID = file_id;
      offset += s.Size;
      out.push_back(s);
    }
    return out;
  }

  // Calls GetClient directly instead of through Client(), which would replace every failure with
  // ErrNoClient and lose the reason.
  std::string GetFileURL(const core::Context& ctx, int64_t, int64_t build_id, int64_t file_id) override {
    std::shared_ptr<vestapi::Client> client;
    try {
      client = inner_.GetClient(ctx);
    } catch (const core::Error& e) {
      // No profile means no client; any other failure tells why itself.
      if (!core::Is(e, shardstreamer::ErrNoProfile())) throw;
    }
    if (!client) throw core::New("not client");
    return client->MakeBuildFileDownloadURL({.BuildID = build_id, .FileID = file_id});
  }

  std::vector<vestapi::PeerInfo> GetPeers(const core::Context& ctx) override {
    std::vector<vestapi::PeerInfo> out;
    for (const auto& p : Client(ctx)->GetPeers().Peers)
      if (p) out.push_back(*p);
    return out;
  }

  void PostPeerInfo(const core::Context& ctx, const vestapi::PeerInfo& info) override {
    Client(ctx)->PostPeerInfo({.PeerInfo = info});
  }

 private:
  database::Conn Conn(const core::Context& ctx) {
    try {
      return inner_.GetConn(ctx);
    } catch (const core::Error&) {
      throw p2p::ErrTooBusy();
    }
  }

  // A null client and a failed lookup end alike, so callers may use the result without a check.
  std::shared_ptr<vestapi::Client> Client(const core::Context& ctx) {
    try {
      if (auto c = inner_.GetClient(ctx)) return c;
    } catch (const core::Error&) {
      // Whatever kept the client away, the peer's answer is that there is none.
    }
    throw p2p::ErrNoClient();
  }

  // The service's current key, filed under the profile's user id (the id
  // the cache is read with), so the cache finds it again.
  std::optional<vestapi::ECDSAKey> fetchNewKey(const core::Context& ctx, int64_t user_id) {
    vestapi::ECDSAKey key;
    try {
      key = Client(ctx)->GetECDSAKey().Key;
    } catch (const core::Error&) {
      return std::nullopt;  // "cannot fetch key", not reported
    }
    // Without an expiry the key could not be ranked against the cached ones, and the next call
    // would delete it from the cache.
    if (!key.ExpiresAt) return std::nullopt;
    key.OrgID = user_id;
    try {
      database::Conn conn = inner_.DBPool->Take(ctx);
      models::Save(conn, &key);
    } catch (const core::Error&) {
      // Only a cache: the key serves now and is fetched again next time.
    }
    return key;
  }

  shardstreamer::RuruvudWrapper inner_;
};

// A shard of an opened build file: reads stop at the shard's end.
class downloader final : public shardstreamer::ReadSeekCloser {
 public:
  // Expects `f` to stand at shard.Offset already, because pos_ starts at 0 and Read does not seek.
  downloader(shardstreamer::ShardInfo shard, std::unique_ptr<core::io::File> f)
      : shard_(shard), eosFile_(std::move(f)) {}
  size_t Read(core::io::ByteSpan buf) override {
    if (pos_ >= shard_.Size) return 0;
    // With 10 bytes of the shard left and a buffer of 64, this asks for 10, so the next shard's
    // data never leaks in.
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), shard_.Size - pos_));
    size_t n = eosFile_->Read(buf.first(want));
    pos_ += int64_t(n);
    return n;
  }
  // Offsets are relative to the shard. With Offset 1000 and Size 200, seeking to -50 from the end
  // gives 150 and puts the file at 1150. pos_ changes only after the file's own seek has returned.
  int64_t Seek(int64_t offset, core::io::Whence whence) override {
    int64_t target = whence == core::io::Whence::kStart     ? offset
                     : whence == core::io::Whence::kCurrent ? pos_ + offset
                                                            : shard_.Size + offset;
    eosFile_->Seek(shard_.Offset + target, core::io::Whence::kStart);
    pos_ = target;
    return target;
  }
  void Close() override { eosFile_->Close(); }

 private:
  shardstreamer::ShardInfo shard_;
  // Position within the shard, not within the file.
  int64_t pos_ = 0;
  std::unique_ptr<core::io::File> eosFile_;
};

// Defined outside the class because it needs `downloader`, which is declared after it.
std::unique_ptr<shardstreamer::ReadSeekCloser> ServiceDB::DownloadShard(const core::Context& ctx,
                                                                        const shardstreamer::ShardInfo& shard) {
  std::unique_ptr<core::io::File> f = inner_.Open(ctx, shard.GameID, shard.BuildID, shard.FileID);
  if (f->Seek(shard.Offset, core::io::Whence::kStart) != shard.Offset) throw core::New("eos seek failed");
  return std::make_unique<downloader>(shard, std::move(f));
}

}  // namespace

// The server keeps using the context and pool named in `w`, so both have to outlive it.
std::shared_ptr<DBServer> NewDBServer(const RuruvudWrapper& w) { return std::make_shared<ServiceDB>(w); }

}  // namespace p2p::impl
