#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/io/os_file.h"
#include "p2p/impl/dbserver.h"
#include "p2p/impl/impl.h"
#include "p2p/p2p.h"

namespace p2p::impl::node_service_test {
namespace {

namespace fs = std::filesystem;

struct EmptyDB final : DBServer {
  p2p::impl::BuildState BuildState(const core::Context&, int64_t) override { return kBuildAbsent; }
  void CaveAsTar(const core::Context&, int64_t, core::io::BufferedWriter&) override { throw p2p::ErrBuildNotFound(); }
  std::unique_ptr<shardstreamer::ReadSeekCloser> DownloadShard(const core::Context&,
                                                               const shardstreamer::ShardInfo&) override {
    throw core::New("no shards");
  }
  std::vector<vestapi::ECDSAKey> GetECDSAKeys(const core::Context&) override { return {}; }
  std::vector<shardstreamer::ShardInfo> GetFileShards(const core::Context&, int64_t, int64_t, int64_t) override {
    return {};
  }
  std::string GetFileURL(const core::Context&, int64_t, int64_t, int64_t) override { throw core::New("not client"); }
  std::vector<vestapi::PeerInfo> GetPeers(const core::Context&) override { return {}; }
  void PostPeerInfo(const core::Context&, const vestapi::PeerInfo&) override {}
};

std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.Message();
  }
  return "";
}

// The lifecycle of a configured node, in a network namespace of its own
// (no interface is up there, so discovery finds nothing and announces
// nothing). Each failed check exits with its own status.
int Lifecycle(const std::string& dir) {
  Config c;
  c.Port = "39871";
  c.Directory = dir + "/file/cache";  // under a file: the cache cannot open
  c.GracePeriod = 1;
  auto node = NewNodeWith(std::make_shared<EmptyDB>(), {}, c);
  if (node->Enabled() || node->TransfersEnabled()) return 10;
  if (ErrorOf([&] { node->MyID(); }) != "p2p not enabled") return 11;
  if (ErrorOf([&] { node->EnableTransfers(); }) != "p2p not enabled") return 12;
  if (ErrorOf([&] { node->PingPeers(core::Background()); }) != "p2p not enabled") return 13;
  if (ErrorOf([&] { node->CopyOrDownload(core::Background(), 1); }) != "not implemented") return 14;
  node->Disable();
  node->DisableTransfers();
  if (ErrorOf([&] { node->Enable(); }).rfind("intialising a shard cache: ", 0) != 0) return 15;
  if (node->Enabled()) return 16;
  // The port was freed again: a node with a usable folder binds it.
  c.Directory = dir + "/cache";
  node = NewNodeWith(std::make_shared<EmptyDB>(), {}, c);
  node->Enable();
  std::string id = node->MyID();
  node->Enable();
  if (node->MyID() != id) return 17;
  node->EnableTransfers();
  if (!node->TransfersEnabled()) return 18;
  if (!node->PingPeers(core::Background()).empty()) return 19;
  if (ErrorOf([&] { node->CanCopyBuild(core::Background(), 5); }) != "the build is not present on this machine")
    return 20;
  node->Disable();
  node->Enable();
  if (node->MyID() == id) return 21;  // a new identity at every start
  if (node->TransfersEnabled()) return 22;  // transfers off after a start
  node->Disable();
  return 0;
}

// Runs again as a child under `unshare -rn` (a fresh process, so no thread
// of this one is missing there), which runs Lifecycle.
TEST(NodeService, LifecycleLikeTheNullNodeUntilEnabled) {
  fs::path dir = fs::temp_directory_path() / ("nodesvc-" + std::to_string(::getpid()));
  if (const char* inner = std::getenv("VESTORIA_NODE_LIFECYCLE_DIR")) {
    EXPECT_EQ(Lifecycle(inner), 0);
    return;
  }
  if (std::system("unshare -rn true 2>/dev/null") != 0) GTEST_SKIP() << "no user namespaces";
  fs::create_directories(dir);
  core::io::WriteFileAtomic((dir / "file").string(), core::io::AsBytes("x"), 0644);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string cmd = "VESTORIA_NODE_LIFECYCLE_DIR=" + dir.string() + " unshare -rn " + self +
                    " --gtest_filter=NodeService.LifecycleLikeTheNullNodeUntilEnabled > " + (dir / "out").string() +
                    " 2>&1";
  int status = std::system(cmd.c_str());
  std::string out(core::io::AsString(core::io::ReadFile((dir / "out").string())));
  fs::remove_all(dir);
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
}  // namespace p2p::impl::node_service_test
