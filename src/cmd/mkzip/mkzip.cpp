/*
 * Packs a folder into a zip archive with a progress bar. The walk yields one Container, and both
 * the reader pool and the zip writer pool are built on it, so an index means the same file in
 * each. Do copies the files one at a time in container order, then closes the zip pool, which
 * completes the archive.
 */
#include "cmd/mkzip/mkzip.h"

#include <chrono>
#include <memory>

#include "comm/consumer.h"
#include "comm/progress.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "core/io/os_file.h"
#include "core/time.h"
#include "filtering/filtering.h"
#include "quarn/counter/counter.h"
#include "quarn/pools/fspool/fspool.h"
#include "quarn/pools/zipwriterpool/zipwriterpool.h"
#include "quarn/tlc/walk.h"
#include "ruruvud/context.h"
#include "tessel/zip/writer.h"
#include "webrig/progress/format.h"

namespace cmd::mkzip {

namespace {

struct Args {
  std::string out;
  std::string dir;
};

Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must([] { Do(ParsedArgs().out, ParsedArgs().dir); });
}

}  // namespace

void Do(const std::string& out, const std::string& dir) {
  quarn::state::Consumer consumer = comm::NewStateConsumer();
  consumer.Opf("Walking {}...", dir);

  quarn::tlc::WalkOpts opts;
  opts.Filter = filtering::FilterPaths;
  // Wrap may change the string, so it works on a copy; the walk and the reader pool must both use
  // that same root, or the container's paths would not match the disk.
  std::string root = dir;
  opts.Wrap(root);
  quarn::tlc::Container container = quarn::tlc::WalkDir(root, opts);
  consumer.Statf("Found {}", container.String());

  std::unique_ptr<quarn::pools::fspool::FsPool> pool = quarn::pools::fspool::New(container, root);
  core::io::OsFile file = core::io::Create(out);
  std::unique_ptr<tessel::zip::Writer> zw = tessel::zip::Writer::NewWriter(file);
  std::unique_ptr<quarn::pools::zipwriterpool::ZipWriterPool> zip_pool =
      quarn::pools::zipwriterpool::New(container, *zw);

  consumer.Opf("Compressing...");
  comm::StartProgressWithTotalBytes(container.Size);
  const auto start = std::chrono::steady_clock::now();
  const double total = double(container.Size);
  int64_t done = 0;
  for (size_t i = 0; i < container.Files.size(); i++) {
    const quarn::tlc::File& f = container.Files[i];
    consumer.ProgressLabel(f.Path);
    core::io::Reader& reader = pool->GetReader(int64_t(i));
    std::unique_ptr<core::io::WriteCloser> writer = zip_pool->GetWriter(int64_t(i));
    std::unique_ptr<quarn::counter::Writer> counted = quarn::counter::NewWriterCallback(
        [&](int64_t count) {
          // `count` runs from the start of the current file and `done` covers the finished ones:
          // with 200 bytes in total, 50 done and a count of 30, progress is 0.4. The test avoids
          // dividing by zero when the folder holds no bytes.
          if (total > 0) consumer.Progress((double(done) + double(count)) / total);
        },
        writer.get());
    core::io::Copy(*counted, reader);
    writer->Close();
    done += f.Size;
  }
  comm::EndProgress();
  zip_pool->Close();
  // Taken after the pool's Close, so the time covers finishing the archive too; the rate is in
  // uncompressed bytes.
  core::Duration elapsed(std::chrono::steady_clock::now() - start);
  consumer.Statf("Compressed @ {} ({} total)", webrig::progress::FormatBPS(container.Size, elapsed),
                 webrig::progress::FormatDuration(elapsed));
}

void Register(ruruvud::Context& ctx) {
  Args& args = ParsedArgs();
  core::cli::CommandClause& cmd = ctx.App->Command("mkzip", "(Advanced) Create a .zip file").Hidden();
  cmd.Arg("out", "Output file").Required().String(&args.out);
  cmd.Arg("dir", "Directory to compress").Required().ExistingDir(&args.dir);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::mkzip
