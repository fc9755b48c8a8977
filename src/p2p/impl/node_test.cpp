/*
 * Starts two or three nodes in one process, joins them over loopback and checks authentication,
 * build copying, shard sharing and the transfer switch from the outside. TestNode ties a FakeDB,
 * which plays the service, and a Log, which gathers the node's messages, to one enabledData. Tests
 * of copying first call Handshake, because requests between unauthenticated peers are refused, and
 * then EnableTransfers on the nodes that send or receive data. Results are judged by return
 * values, error texts and log lines; effects that land on another thread are polled for with a
 * bounded number of short sleeps.
 */
#include "p2p/impl/node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/io/buffer.h"
#include "core/io/os_file.h"
#include "p2p/p2p.h"
#include "tessel/tar/writer.h"
#include "testing/error_of_test.h"

namespace p2p::impl::node_test {
namespace {

namespace fs = std::filesystem;

struct FakeDB final : DBServer {
  std::vector<vestapi::ECDSAKey> keys;
  std::map<int64_t, std::string> builds;  // build id -> install folder
  std::vector<std::byte> service_file;    // what the service serves for every shard
  std::atomic<int> service_downloads{0};
  std::optional<std::vector<std::byte>> raw_tar;  // sent instead of a folder, then the stream is cut

  // Looks only at builds and ignores raw_tar, so a test that sends a raw stream must still
  // register the id, or the peer reports the build as absent and no stream is asked for.
  p2p::impl::BuildState BuildState(const core::Context&, int64_t id) override {
    return builds.count(id) ? kBuildAvailable : kBuildAbsent;
  }
  void CaveAsTar(const core::Context& ctx, int64_t id, core::io::BufferedWriter& w) override {
    if (raw_tar) {
      // The announced size is the true length of raw_tar, so the receiver gets every promised byte
      // and has to notice the damage from the tar's contents.
      Write(w, BuildTransResp{int64_t(raw_tar->size())});
      w.Write(*raw_tar);
      w.Flush();
      usleep(200000);  // let it arrive before the reset
      throw core::New("cut");
    }
    if (!builds.count(id)) throw p2p::ErrBuildNotFound();
    WriteBuildStream(ctx, builds[id], w);
  }
  std::unique_ptr<shardstreamer::ReadSeekCloser> DownloadShard(const core::Context&,
                                                               const shardstreamer::ShardInfo& s) override {
    // Counted when the reader is requested, before a byte is read, so a value of 0 proves the
    // service was not even asked.
    service_downloads++;
    struct R final : shardstreamer::ReadSeekCloser {
      explicit R(std::vector<std::byte> b) : r(std::move(b)) {}
      size_t Read(core::io::ByteSpan buf) override { return r.Read(buf); }
      int64_t Seek(int64_t o, core::io::Whence w) override { return r.Seek(o, w); }
      void Close() override {}
      core::io::BytesReader r;
    };
    // Takes bytes Offset up to Offset + Size without a bounds check: service_file must be filled
    // at least that far before a download. The shard test reads 1000 to 51000 out of 70000.
    auto b = service_file.begin() + s.Offset;
    return std::make_unique<R>(std::vector<std::byte>(b, b + s.Size));
  }
  std::vector<vestapi::ECDSAKey> GetECDSAKeys(const core::Context&) override { return keys; }
  std::vector<shardstreamer::ShardInfo> GetFileShards(const core::Context&, int64_t, int64_t, int64_t) override {
    return {};
  }
  std::string GetFileURL(const core::Context&, int64_t, int64_t, int64_t) override { throw core::New("not client"); }
  std::vector<vestapi::PeerInfo> GetPeers(const core::Context&) override { return {}; }
  void PostPeerInfo(const core::Context&, const vestapi::PeerInfo&) override {}
};

// Collects messages as "level: text". The mutex is needed because node threads append while the
// test thread searches. The consumer keeps a pointer to this object, so a Log must stay in place
// and outlive the node that uses it.
struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  quarn::state::Consumer consumer() {
    quarn::state::Consumer c;
    c.OnMessage = [this](std::string_view level, std::string_view msg) {
      std::lock_guard g(mu);
      lines.push_back(std::string(level) + ": " + std::string(msg));
    };
    return c;
  }
  bool Has(const std::string& text) {
    std::lock_guard g(mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// Equal id and digit give two nodes the same key. A different id leaves them without a common key,
// while the same id with another digit gives a common id but unequal secrets.
vestapi::ECDSAKey Key(int64_t id, char digit) { return vestapi::ECDSAKey{id, 1, std::string(64, digit), {}}; }

struct TestNode {
  explicit TestNode(const std::string& dir, std::vector<vestapi::ECDSAKey> keys, int64_t redundancy = 1) {
    db = std::make_shared<FakeDB>();
    db->keys = std::move(keys);
    Config c;
    // Port 0 lets the system choose a free port, so several nodes can listen at once; Addr reads
    // the real port back from the host.
    c.Port = "0";
    c.Directory = dir;
    c.Redundancy = redundancy;
    ed = newEnabledData(defaultConfig(c), db, log.consumer(), /*discover=*/false);
  }
  // Runs even when a test has already called Close itself, as the last test does, so Close has to
  // accept a second call.
  ~TestNode() { ed->Close(); }
  // Prefers an address that is already loopback. Otherwise it keeps only the part from "/tcp/" on
  // and puts loopback in front, so "/ip4/X/tcp/4001" keeps port 4001 whatever X is. The host must
  // have at least one address, and the first must contain "/tcp/".
  std::string Addr() const {
    for (const std::string& a : ed->PeerHost->Addrs())
      if (a.find("/ip4/127.0.0.1/") == 0) return a;
    std::string a = ed->PeerHost->Addrs().front();
    return "/ip4/127.0.0.1" + a.substr(a.find("/tcp/"));
  }
  const PeerID& ID() const { return ed->PeerHost->ID(); }
  // One call from either side authenticates both. A failed handshake shows up in the log or the
  // peer states and does not throw, so tests must check those.
  void Handshake(TestNode& other) { ed->handshake(other.ID(), {other.Addr()}); }

  // Declared before the enabledData pointer so that it is destroyed after it; the node's consumer
  // still points here while the node shuts down.
  Log log;
  std::shared_ptr<FakeDB> db;
  std::shared_ptr<enabledData> ed;
};

// The process id keeps parallel test runs apart and the counter keeps tests within one run apart.
// Tests declare it first, so the folder is removed only after the nodes using it are gone.
struct Dirs {
  Dirs() : root(fs::temp_directory_path() / ("p2pnode-" + std::to_string(::getpid()) + "-" + std::to_string(n++))) {
    fs::create_directories(root);
  }
  ~Dirs() { fs::remove_all(root); }
  std::string operator()(const std::string& sub) const { return (root / sub).string(); }
  fs::path root;
  static inline int n = 0;
};

std::string ErrorOf(const std::function<void()>& fn) { return testing_support::ErrorOf(fn, ""); }

TEST(Node, HandshakeThenPing) {
  Dirs d;
  TestNode a(d("a"), {Key(1, '1')}), b(d("b"), {Key(1, '1')});
  a.Handshake(b);
  // Matches the node's message letter for letter, spelling included; correcting it here alone
  // would break the test.
  EXPECT_TRUE(a.log.Has("info: regestered the peer " + b.ID().String()));
  EXPECT_TRUE(a.ed->PeerStates->IsAuthed(b.ID().String()));
  EXPECT_TRUE(b.ed->PeerStates->IsAuthed(a.ID().String()));
  auto pongs = a.ed->pingPeers(core::Background());
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_FALSE(pongs[0].Err) << pongs[0].Err->Message();
  EXPECT_EQ(pongs[0].Peer, b.ID());
  EXPECT_GT(pongs[0].CacheFree, 0);
}

TEST(Node, AuthFailures) {
  Dirs d;
  // The first node's key is id 1 with digit 1. One peer differs in the id, so no key can be
  // selected; the other shares the id but not the secret, which ends in blacklisting.
  TestNode a(d("a"), {Key(1, '1')}), other_org(d("o"), {Key(2, '2')}), same_id(d("s"), {Key(1, '3')});
  a.Handshake(other_org);
  EXPECT_TRUE(a.log.Has("warning: handshake: "));
  EXPECT_TRUE(other_org.log.Has("error: error in receiver: cannot select shared key"));
  EXPECT_FALSE(a.ed->PeerStates->IsAuthed(other_org.ID().String()));

  a.Handshake(same_id);
  EXPECT_TRUE(a.ed->PeerStates->IsBlacklisted(same_id.ID().String()));

  // A request before any handshake is refused by the serving side.
  TestNode c(d("c"), {Key(1, '1')});
  // Connects without a handshake, so the two hosts can talk although neither node has
  // authenticated the other.
  c.ed->PeerHost->Connect(core::Background(), a.ID(), {a.Addr()});
  std::string msg = ErrorOf([&] {
    // Passing false lets the request go out to a peer that is not authenticated, so the refusal
    // seen here comes from the serving node. The later reqBuildState call is stopped locally.
    c.ed->withStream(core::Background(), kBuildState, false, a.ID(),
                     [](const core::Context&, const PeerID&, bufpool::ReadWriter& rw, host::Stream&) {
                       Write(rw.Writer(), BuildStateReq{1});
                       ReadAny(rw);
                     });
  });
  // The reset may come before or after the stream was accepted.
  EXPECT_TRUE(msg == "stream reset" || msg == "open stream: stream reset") << msg;
  // The serving node logs on its own thread, possibly after the requester has seen the reset, so
  // the test waits up to about a second.
  for (int i = 0; i < 100 && !a.log.Has("error in receiver: peer is unauthorized"); i++) usleep(10000);
  EXPECT_TRUE(a.log.Has("error: error in receiver: peer is unauthorized"));
  // And the requesting side refuses on its own.
  EXPECT_EQ(ErrorOf([&] { c.ed->reqBuildState(core::Background(), a.ID(), 1); }), "peer is unauthorized");
  // A peer that cannot answer is left out of the states, and the log says
  // which one and why.
  EXPECT_TRUE(c.ed->PeersBuildStates(core::Background(), 1).empty());
  EXPECT_TRUE(c.log.Has("info: asking peer " + a.ID().String() + " for build 1: peer is unauthorized"));
  // Unlike PeersBuildStates, pingPeers keeps a peer that failed and stores the error in its entry,
  // hence one result here.
  auto pongs = c.ed->pingPeers(core::Background());
  ASSERT_EQ(pongs.size(), 1u);
  ASSERT_TRUE(pongs[0].Err);
  EXPECT_TRUE(core::Is(*pongs[0].Err, p2p::ErrPeerUnauth()));
}

// Mixes the cases a copy can get wrong: nested and empty folders, three file modes, a larger file,
// a symlink and a folder its owner cannot write to.
void MakeTree(const fs::path& root) {
  fs::create_directories(root / "sub/deeper");
  fs::create_directories(root / "empty");
  core::io::WriteFileAtomic((root / "a.txt").string(), core::io::AsBytes("alpha"), 0644);
  core::io::WriteFileAtomic((root / "sub/run.sh").string(), core::io::AsBytes("#!/bin/sh\n"), 0755);
  std::string big(300000, 'b');
  core::io::WriteFileAtomic((root / "sub/deeper/big.bin").string(), core::io::AsBytes(big), 0600);
  fs::create_symlink("a.txt", root / "link");
  fs::create_directories(root / "ro");
  fs::permissions(root / "ro", fs::perms::owner_read | fs::perms::owner_exec);
}

// Maps each relative path to its type, its mode and, for regular files, a hash of the content.
// Mode 0644 appears as decimal 420. symlink_status describes a link itself, not its target. Times
// and owners are left out, so two trees may differ in those and still compare equal.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    fs::path rel = fs::relative(it->path(), root);
    auto st = fs::symlink_status(it->path());
    std::string v = std::to_string(int(st.type())) + ":" + std::to_string(int(st.permissions()));
    if (st.type() == fs::file_type::regular)
      v += ":" + std::to_string(std::hash<std::string>()(std::string(core::io::AsString(core::io::ReadFile(it->path().string())))));
    out[rel.string()] = v;
  }
  return out;
}

TEST(Node, BuildCopy) {
  Dirs d;
  TestNode a(d("a"), {Key(1, '1')}), b(d("b"), {Key(1, '1')});
  MakeTree(d.root / "install");
  b.db->builds[7] = d("install");
  a.Handshake(b);
  // Transfers off on the copier: refused before any stream.
  EXPECT_EQ(ErrorOf([&] { a.ed->CopyBuild(core::Background(), {}, 7, d("dest")); }), "the data is present but node cannot transfer now");
  a.ed->EnableTransfers();
  // The sender's transfers are off: it answers "busy" for the state.
  EXPECT_EQ(Summary(a.ed->PeersBuildStates(core::Background(), 7)).Busy, true);
  b.ed->EnableTransfers();
  // Build 8 was never registered, so the peer answers absent, which gives a different error from a
  // peer that has the build but is busy.
  EXPECT_EQ(ErrorOf([&] { a.ed->CopyBuild(core::Background(), {}, 8, d("dest")); }),
            "the build is not present on this machine");
  // The spaces around the path must be trimmed by CopyBuild, or the comparison below would not
  // find the tree in the plain folder.
  a.ed->CopyBuild(core::Background(), {}, 7, "  " + d("dest") + " ");
  EXPECT_TRUE(a.log.Has("info: done!"));
  auto want = Snapshot(d.root / "install");
  want.erase("link");  // links are not copied
  EXPECT_EQ(Snapshot(d.root / "dest"), want);
  fs::permissions(d.root / "install/ro", fs::perms::owner_all);
  fs::permissions(d.root / "dest/ro", fs::perms::owner_all);
}

// Builds an archive with one regular file. With close set to false the end-of-archive blocks are
// left out, as in a stream that stops early.
std::vector<std::byte> TarOf(const std::string& name, const std::string& data, bool close) {
  core::io::BufferWriter out;
  tessel::tar::Writer w(out);
  tessel::tar::Header h;
  h.Name = name;
  h.Typeflag = tessel::tar::kTypeReg;
  h.Mode = 0644;
  h.Size = int64_t(data.size());
  w.WriteHeader(h);
  w.Write(core::io::AsBytes(data));
  if (close) w.Close();
  return out.Take();
}

TEST(Node, BrokenBuildStreamLeavesTheDestinationEmpty) {
  Dirs d;
  TestNode a(d("a"), {Key(1, '1')}), b(d("b"), {Key(1, '1')});
  // This folder is never read, because raw_tar takes precedence in CaveAsTar; the entry only makes
  // the build count as available.
  b.db->builds[7] = d("unused");
  a.Handshake(b);
  a.ed->EnableTransfers();
  b.ed->EnableTransfers();
  auto truncated = TarOf("file", std::string(3000, 'x'), false);
  // The header takes 512 bytes, so 988 of the 3000 data bytes it promises remain.
  truncated.resize(1500);
  const std::vector<std::vector<std::byte>> streams = {
      TarOf("../escape", "out", true), TarOf("/abs", "out", true), TarOf("sub/../../up", "out", true), truncated};
  for (const auto& stream : streams) {
    SCOPED_TRACE(&stream - streams.data());
    b.db->raw_tar = stream;
    fs::create_directories(d.root / "dest");
    // Put back for each stream, to prove that a failed copy also clears what was in the
    // destination before.
    core::io::WriteFileAtomic(d("dest/old"), core::io::AsBytes("old"), 0644);
    // The caller gets only the general refusal once its single peer has failed; the real cause is
    // in the log, checked next.
    EXPECT_EQ(ErrorOf([&] { a.ed->CopyBuild(core::Background(), {}, 7, d("dest")); }),
              "the data is present but node cannot transfer now");
    EXPECT_TRUE(a.log.Has("info: writing the tar: "));
    EXPECT_TRUE(fs::is_empty(d.root / "dest"));
    EXPECT_EQ(fs::status(d.root / "dest").permissions(), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(d.root / "escape"));
    EXPECT_FALSE(fs::exists(d.root / "up"));
  }
}

TEST(Node, ShardFromServiceThenPeers) {
  Dirs d;
  TestNode a(d("a"), {Key(1, '1')}, /*redundancy=*/2), b(d("b"), {Key(1, '1')}),
      c(d("c"), {Key(1, '1')}, /*redundancy=*/3);
  // The low byte of i * 7 differs between neighbours, so a shifted read shows. Only this node's
  // service has content: a download by C from its own service could not return these bytes.
  for (int i = 0; i < 70000; i++) a.db->service_file.push_back(std::byte(i * 7));
  a.Handshake(b);
  c.Handshake(b);
  for (auto* n : {&a, &b, &c}) n->ed->EnableTransfers();
  shardstreamer::ShardInfo s;
  s.ID.Bytes[0] = std::byte{0x42};
  s.Offset = 1000;
  s.Size = 50000;
  std::vector<std::byte> want(a.db->service_file.begin() + 1000, a.db->service_file.begin() + 51000);
  {
    auto r = a.ed->DownloadShard(core::Background(), s);
    EXPECT_EQ(core::io::ReadAll(*r), want);
    r->Close();
  }
  EXPECT_EQ(a.db->service_downloads, 1);
  // After the reader is closed the shard is pushed to B.
  for (int i = 0; i < 300 && b.ed->ShardCache->GetState(core::Background(), s.ID) != "available"; i++) usleep(10000);
  ASSERT_EQ(b.ed->ShardCache->GetState(core::Background(), s.ID), "available");
  // C gets it from B, not from the service, and keeps a copy (two copies
  // among its peers are below its redundancy of 3).
  auto r = c.ed->DownloadShard(core::Background(), s);
  EXPECT_EQ(core::io::ReadAll(*r), want);
  r->Close();
  EXPECT_EQ(c.db->service_downloads, 0);
  EXPECT_EQ(c.ed->ShardCache->GetState(core::Background(), s.ID), "available");
  // A second read on A comes from its own cache.
  auto again = a.ed->DownloadShard(core::Background(), s);
  EXPECT_EQ(core::io::ReadAll(*again), want);
  again->Close();
  EXPECT_EQ(a.db->service_downloads, 1);
}

TEST(Node, TransferSwitchAndStop) {
  Dirs d;
  // Captured before the node exists, so that output from its construction and its threads counts
  // too.
  testing::internal::CaptureStdout();
  TestNode a(d("a"), {Key(1, '1')});
  EXPECT_FALSE(a.ed->TransferContext());
  a.ed->EnableTransfers();
  a.ed->EnableTransfers();
  EXPECT_TRUE(a.ed->TransferContext());
  a.ed->DisableTransfers();
  a.ed->DisableTransfers();  // nothing open: nothing said
  EXPECT_FALSE(a.ed->TransferContext());
  a.ed->Close();
  // Said through the node's consumer, on its own thread for the close;
  // nothing goes to standard output behind the output layer's back.
  auto closings = [&] {
    std::lock_guard g(a.log.mu);
    return std::count(a.log.lines.begin(), a.log.lines.end(), "info: closing the transfers");
  };
  for (int i = 0; i < 100 && closings() < 2; i++) usleep(10000);
  EXPECT_EQ(closings(), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace p2p::impl::node_test
