/*
 * Extracts a zip archive through the archiver and logs counts, size and speed. The parser writes
 * straight into a static parameter struct that the handler hands to Do. Do connects the archiver
 * to the output layer by callbacks: one records the total and starts the progress bar, the other
 * emits a result per entry.
 */
#include "cmd/unzip/unzip.h"

#include <atomic>
#include <chrono>

#include "comm/consumer.h"
#include "comm/output.h"
#include "comm/progress.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "quarn/archiver/archiver.h"
#include "quarn/eos/eos.h"
#include "ruruvud/context.h"
#include "ruruvud/results.h"
#include "webrig/progress/format.h"

namespace cmd::unzip {

namespace {

UnzipParams& ParsedArgs() {
  static UnzipParams args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must([] { Do(ParsedArgs()); });
}

}  // namespace

void Do(const UnzipParams& params) {
  if (params.File.empty()) throw core::New("unzip: File must be specified");
  if (params.Dir.empty()) throw core::New("unzip: Dir must be specified");

  comm::Opf("Extracting zip {} to {}", quarn::eos::Redact(params.File), params.Dir);
  const quarn::state::Consumer consumer = comm::NewStateConsumer();
  // Set by the size callback and read after extraction for the speed; it stays 0 if the callback
  // is never called. The callback captures it by reference, so it must outlive ExtractPath.
  std::atomic<int64_t> total_size{0};
  const auto start = std::chrono::steady_clock::now();

  quarn::archiver::ExtractSettings settings;
  settings.Consumer = &consumer;
  settings.ResumeFrom = params.ResumeFile;
  settings.OnUncompressedSizeKnown = [&](int64_t total) {
    total_size = total;
    comm::StartProgressWithTotalBytes(total);
  };
  settings.OnEntryDone = [](const std::string& name) {
    comm::Result(ruruvud::FileExtractedResult{.Type = "entry", .Path = name});
  };
  settings.DryRun = params.DryRun;
  settings.Concurrency = params.Concurrency;

  quarn::archiver::ExtractResult res;
  try {
    res = quarn::archiver::ExtractPath(params.File, params.Dir, settings);
  } catch (const core::Error& e) {
    // An error may come before the size is known, so EndProgress can run here without a bar having
    // been started.
    comm::EndProgress();
    throw core::Wrap(e, "unzipping");
  }
  comm::EndProgress();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int64_t total = total_size.load();
  // 1000 bytes in 4 seconds give 250; a zero interval reports the total instead of dividing by it.
  const int64_t per_second = seconds > 0 ? int64_t(double(total) / seconds) : total;
  comm::Logf("Extracted {} dirs, {} files, {} symlinks, {} at {}/s", res.Dirs, res.Files, res.Symlinks,
             webrig::progress::FormatBytes(total), webrig::progress::FormatBytes(per_second));
}

void Register(ruruvud::Context& ctx) {
  UnzipParams& a = ParsedArgs();
  core::cli::CommandClause& cmd = ctx.App->Command("unzip", "Extract a .zip file").Hidden();
  cmd.Arg("file", "Path of the .zip archive to extract").Required().String(&a.File);
  cmd.Flag("dir", "An optional directory to which to extract files (defaults to CWD)")
      .Short('d')
      .Default(".")
      .String(&a.Dir);
  cmd.Flag("resume-file", "When given, write current progress to this file, resume from last location if it exists.")
      .Short('f')
      .String(&a.ResumeFile);
  cmd.Flag("dry-run", "Do not write anything to disk").Short('n').Default("false").Bool(&a.DryRun);
  // The parser's -1 repeats the default in UnzipParams, so callers of Do that leave the field
  // alone get the same setting.
  cmd.Flag("concurrency", "Number of workers to use (negative for numbers of CPUs - j)")
      .Default("-1")
      .Int(&a.Concurrency);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::unzip
