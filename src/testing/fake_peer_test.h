// Test helper: a peer node standing in for the network, for the install
// engine's harness and the unit tests that need a peer with a given answer.
// Header-only; included by test programs only.
//
//   rc.P2PNode = std::make_shared<testing_support::FakePeer>("busy:/tmp/tree");
//
// "copy:<dir>" has the build (a copy of <dir>), "busy:<dir>" has it but is
// busy when asked (the copy then goes ahead), "broken:<dir>" has it but
// its copy breaks off after the files are written, "vanished" says it has
// the build but the copy finds none, "absent" has none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io/file.h"
#include "p2p/p2p.h"
#include "quarn/state/consumer.h"

namespace testing_support {

class FakePeer final : public p2p::Service {
 public:
  explicit FakePeer(const std::string& spec) {
    auto colon = spec.find(':');
    mode_ = spec.substr(0, colon);
    if (colon != std::string::npos) dir_ = spec.substr(colon + 1);
    if (mode_ != "copy" && mode_ != "busy" && mode_ != "broken" && mode_ != "vanished" && mode_ != "absent") {
      throw core::Errorf("unknown --peer mode {:?}", mode_);
    }
  }
  void CanCopyBuild(const core::Context&, int64_t) override {
    if (mode_ == "busy") throw p2p::ErrPresentBusy();
    if (mode_ == "absent") throw p2p::ErrBuildNotFound();
  }
  void CopyBuild(const core::Context&, const quarn::state::Consumer& consumer, int64_t build_id,
                 const std::string& dest) override {
    if (dir_.empty()) throw p2p::ErrBuildNotFound();
    consumer.Infof("fake peer: copying build {} from {}", build_id, dir_);
    std::filesystem::create_directories(dest);
    std::filesystem::copy(dir_, dest,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks |
                              std::filesystem::copy_options::overwrite_existing);
    if (mode_ == "broken") throw core::New("fake peer: the connection was reset");
  }
  p2p::CopyOrDownload CopyOrDownload(const core::Context&, int64_t) override { return 0; }
  void Disable() override {}
  void DisableTransfers() override {}
  void Enable() override {}
  void EnableTransfers() override {}
  bool Enabled() override { return true; }
  std::string MyID() override { return "fake-peer"; }
  std::unique_ptr<core::io::File> Open(const core::Context&, int64_t, int64_t, int64_t) override {
    throw p2p::ErrNotEnabled();
  }
  std::vector<p2p::PeerInfo> PingPeers(const core::Context&) override { return {}; }
  bool TransfersEnabled() override { return true; }

 private:
  std::string mode_;
  std::string dir_;
};

}  // namespace testing_support
