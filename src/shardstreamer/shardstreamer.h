// Build files read shard by shard, the shard records the peer node shares,
// and the daemon's pairing of the command context with the database pool.
//
//   auto f = wrapper.Open(ctx, game_id, build_id, file_id);  // sharded or whole
//
// Thread safety: RuruvudWrapper is immutable and shared by every request;
// a ShardStreamer is for one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io/file.h"
#include "core/io/io.h"

namespace database {
class Conn;
class Pool;
}  // namespace database
namespace models {
struct Profile;
}  // namespace models
namespace ruruvud {
class Context;
}  // namespace ruruvud
namespace vestapi {
class Client;
}  // namespace vestapi

namespace shardstreamer {

// "bad hash": a shard id text that decodes to other than 32 bytes.
const core::Error& ErrBadHash();
// "not found": no profile is stored, so there is no client to ask.
const core::Error& ErrNoProfile();

struct ShardID {
  std::array<std::byte, 32> Bytes{};
  // 64 lowercase hexadecimal digits.
  std::string String() const;
  bool operator==(const ShardID&) const = default;
};

// Hexadecimal digits of either case. Throws the hex decoder's error for an
// odd length or a non-digit, ErrBadHash() for other than 32 bytes.
ShardID ShardIDFromString(std::string_view text);

struct ShardInfo {
  ShardID ID;
  int64_t Index = 0;
  int64_t Offset = 0;  // sum of the sizes of the shards before it
  int64_t Size = 0;
  int64_t GameID = 0;
  int64_t BuildID = 0;
  int64_t FileID = 0;
};

using ReadSeekCloser = core::io::ReadSeekCloser;

// A source of shards: the service, or the peer node with its cache.
class GetSharder {
 public:
  virtual ~GetSharder() = default;
  // A stream over exactly the shard's bytes; the caller closes it.
  virtual std::unique_ptr<ReadSeekCloser> DownloadShard(const core::Context& ctx, const ShardInfo& shard) = 0;
  virtual std::vector<ShardInfo> GetFileShards(const core::Context& ctx, int64_t game_id, int64_t build_id,
                                               int64_t file_id) = 0;
  virtual std::string GetFileURL(const core::Context& ctx, int64_t game_id, int64_t build_id, int64_t file_id) = 0;
};

// The file read as consecutive shards, opened lazily one at a time. Its own
// file information: "archive.zip", the total size, mode 0, now.
class ShardStreamer final : public core::io::File {
 public:
  ShardStreamer(GetSharder* source, std::vector<ShardInfo> shards);
  ~ShardStreamer() override;
  size_t Read(core::io::ByteSpan buf) override;
  size_t ReadAt(core::io::ByteSpan buf, int64_t offset) override;
  // Whence kStart or kEnd; kCurrent throws "invalid value for whence".
  int64_t Seek(int64_t offset, core::io::Whence whence) override;
  core::io::FileInfo Stat() override;
  void Close() override;
  int64_t Size() const { return total_size_; }

 private:
  void OpenCurrent();
  void CloseCurrent();
  int64_t Locate(int64_t offset);

  int64_t total_size_ = 0;
  std::vector<ShardInfo> shards_;
  size_t shard_ = 0;
  std::unique_ptr<ReadSeekCloser> stream_;
  GetSharder* source_;
};

// A streamer over `shards` from `source` (which must outlive it). Never fails.
std::unique_ptr<ShardStreamer> NewShardedFile(GetSharder* source, std::vector<ShardInfo> shards);

// The build file through any source: the shards it lists, else the whole
// file's URL opened with the opener's defaults.
std::unique_ptr<core::io::File> Open(const core::Context& ctx, GetSharder& source, int64_t game_id, int64_t build_id,
                                     int64_t file_id);

// The command context and the database pool (absent in command-line use);
// the service as a shard source.
struct RuruvudWrapper final : public GetSharder {
  RuruvudWrapper(ruruvud::Context* r = nullptr, database::Pool* pool = nullptr) : Ruruvud(r), DBPool(pool) {}
  ruruvud::Context* Ruruvud = nullptr;  // lives for the process
  database::Pool* DBPool = nullptr;     // owned by the daemon command

  // A connection of the main database: up to 5 tries of at most 3 s each,
  // a random pause of 0 to n-1 times 100 ms after the n-th failure; then
  // "database busy". The connection is interrupted when `ctx` ends.
  database::Conn GetConn(const core::Context& ctx) const;
  // The first stored profile: "The database is busy" when ctx ends before a
  // connection is free, ErrNoProfile with none stored.
  std::shared_ptr<models::Profile> GetProfile(const core::Context& ctx) const;
  // A client for the stored profile's key (with a pool), else the command
  // context's interactive authentication.
  std::shared_ptr<vestapi::Client> GetClient(const core::Context& ctx) const;

  std::unique_ptr<ReadSeekCloser> DownloadShard(const core::Context& ctx, const ShardInfo& shard) override;
  std::vector<ShardInfo> GetFileShards(const core::Context& ctx, int64_t game_id, int64_t build_id,
                                       int64_t file_id) override;
  std::string GetFileURL(const core::Context& ctx, int64_t game_id, int64_t build_id, int64_t file_id) override;
  // The service's cached shards as a streamer, else the whole-file URL with
  // the command context's HTTP client.
  std::unique_ptr<core::io::File> Open(const core::Context& ctx, int64_t game_id, int64_t build_id,
                                       int64_t file_id);
};

}  // namespace shardstreamer
