/*
 * Extracts one archive into a folder and reports the speed. The handler copies the parsed
 * arguments into the parameters of Do, which opens the file, builds an extractor on it, runs that
 * into a folder sink and closes the sink before it reports. The progress bar spans just the
 * extraction and is ended on success and failure alike.
 */
#include "cmd/unsz/unsz.h"

#include <chrono>
#include <memory>

#include "comm/consumer.h"
#include "comm/progress.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "keplin/foldersink.h"
#include "quarn/eos/eos.h"
#include "quarn/eos/option.h"
#include "ruruvud/context.h"
#include "trund/szextractor/szextractor.h"
#include "webrig/progress/format.h"

namespace cmd::unsz {

namespace {

struct Args {
  std::string file;
  std::string dir;
};

Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must(
      [] { Do(UnszParams{.File = ParsedArgs().file, .Dir = ParsedArgs().dir, .Consumer = comm::NewStateConsumer()}); });
}

}  // namespace

void Do(const UnszParams& params) {
  if (params.File.empty()) throw core::New("unsz: File must be specified");
  if (params.Dir.empty()) throw core::New("unsz: Dir must be specified");
  auto consumer = std::make_shared<const quarn::state::Consumer>(params.Consumer);

  std::unique_ptr<core::io::File> file = quarn::eos::Open(params.File, {quarn::eos::WithConsumer(consumer)});
  // Declared after the file and before the extractor, so on every way out the extractor goes
  // first, then the file is closed, then its object is destroyed.
  core::io::CloseOnExit closer(file.get());
  const core::io::FileInfo info = file->Stat();
  consumer->Opf("Extracting {} to {}", info.Name(), params.Dir);

  std::unique_ptr<trund::szextractor::SzExtractor> ex = trund::szextractor::New(*file, consumer);
  const auto start = std::chrono::steady_clock::now();

  keplin::FolderSink sink(params.Dir);
  comm::StartProgressWithTotalBytes(0);
  keplin::ExtractorResult res;
  try {
    res = ex->Resume(nullptr, sink);
  } catch (...) {
    comm::EndProgress();
    try {
      sink.Close();
    } catch (const core::Error&) {
      // The extraction's failure is the one reported.
    }
    throw;
  }
  comm::EndProgress();
  // Here a failing Close propagates, so an error in finishing the output is not hidden behind the
  // speed line.
  sink.Close();

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int64_t size = res.Size();
  // A measured time of zero would divide by zero, so the size itself stands in; 3000 bytes in 2
  // seconds give 1500.
  const int64_t per_second = seconds > 0 ? int64_t(double(size) / seconds) : size;
  consumer->Statf("Overall extraction speed: {}/s", webrig::progress::FormatBytes(per_second));
}

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command("unsz", "Extract any archive file supported by 7-zip").Hidden();
  cmd.Arg("file", "Path of the archive to extract").Required().String(&ParsedArgs().file);
  cmd.Flag("dir", "An optional directory to which to extract files (defaults to CWD)")
      .Short('d')
      .Default(".")
      .String(&ParsedArgs().dir);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::unsz
