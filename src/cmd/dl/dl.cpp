/*
 * Downloads a URL into a file, picking up after the bytes already on disk. Do opens the
 * destination, asks for the range that starts at its current size, and lets the status code decide
 * whether to append, start again or fetch nothing. AppendAll streams the body through a counting
 * writer that drives the progress display. All paths that do not throw end in CheckIntegrity, fed
 * with the headers of the last response. Dest keeps one descriptor for sizing, truncating and
 * appending, so these act on the same file even if the path changes meanwhile.
 */
#include "cmd/dl/dl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>

#include "comm/consumer.h"
#include "comm/output.h"
#include "comm/progress.h"
#include "core/io/os_file.h"
#include "core/scope_exit.h"
#include "core/url.h"
#include "quarn/counter/counter.h"
#include "ruruvud/context.h"
#include "webrig/progress/format.h"
#include "webrig/timeout/client.h"
#include "webrig/timeout/http.h"

namespace cmd::dl {

namespace {

using webrig::progress::FormatBytes;

// Accepts a number only if it fills the whole string: "1000" parses, while "", "*" and "10x" give
// nullopt, as does a value too large for int64_t.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The destination, opened without following a link; absent when no file
// is there yet. Its size comes from fstat of that very descriptor.
struct Dest {
  std::string path;
  std::optional<core::io::OsFile> file;

  static Dest Open(const std::string& path) {
    Dest d{path, std::nullopt};
    // Opened without O_CREAT, so a request that is refused leaves no empty file behind; Writable
    // creates it once there is a body to store. O_APPEND sends each write to the current end,
    // which is why Truncate needs no seek after it.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return d;
      if (errno == ELOOP) throw core::Errorf("refusing to write through symbolic link {}", path);
      throw core::ErrnoError("open", path);
    }
    // The descriptor gets its owner before the checks below, so a throw from them still closes it.
    d.file.emplace(core::io::UniqueFd(fd), path);
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) throw core::ErrnoError("stat", path);
    if (!S_ISREG(st.st_mode)) throw core::Errorf("refusing to download into {}: not a regular file", path);
    return d;
  }

  int64_t Size() {
    if (!file) return 0;
    struct ::stat st {};
    if (::fstat(file->Fd(), &st) != 0) throw core::ErrnoError("stat", path);
    return st.st_size;
  }

  // Failures are ignored, as the checks after it find what is there.
  void Truncate(int64_t size) {
    if (!file) return;
    try {
      file->Truncate(size);
    } catch (const core::Error&) {
      // The checks after it find what is there.
    }
  }

  core::io::OsFile& Writable() {
    if (!file) {
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == ELOOP) throw core::Errorf("refusing to write through symbolic link {}", path);
        throw core::ErrnoError("open", path);
      }
      file.emplace(core::io::UniqueFd(fd), path);
    }
    return *file;
  }
};

void AppendAll(core::io::Reader& body, Dest& dest, int64_t existing, int64_t total) {
  core::io::OsFile& out = dest.Writable();
  comm::StartProgressWithTotalBytes(0);
  double last = 0;
  quarn::counter::Writer counter(
      [&](int64_t c) {
        if (total <= 0) return;  // no fraction without a known size
        // Counts the bytes already on disk: with 400 of 1000 present and 100 more written, the
        // fraction is 0.5.
        const double p = double(c + existing) / double(total);
        if (p - last >= 0.0001 || last - p >= 0.0001) {
          comm::Progress(p);
          last = p;
        }
      },
      &out);
  std::vector<std::byte> buf(256 * 1024);
  core::io::Copy(counter, body, buf);
  comm::EndProgress();
}

}  // namespace

int64_t Do(const ruruvud::Context& ctx, const std::string& url, const std::string& dest) {
  return Do(webrig::timeout::NewClient(core::kSecond * 30, core::kSecond * 60), ctx.UserAgent(), url, dest);
}

int64_t Do(const std::shared_ptr<webrig::timeout::Client>& client, const std::string& user_agent,
           const std::string& url, const std::string& dest_path) {
  Dest dest = Dest::Open(dest_path);
  int64_t existing = dest.Size();

  const std::string host = core::ParseURL(url).Host;
  webrig::timeout::Request req{.URL = url};
  req.Headers.Set("User-Agent", user_agent);
  // An empty or absent file gives "bytes=0-", the whole content. For a complete file the range
  // starts just past the end, which a server may answer with 416.
  req.Headers.Set("Range", fmt::format("bytes={}-", existing));
  webrig::timeout::Response resp = client->Do(req);
  core::ScopeExit closer([&resp] { resp.Close(); });
  const std::string server = fmt::format("{} at {}", resp.Headers.Get("Server"), host);

  int64_t total = 0;
  bool download = false;
  switch (resp.StatusCode) {
    case 200:
      comm::Debug("HTTP 200 OK (no byte range support)");
      total = resp.ContentLength;
      // A missing length is negative and so never equals the size on disk: the file is fetched
      // again from byte 0, without a progress fraction or a size check.
      if (existing != total) {
        dest.Truncate(0);
        existing = 0;
        download = true;
      }
      break;
    case 206: {
      comm::Debug("HTTP 206 Partial Content");
      // Bytes from anywhere but the end of the file on disk would be
      // appended in the wrong place.
      const std::string range = resp.Headers.Get("Content-Range");
      std::string_view r = range;
      std::optional<int64_t> start;
      if (r.substr(0, 6) == "bytes ") {
        r.remove_prefix(6);
        start = ParseInt(r.substr(0, r.find('-')));
      }
      if (!start || *start != existing) {
        throw core::Errorf("{} answered a request from byte {} with Content-Range {}", server, existing,
                           core::Quote(range));
      }
      const size_t slash = range.rfind('/');
      std::optional<int64_t> whole = slash == std::string::npos ? std::nullopt : ParseInt(range.substr(slash + 1));
      total = whole ? *whole : existing + resp.ContentLength;
      download = true;
      break;
    }
    case 416: {
      comm::Debug("HTTP 416 Requested Range not Satisfiable");
      // `closer` refers to the variable and sees only the response held at exit, so this one is
      // closed before it is replaced. The new request has no Range header, so its length and
      // hashes describe the whole file.
      resp.Close();
      webrig::timeout::Request again{.URL = url};
      again.Headers.Set("User-Agent", user_agent);
      resp = client->Do(again);
      resp.Close();
      // Only a whole-file answer of known length tells what the file is.
      if (resp.StatusCode != 200 || resp.ContentLength < 0) {
        throw core::Errorf("re-checking after HTTP 416: {} responded with HTTP {}{}", server, resp.Status,
                           resp.StatusCode == 200 ? " without a length" : "");
      }
      // A file of 1200 bytes against a server length of 1000 is cut to 1000, and the checks below
      // then judge what remains.
      if (resp.ContentLength < existing) {
        comm::Debugf("Existing file too big ({}), truncating to {}", existing, resp.ContentLength);
        dest.Truncate(resp.ContentLength);
        existing = resp.ContentLength;
      }
      // The server's length, so that a shorter file on disk fails the size check.
      total = resp.ContentLength;
      break;
    }
    default:
      throw core::Errorf("{} responded with HTTP {}", server, resp.Status);
  }

  if (download) {
    if (existing < 1) {
      comm::Logf("Downloading {} from {}", FormatBytes(resp.ContentLength), server);
    } else {
      comm::Logf("Resuming ({} + {} = {}) download from {}", FormatBytes(existing), FormatBytes(resp.ContentLength),
                 FormatBytes(total), server);
    }
    AppendAll(*resp.Body, dest, existing, total);
  } else {
    comm::Log("Already fully downloaded");
  }

  const quarn::state::Consumer consumer = comm::NewStateConsumer();
  // Only the checks are inside the try: a transfer that breaks in AppendAll keeps its partial file
  // for a later resume, while a failed check empties the file so that the next run starts from
  // byte 0.
  try {
    CheckIntegrity(&consumer, resp.Headers, total, dest_path);
  } catch (const core::Error&) {
    comm::Log("Integrity checks failed, truncating");
    dest.Truncate(0);
    throw;
  }
  return total;
}

}  // namespace cmd::dl
