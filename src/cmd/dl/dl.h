// The hidden `dl` command and the download workers shared with `cp` and
// the install engine: a resumable HTTP download into a local file, and the
// size and CRC-32C checks against the storage service's "x-goog-hash".
//
// Thread safety: the workers keep no shared state; they drive the output
// layer's one progress display.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "quarn/state/consumer.h"
#include "webrig/timeout/header.h"

namespace ruruvud {
class Context;
}  // namespace ruruvud
namespace webrig::timeout {
class Client;
}  // namespace webrig::timeout

namespace cmd::dl {

// Payload of "size on disk didn't match expected size: wanted %d, got %d".
struct BadSizeErr {
  int64_t Expected = 0;
  int64_t Actual = 0;
};

// Payload of "%s hash mismatch: wanted %x, got %x".
struct BadHashErr {
  std::string Algo;  // "crc32c"
  std::vector<uint8_t> Expected;
  std::vector<uint8_t> Actual;
};

// Declares the hidden command `dl <url> <dest>` on ctx.App and maps its
// handler (Do, then ctx.Must). Cannot fail.
void Register(ruruvud::Context& ctx);

// Downloads `url` into `dest`, continuing a partial file with a range
// request, then checks size and hashes (CheckIntegrity). Returns the total
// size. Throws: "%s responded with HTTP %s" for an unexpected status (the
// file untouched); a failed re-check after a 416 or a 206 whose
// Content-Range does not start at the existing size (file untouched);
// "refusing to write through symbolic link <dest>" when a link stands at
// dest; transport and file errors (the partial file kept for a resume);
// an integrity error after which dest is truncated to 0 bytes. Requests
// carry ctx.UserAgent().
int64_t Do(const ruruvud::Context& ctx, const std::string& url, const std::string& dest);
// The same with a given client and user agent (tests).
int64_t Do(const std::shared_ptr<webrig::timeout::Client>& client, const std::string& user_agent,
           const std::string& url, const std::string& dest);

// Checks the file at `path` against `expected_size` (none when <= 0) and
// every "crc32c=" value of the "x-goog-hash" header (other kinds skipped,
// undecodable values reported and skipped). Lines go to `consumer` (may be
// null). Throws a BadSizeErr error, or "checking crc32c hash" around a
// BadHashErr or a read error. Never changes the file.
void CheckIntegrity(const quarn::state::Consumer* consumer, const webrig::timeout::Header& header,
                    int64_t expected_size, const std::string& path);

// The same checks with the file's CRC-32C already known (computed over
// the bytes as they were written): the file is not read. Its size is still
// taken from the disk.
void CheckIntegrity(const quarn::state::Consumer* consumer, const webrig::timeout::Header& header,
                    int64_t expected_size, const std::string& path, uint32_t crc32c);

// True when the chain of `err` holds a BadSizeErr or a BadHashErr.
bool IsIntegrityError(const core::Error& err);

// CRC-32C (Castagnoli) of `data`, continuing from `crc` (0 to start).
uint32_t CRC32C(uint32_t crc, const void* data, size_t n);

}  // namespace cmd::dl
