/*
 * Turns a parsed command line into one optimisation pass over an existing patch. Register binds
 * the flags to the static object behind ParsedArgs, and DoCommand later passes that same object to
 * Do. Do gives the patch source to one RediffContext twice: AnalyzePatch goes first, since the
 * file pools are built from the containers it leaves in the context, and OptimizePatch then writes
 * the result. The consumer, the pools and the source belong to locals of Do; the context holds
 * plain pointers to the consumer and the pools, so these must outlive both passes.
 */
#include "cmd/rediff/rediff.h"

#include <chrono>

#include <fmt/core.h>

#include "comm/consumer.h"
#include "comm/progress.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "core/io/os_file.h"
#include "core/ranges.h"
#include "core/time.h"
#include "keplin/file_source.h"
#include "quarn/pools/fspool/fspool.h"
#include "quarn/pwr/rediff.h"
#include "ruruvud/context.h"
#include "webrig/progress/format.h"

namespace cmd::rediff {
namespace {

using webrig::progress::FormatBytes;

Args& ParsedArgs() {
  static Args args;
  return args;
}

// Half the usable processors; asked for only when shown or when the
// command runs (a system call that no other start needs).
std::string DefaultPartitions() { return std::to_string(core::UsableCPUs() / 2); }

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must([] { Do(ParsedArgs()); });
}

// Ends the progress bar on every way out.
struct ProgressGuard {
  ~ProgressGuard() { comm::EndProgress(); }
};

}  // namespace

void Do(const Args& args) {
  const quarn::state::Consumer consumer = comm::NewStateConsumer();
  quarn::wire::CompressionSettings settings;
  settings.Algorithm = quarn::wire::CompressionAlgorithm::BROTLI;
  settings.Quality = args.RediffQuality;
  consumer.Opf("Writing with compression algorithm:{} quality:{} ", quarn::wire::ToString(settings.Algorithm),
               settings.Quality);

  quarn::pwr::RediffContext rc;
  rc.Consumer = &consumer;
  rc.SuffixSortConcurrency = args.Concurrency;
  rc.Partitions = args.Partitions;
  rc.Compression = settings;

  std::unique_ptr<keplin::FileSource> source = keplin::filesource::Open(args.Patch);
  rc.AnalyzePatch(*source);

  consumer.Statf("Analyzed.");
  consumer.Infof("Before: {}", rc.TargetContainer.String());
  consumer.Infof(" After: {}", rc.SourceContainer.String());

  auto target_pool = quarn::pools::fspool::New(rc.TargetContainer, args.Old);
  auto source_pool = quarn::pools::fspool::New(rc.SourceContainer, args.New);
  rc.TargetPool = target_pool.get();
  rc.SourcePool = source_pool.get();

  // The optimiser reads the same source object the analysis was given, so the source is resumed
  // with no checkpoint between the two passes.
  source->Resume(nullptr);
  // Truncation waits until here so that a patch that cannot be analysed leaves an earlier output
  // file as it was.
  core::io::OsFile out = core::io::Create(args.Output);

  const auto start = std::chrono::steady_clock::now();
  consumer.Opf("Optimizing...");
  {
    comm::StartProgressWithTotalBytes(0);
    // Made after the bar has started and destroyed before the result line is printed, so the two
    // never mix on the terminal.
    ProgressGuard guard;
    rc.OptimizePatch(*source, out);
  }
  const core::Duration elapsed(std::chrono::steady_clock::now() - start);
  if (out.IsOpen()) out.Close();  // the compressor closes it when it finishes
  const int64_t size = core::io::Stat(args.Output).Size();
  const double seconds = static_cast<double>(elapsed.Nanoseconds()) / 1e9;
  // The rate is based on the size of the new build, not of the patch: 300,000,000 bytes in 1.5 s
  // give 200,000,000 per second. An elapsed time of zero yields 0 instead of a division by zero.
  const double speed = seconds > 0 ? static_cast<double>(rc.SourceContainer.Size) / seconds : 0;
  consumer.Statf("Wrote {} patch, processed at {} / s ({} total)", FormatBytes(size),
                 FormatBytes(static_cast<int64_t>(speed)), webrig::progress::FormatDuration(elapsed));
}

void Register(ruruvud::Context& ctx) {
  Args& a = ParsedArgs();
  core::cli::CommandClause& cmd = ctx.App->Command("rediff", "(Advanced) optimize a default quarn patch");
  cmd.Flag("patch", "Patch file").Required().String(&a.Patch);
  cmd.Flag("old", "Old file").Required().String(&a.Old);
  cmd.Flag("new", "New file").Required().String(&a.New);
  cmd.Flag("output", "Optimized patch file to write").Short('o').Required().String(&a.Output);
  // The halving is an integer division: 8 processors give 4 partitions, and a single one gives 0,
  // which Args reads as 1.
  cmd.Flag("partitions", "Number of partitions to use")
      .DefaultFrom(&DefaultPartitions)
      .Int(&a.Partitions);
  cmd.Flag("concurrency", "Suffix sort concurrency").Default("-1").Int(&a.Concurrency);
  cmd.Flag("rediff-quality", "Quality of compression to use").Default("1").Int(&a.RediffQuality);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::rediff
