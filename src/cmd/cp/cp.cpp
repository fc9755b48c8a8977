/*
 * Copies a source opened through the file opener into a local file and tries once more when an
 * integrity check fails. Do owns the retry loop and Try makes one full attempt: open both ends,
 * settle the starting offset, stream the bytes, cut the destination to its final size, check it
 * and print statistics. Both files stay open until the attempt ends, because a failed check still
 * has to cut the destination. Progress reaches the caller through the callbacks and the consumer
 * in CopyParams, while the closing statistics go straight to the output layer.
 */
#include "cmd/cp/cp.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <vector>

#include "cmd/dl/dl.h"
#include "comm/consumer.h"
#include "comm/output.h"
#include "comm/progress.h"
#include "core/cli/app.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/scope_exit.h"
#include "quarn/counter/counter.h"
#include "quarn/eos/eos.h"
#include "ruruvud/context.h"
#include "webrig/htfs/htfs.h"
#include "webrig/progress/format.h"
#include "webrig/retrycontext/retrycontext.h"

namespace cmd::cp {

namespace {

using webrig::progress::FormatBytes;

struct Args {
  std::string src;
  std::string dest;
  bool resume = false;
};

Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  CopyParams params{
      .OnStart =
          [](double start, int64_t total) {
            comm::Progress(start);
            comm::StartProgressWithTotalBytes(total);
          },
      .OnStop = [] { comm::EndProgress(); },
      .Consumer = comm::NewStateConsumer(),
  };
  ctx.Must([&] { Do(ctx, params, ParsedArgs().src, ParsedArgs().dest, ParsedArgs().resume); });
}

// Runs fn and closes c afterwards, whether fn returns or throws. The guard has to swallow a close
// error, since an exception leaving a destructor during unwinding would end the program.
template <class Fn>
auto Closing(core::io::Closer& c, Fn fn) {
  core::ScopeExit guard([&c] {
    try {
      c.Close();
    } catch (const core::Error&) {
      // A deferred close: the copy's own outcome is the one reported.
    }
  });
  return fn();
}

}  // namespace

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command("cp", "Copy src to dest").Hidden();
  cmd.Arg("src", "File to read from").Required().String(&ParsedArgs().src);
  cmd.Arg("dest", "File to write to").Required().String(&ParsedArgs().dest);
  cmd.Flag("resume", "Try to resume if dest is partially written (doesn't check existing data)")
      .Bool(&ParsedArgs().resume);
  ctx.Register(cmd, &DoCommand);
}

void Do(const ruruvud::Context& ctx, const CopyParams& params, const std::string& src, const std::string& dest,
        bool resume) {
  webrig::retrycontext::Context rc = webrig::retrycontext::New(
      {.MaxTries = 2, .Consumer = std::make_shared<const quarn::state::Consumer>(comm::NewStateConsumer())});
  while (rc.ShouldTry()) {
    try {
      Try(ctx, params, src, dest, resume);
      return;
    } catch (const core::Error& e) {
      // Only an integrity failure earns another attempt. Try has then cut dest to zero bytes, so
      // even with resume the next attempt finds offset 0 and copies the whole file.
      if (!dl::IsIntegrityError(e)) throw;
      rc.Retry(e);
    }
  }
  // Reached only when the tries are used up: success returns from inside the loop and other errors
  // leave it at once.
  throw core::Wrap(*rc.LastError, "cp");
}

void Try(const ruruvud::Context&, const CopyParams& params, const std::string& src_name, const std::string& dest,
         bool resume) {
  const quarn::state::Consumer& consumer = params.Consumer;
  std::unique_ptr<core::io::File> src = quarn::eos::Open(src_name, {quarn::eos::WithConsumer(consumer)});
  Closing(*src, [&] {
    const std::string dir = core::io::DirName(dest);
    if (dir != "." && dir != "/") core::io::MkdirAll(dir);
    // Opened without O_TRUNC because a resume continues from the existing bytes. Without resume
    // they are overwritten from position 0 and any older tail is cut later: 300 bytes copied over
    // a 500-byte file leave 300.
    core::io::OsFile out = core::io::OpenFile(dest, O_WRONLY | O_CREAT, 0644);
    Closing(out, [&] {
      const core::io::FileInfo info = src->Stat();
      // A reported size of 0 is treated as unknown too, which keeps total from ever being a zero
      // divisor below.
      int64_t total = info.Size() > 0 ? info.Size() : -1;
      const auto start_time = std::chrono::steady_clock::now();
      const std::string& name = info.Name();

      int64_t offset = 0;
      bool skip_copy = false;
      // With no total to compare against, the length of the existing data cannot be judged, so the
      // copy starts from 0.
      if (total < 0) resume = false;
      if (resume) {
        // Seeking to the end yields the existing length and also places the write position there.
        // With 400 of 1000 bytes present, offset is 400, the source is moved to 400, progress
        // starts at 0.4 and 600 bytes remain.
        offset = out.Seek(0, core::io::Whence::kEnd);
        if (offset == 0) {
          consumer.Opf("For {}, downloading {}", name, FormatBytes(total));
        } else if (offset > total) {
          consumer.Warnf("Existing data too big ({} > {}), starting over", FormatBytes(offset), FormatBytes(total));
          // The seek above left the write position at the end, so without this step the new bytes
          // would be appended to the old ones.
          out.Seek(0, core::io::Whence::kStart);
          offset = 0;
        } else if (offset == total) {
          consumer.Opf("For {}, all {} already there", name, FormatBytes(total));
          skip_copy = true;
        }
        if (!skip_copy) {
          consumer.Opf("For {}, resuming at {} / {}", name, FormatBytes(offset), FormatBytes(total));
          src->Seek(offset, core::io::Whence::kStart);
        }
      } else if (total < 0) {
        consumer.Opf("For {}, downloading (unknown size)", name);
      } else {
        consumer.Opf("For {}, downloading {}", name, FormatBytes(total));
      }

      int64_t final_size = total;
      if (!skip_copy) {
        if (params.OnStart) {
          if (total > 0) {
            params.OnStart(double(offset) / double(total), total);
          } else {
            params.OnStart(0, 0);
          }
        }
        // The counter knows only the bytes of this run, so offset is added to report progress over
        // the whole file.
        quarn::counter::Writer counter(
            [&](int64_t c) { consumer.Progress(total > 0 ? double(c + offset) / double(total) : 0); }, &out);
        std::vector<std::byte> buf(256 * 1024);
        const int64_t copied = core::io::Copy(counter, *src, buf);
        if (params.OnStop) params.OnStop();
        if (total > 0) {
          out.Truncate(total);
        } else {
          // The size was unknown, which switched resume off, so offset is 0 and the bytes copied
          // are the whole file.
          out.Truncate(copied);
          final_size = copied;
        }
      }

      webrig::htfs::File* remote = quarn::eos::AsHTTPFile(src.get());
      // This runs even when the copy was skipped, so a destination that already had the full
      // length is still checked.
      if (remote != nullptr && !remote->GetHeader().Empty()) {
        const quarn::state::Consumer checks = comm::NewStateConsumer();
        try {
          dl::CheckIntegrity(&checks, remote->GetHeader(), total, dest);
        } catch (const core::Error&) {
          comm::Log("Integrity checks failed, truncating");
          try {
            out.Truncate(0);
          } catch (const core::Error&) {
            // The failed integrity check is the one reported.
          }
          throw;
        }
      } else if (remote != nullptr) {
        comm::Debug("Not performing integrity checks (no header)");
      } else {
        comm::Debug("Not performing integrity checks (not an HTTP resource)");
      }

      // Counts this run alone: it is 0 when everything was already there, because offset then
      // equals the total.
      const int64_t copied = final_size - offset;
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
      // A copy that took no measurable time has no meaningful speed.
      const int64_t speed = secs > 0 ? static_cast<int64_t>(double(copied) / secs) : 0;
      if (offset > 0) {
        comm::Statf("{} + {} copied @ {}/s", FormatBytes(offset), FormatBytes(copied), FormatBytes(speed));
      } else {
        comm::Statf("{} copied @ {}/s", FormatBytes(copied), FormatBytes(speed));
      }
    });
  });
}

}  // namespace cmd::cp
