// What the peer node needs of the daemon: the database, the service and
// the install folders, behind one interface so the node never touches them
// itself (and tests can stand in for them).
//
// Thread safety: implementations are called from many node tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/io/buffer.h"
#include "shardstreamer/shardstreamer.h"
#include "vestapi/records_peers.h"

namespace p2p::impl {

// A build's state on this machine, as the build-state protocol carries it.
using BuildState = uint8_t;
inline constexpr BuildState kBuildAbsent = 0, kBuildAvailable = 1, kBuildFetching = 2, kBuildBusy = 3;

class DBServer {
 public:
  virtual ~DBServer() = default;
  virtual p2p::impl::BuildState BuildState(const core::Context& ctx, int64_t build_id) = 0;
  // Writes BuildTransResp and the install folder as a tar stream (not
  // flushed). Throws ErrTooBusy, ErrBuildNotFound, ErrPresentBusy, or the
  // database, file or stream error.
  virtual void CaveAsTar(const core::Context& ctx, int64_t build_id, core::io::BufferedWriter& w) = 0;
  virtual std::unique_ptr<shardstreamer::ReadSeekCloser> DownloadShard(const core::Context& ctx,
                                                                       const shardstreamer::ShardInfo& shard) = 0;
  // At most two keys, latest expiry first; possibly empty.
  virtual std::vector<vestapi::ECDSAKey> GetECDSAKeys(const core::Context& ctx) = 0;
  virtual std::vector<shardstreamer::ShardInfo> GetFileShards(const core::Context& ctx, int64_t game_id,
                                                              int64_t build_id, int64_t file_id) = 0;
  virtual std::string GetFileURL(const core::Context& ctx, int64_t game_id, int64_t build_id, int64_t file_id) = 0;
  virtual std::vector<vestapi::PeerInfo> GetPeers(const core::Context& ctx) = 0;
  virtual void PostPeerInfo(const core::Context& ctx, const vestapi::PeerInfo& info) = 0;
};

// The build stream of `folder`: BuildTransResp with the sum of its regular
// files' sizes, then the folder as a tar stream (entries in depth-first
// lexical order, "." first, links not followed), then the end marker.
// Checks `ctx` before each entry; a file that changes size fails the call.
void WriteBuildStream(const core::Context& ctx, const std::string& folder, core::io::BufferedWriter& w);

}  // namespace p2p::impl
