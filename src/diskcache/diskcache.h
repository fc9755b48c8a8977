// The shard cache: one file per shard (named by its id's text) in a folder,
// indexed by a small SQLite database ".metadata" in the same folder. A shard
// enters while its consumer reads it (Put tees the source into the blob
// file; closing commits it) and is served with Get. The least recently read
// blobs go when the total passes the high-water mark, down to the low-water
// mark; a blob that would pass the hard limit is refused.
//
// Thread safety: Cache is thread-safe; BlobReader and the adder that Put
// returns are used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/io/io.h"
#include "shardstreamer/shardstreamer.h"

namespace diskcache {

const core::Error& ErrBusy();         // "busy": no index connection before the context ended
const core::Error& ErrNoSpace();      // "no space"
const core::Error& ErrUnknownBlob();  // "unknown blob"
const core::Error& ErrWrongState();   // "wrong state"

// One row of the index; an empty ID when there is none.
struct Blob {
  std::string ID;
  int64_t Size = 0;
  int64_t NReaders = 0;
  std::string State;  // "fetching", "available" or "deleting"
  int64_t AccessedAt = 0;
  int64_t CreatedAt = 0;
};

// An open blob. Close releases its reader count.
class BlobReader : public shardstreamer::ReadSeekCloser {
 public:
  virtual int64_t Size() const = 0;
};

class Cache {
 public:
  struct Rep;

  // Opens the cache in `dir` (made with its parents when it holds no
  // ".metadata"); rows left "fetching" or "deleting" by an earlier run go
  // with their files, and every reader count starts at 0. Background work
  // runs until Close, under `ctx` (whose clock gives the access times).
  static std::shared_ptr<Cache> New(const core::Context& ctx, int64_t lo_water, int64_t hi_water,
                                    int64_t hard_limit, const std::string& dir);
  ~Cache();

  // A stream that passes `source`'s first `size` bytes on and writes them
  // into the blob; closing it commits the blob ("available") or deletes it.
  // Throws ErrNoSpace() above the hard limit or when the disk is full,
  // ErrWrongState() while the id is "fetching" or "deleting".
  std::unique_ptr<shardstreamer::ReadSeekCloser> Put(const core::Context& ctx, const shardstreamer::ShardID& id,
                                                     int64_t size, std::unique_ptr<core::io::ReadCloser> source);
  // The blob for reading. Throws ErrUnknownBlob() without a row,
  // ErrWrongState() unless it is "available", "size not as expected" when
  // its file has another length (the blob is then deleted).
  std::unique_ptr<BlobReader> Get(const core::Context& ctx, const shardstreamer::ShardID& id);
  // "fetching", "available", "deleting" or "unknown".
  std::string GetState(const core::Context& ctx, const shardstreamer::ShardID& id);
  // The smaller of the room below the high-water mark and the disk's space.
  int64_t FreeSpace(const core::Context& ctx);
  void Flush();
  // Deletes the least recently read free blobs until the total is at most
  // `target`; "nothing more to delete" when it cannot get there.
  void FlushTil(int64_t target);
  // Every later operation that needs the index throws "shutting down".
  void Close();

  // For tests: waits until the background tasks queued so far have run.
  void WaitIdle();
  // For tests: the row of `id`.
  Blob Row(const shardstreamer::ShardID& id);

 private:
  explicit Cache(std::shared_ptr<Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<Rep> rep_;
};

}  // namespace diskcache
