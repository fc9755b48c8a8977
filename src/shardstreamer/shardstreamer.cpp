/*
 * Presents a build file, stored as consecutive shards, as one readable and seekable file.
 * ShardStreamer keeps the index of the current shard and at most one open stream: Read drains that
 * stream and steps to the next shard, while Seek and ReadAt go through Locate, which picks the
 * shard for an offset and opens it. The streams come from a GetSharder; RuruvudWrapper is the one
 * that asks the service, and it obtains a client anew for each call. Where no shard list can be
 * had, both Open functions fall back to the URL of the whole file.
 */
#include "shardstreamer/shardstreamer.h"

#include <fmt/format.h>

#include <thread>

#include "core/error.h"
#include "core/random.h"
#include "database/models/queries.h"
#include "database/models/records.h"
#include "database/pool.h"
#include "p2p/p2p.h"
#include "quarn/eos/eos.h"
#include "quarn/eos/option.h"
#include "ruruvud/context.h"
#include "vestapi/client.h"

namespace shardstreamer {

// The static is built on the first call, and later calls return the same object, so it can be used
// during static initialization too.
const core::Error& ErrBadHash() {
  static const core::Error e = core::Sentinel("bad hash");
  return e;
}

const core::Error& ErrNoProfile() {
  static const core::Error e = core::Sentinel("not found");
  return e;
}

// Writes the high half of each byte first, so 0x1f becomes "1f"; ShardIDFromString reads the
// result back to the same id.
std::string ShardID::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (std::byte b : Bytes) {
    s += kDigits[uint8_t(b) >> 4];
    s += kDigits[uint8_t(b) & 15];
  }
  return s;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Printable ASCII is shown with its character, as U+0067 'g', and other bytes by number alone, as
// U+000A. The casts matter where char is signed: a byte of 0x80 or more would otherwise be
// negative.
std::string Quoted(char c) {
  if (uint8_t(c) >= 0x20 && uint8_t(c) < 0x7f) return fmt::format("U+{:04X} '{}'", uint8_t(c), c);
  return fmt::format("U+{:04X}", uint8_t(c));
}

}  // namespace

ShardID ShardIDFromString(std::string_view text) {
  // Checked in the order a hex decoder meets them: bad digits, then length.
  for (char c : text)
    if (HexValue(c) < 0) throw core::Errorf("encoding/hex: invalid byte: {}", Quoted(c));
  // A text of 63 digits gets the odd-length error and one of 62 the bad-hash error. Past these
  // checks there are exactly 64 valid digits, so the loop below cannot meet the -1 of HexValue;
  // "1f" gives 1 * 16 + 15 = 31.
  if (text.size() % 2 != 0) throw core::New("encoding/hex: odd length hex string");
  if (text.size() != 64) throw ErrBadHash();
  ShardID id;
  for (size_t i = 0; i < 32; i++)
    id.Bytes[i] = std::byte(uint8_t(HexValue(text[2 * i]) * 16 + HexValue(text[2 * i + 1])));
  return id;
}

ShardStreamer::ShardStreamer(GetSharder* source, std::vector<ShardInfo> shards)
    : shards_(std::move(shards)), source_(source) {
  // Sums over the member, because the parameter has already been moved from.
  for (const ShardInfo& s : shards_) total_size_ += s.Size;
}

ShardStreamer::~ShardStreamer() {
  try {
    CloseCurrent();
  } catch (const core::Error&) {
    // A destructor cannot report; callers who care call Close.
  }
}

std::unique_ptr<ShardStreamer> NewShardedFile(GetSharder* source, std::vector<ShardInfo> shards) {
  return std::make_unique<ShardStreamer>(source, std::move(shards));
}

// Keeps a stream that is already open, so whoever changes shard_ must drop stream_ first, or the
// old shard's bytes would be read under the new index. Past the last shard it throws end of file,
// which is how Locate reports an offset beyond the file.
void ShardStreamer::OpenCurrent() {
  if (stream_) return;
  if (shard_ >= shards_.size()) throw core::ErrEOF();
  // Shard opening does not take the caller's context.
  stream_ = source_->DownloadShard(core::Background(), shards_[shard_]);
}

void ShardStreamer::CloseCurrent() {
  if (!stream_) return;
  stream_->Close();
  stream_.reset();
}

// Returns bytes from one shard at a time, so a call may give fewer than asked for at a shard
// border; 0 for a non-empty buffer means the end of the file. The loop also passes over shards
// without bytes.
size_t ShardStreamer::Read(core::io::ByteSpan buf) {
  for (;;) {
    if (shard_ >= shards_.size()) return 0;
    OpenCurrent();
    size_t n = buf.empty() ? 0 : stream_->Read(buf);
    // An empty buffer has to return here: its 0 says nothing about the stream, and going on would
    // skip the rest of the shard.
    if (n > 0 || buf.empty()) return n;
    CloseCurrent();
    shard_++;
  }
}

// Moves to the shard that holds `offset` and returns the new position in the file. With two shards
// of 10 bytes, offset 15 gives shard 1, start 10 and remaining 5. Offset 25 runs past both shards
// and OpenCurrent throws end of file. A file without shards throws even for offset 0.
int64_t ShardStreamer::Locate(int64_t offset) {
  if (shards_.empty()) throw core::ErrEOF();
  size_t i = 0;
  int64_t start = 0, remaining = offset;
  // The comparison is strict, so an offset on a border stays at the end of the earlier shard: 10
  // in shards of 10 and 10 means shard 0, position 10. The next Read gets 0 there and steps on.
  // This also makes the exact end of the file a valid place to seek to.
  while (i < shards_.size() && remaining > shards_[i].Size) {
    remaining -= shards_[i].Size;
    start += shards_[i].Size;
    i++;
  }
  if (i != shard_) {
    try {
      CloseCurrent();
    } catch (const core::Error&) {
      // The shard left behind was only read; the next one is opened anew.
    }
    // If Close threw, CloseCurrent did not get to its own reset; without this one OpenCurrent
    // would keep the old stream for the new shard.
    stream_.reset();
    shard_ = i;
  }
  OpenCurrent();
  return start + stream_->Seek(remaining, core::io::Whence::kStart);
}

int64_t ShardStreamer::Seek(int64_t offset, core::io::Whence whence) {
  switch (whence) {
    case core::io::Whence::kStart:
      return Locate(offset);
    case core::io::Whence::kEnd:
      // The offset counts from the end, so it is normally zero or negative: -4 in a file of 20
      // bytes means position 16.
      return Locate(offset + total_size_);
    default:
      throw core::New("invalid value for whence");
  }
}

// Shares the position with Read, so a Read after this call goes on behind the bytes returned here.
// The loop fills the buffer across shard borders, and a short count means that the file ended.
size_t ShardStreamer::ReadAt(core::io::ByteSpan buf, int64_t offset) {
  Locate(offset);
  size_t done = 0;
  while (done < buf.size()) {
    size_t n = Read(buf.subspan(done));
    if (n == 0) break;
    done += n;
  }
  return done;
}

core::io::FileInfo ShardStreamer::Stat() {
  return core::io::FileInfo("archive.zip", total_size_, core::io::FileMode(0), core::Time::Now());
}

void ShardStreamer::Close() { CloseCurrent(); }

std::unique_ptr<core::io::File> Open(const core::Context& ctx, GetSharder& source, int64_t game_id, int64_t build_id,
                                     int64_t file_id) {
  try {
    // The streamer keeps the pointer to `source`, so the source must outlive the returned file.
    return NewShardedFile(&source, source.GetFileShards(ctx, game_id, build_id, file_id));
  } catch (const core::Error&) {
    // No shard list (no client, none cached): the whole file's URL serves instead.
  }
  return quarn::eos::Open(source.GetFileURL(ctx, game_id, build_id, file_id));
}

database::Conn RuruvudWrapper::GetConn(const core::Context& ctx) const {
  for (int n = 1; n <= 5; n++) {
    try {
      if (DBPool != nullptr) {
        if (auto conn = DBPool->TryTake(ctx, core::kSecond * 3)) return std::move(*conn);
      }
    } catch (const core::Error&) {
      // Tried again after a pause; "database busy" after the last try.
    }
    // The pauses can add up to 0 + 100 + 200 + 300 + 400 ms, so with five waits of 3 s the caller
    // is held for about 16 s at most. Without a pool the tries fail at once and just the pauses
    // remain.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * core::RandomIntn(n)));
  }
  throw core::New("database busy");
}

std::shared_ptr<models::Profile> RuruvudWrapper::GetProfile(const core::Context& ctx) const {
  if (DBPool == nullptr) throw core::New("The database is busy");
  database::Conn conn;
  try {
    conn = DBPool->Take(ctx);
  } catch (const core::Error&) {
    throw core::New("The database is busy");
  }
  auto profiles = models::AllProfiles(conn);
  if (profiles.empty()) throw core::WithStack(ErrNoProfile());
  return profiles.front();
}

std::shared_ptr<vestapi::Client> RuruvudWrapper::GetClient(const core::Context& ctx) const {
  if (Ruruvud == nullptr) throw core::New("no command context");
  // With a pool, a missing profile or a busy database is an error; it does not lead to the
  // interactive login below.
  if (DBPool != nullptr) return Ruruvud->NewClient(GetProfile(ctx)->APIKey);
  return Ruruvud->AuthenticateViaOauth();
}

std::vector<ShardInfo> RuruvudWrapper::GetFileShards(const core::Context& ctx, int64_t game_id, int64_t build_id,
                                                     int64_t file_id) {
  std::shared_ptr<vestapi::Client> client;
  try {
    client = GetClient(ctx);
  } catch (const core::Error&) {
    // Whatever kept the client away, the peer's answer is that there is none.
  }
  if (!client) throw p2p::ErrNoClient();
  vestapi::BuildFileShardsResponse res =
      core::Wrapped("get file shards", [&] { return client->BuildFileCachedShards({.BuildID = 0, .FileID = file_id}); });
  std::vector<ShardInfo> out;
  int64_t offset = 0;
  for (size_t i = 0; i < res.Shards.size(); i++) {
    const auto& s = res.Shards[i];
    ShardInfo info;
    core::Wrapped("parsing file hash", [&] { info.ID = ShardIDFromString(s ? s->ID : ""); });
    // The position in the reply is the number by which DownloadShard later asks for the shard, so
    // the order of the list must be kept.
    info.Index = int64_t(i);
    info.Offset = offset;
    info.Size = s->Size;
    info.GameID = game_id;
    info.BuildID = build_id;
    info.FileID = file_id;
    // Added after the record is filled in, so sizes of 10, 20 and 5 give the offsets 0, 10 and 30.
    offset += s->Size;
    out.push_back(info);
  }
  return out;
}

std::unique_ptr<ReadSeekCloser> RuruvudWrapper::DownloadShard(const core::Context& ctx, const ShardInfo& shard) {
  std::shared_ptr<vestapi::Client> client;
  try {
    client = GetClient(ctx);
  } catch (const core::Error&) {
    // Whatever kept the client away, the answer is that there is none.
  }
  if (!client) throw core::New("no client");
  std::string url = client->MakeShardDownloadURL({.BuildID = shard.BuildID, .FileID = shard.FileID, .Index = shard.Index});
  // Ruruvud cannot be null here, because GetClient throws without it and the missing client has
  // ended the call above.
  return quarn::eos::Open(url, {quarn::eos::WithHTTPClient(Ruruvud->HTTPClient)});
}

std::string RuruvudWrapper::GetFileURL(const core::Context& ctx, int64_t, int64_t build_id, int64_t file_id) {
  std::shared_ptr<vestapi::Client> client;
  try {
    client = GetClient(ctx);
  } catch (const core::Error&) {
    // Whatever kept the client away, the answer is that there is none.
  }
  if (!client) throw core::New("not client");
  return client->MakeBuildFileDownloadURL({.BuildID = build_id, .FileID = file_id});
}

std::unique_ptr<core::io::File> RuruvudWrapper::Open(const core::Context& ctx, int64_t game_id, int64_t build_id,
                                                     int64_t file_id) {
  try {
    // No listed shard means the service has not cached the file: an empty
    // sharded file would read as a file of 0 bytes.
    auto shards = GetFileShards(ctx, game_id, build_id, file_id);
    // The streamer holds `this`, so the wrapper must outlive the file. Shards are opened on first
    // use, which means that a failing download surfaces in Read or Seek, where the fallback to the
    // whole file no longer applies.
    if (!shards.empty()) return NewShardedFile(this, std::move(shards));
  } catch (const core::Error&) {
    // No usable shard list: the whole file's URL serves instead.
  }
  std::string url = GetFileURL(ctx, game_id, build_id, file_id);
  return quarn::eos::Open(url, {quarn::eos::WithHTTPClient(Ruruvud->HTTPClient)});
}

}  // namespace shardstreamer
