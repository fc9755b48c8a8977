/*
 * Extracts an archive into a folder and reports the speed. Do opens the file, probes it for a
 * strategy, builds the matching extractor and runs it into a folder sink, with each stage's errors
 * wrapped in a phrase naming that stage. The handlers only collect parsed arguments and a console
 * consumer; a second command just ensures the 7-zip dependencies.
 */
#include "cmd/extract/extract.h"

#include <chrono>
#include <memory>

#include "comm/consumer.h"
#include "comm/progress.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "core/time.h"
#include "installer/errors.h"
#include "keplin/foldersink.h"
#include "quarn/eos/eos.h"
#include "quarn/eos/option.h"
#include "ruruvud/context.h"
#include "trund/probe.h"
#include "trund/szextractor/deps.h"
#include "trund/szextractor/szextractor.h"
#include "webrig/progress/format.h"

namespace cmd::extract {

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
  ctx.Must([] {
    Do(ExtractParams{.File = ParsedArgs().file, .Dir = ParsedArgs().dir, .Consumer = comm::NewStateConsumer()});
  });
}

void DoFetch7zLibs(ruruvud::Context& ctx) {
  const quarn::state::Consumer consumer = comm::NewStateConsumer();
  ctx.Must([&] { trund::szextractor::EnsureDeps(&consumer); });
}

}  // namespace

void Do(const ExtractParams& params) {
  if (params.File.empty()) throw core::New("extract: File must be specified");
  if (params.Dir.empty()) throw core::New("extract: Dir must be specified");
  // One shared copy serves the opener, the probe and the extractor, so it doesn't depend on params
  // staying alive.
  auto consumer = std::make_shared<const quarn::state::Consumer>(params.Consumer);

  std::unique_ptr<core::io::File> file = core::Wrapped(
      "opening archive file", [&] { return quarn::eos::Open(params.File, {quarn::eos::WithConsumer(consumer)}); });
  core::io::CloseOnExit closer(file.get());
  const core::io::FileInfo info = core::Wrapped("stat'ing archive file", [&] { return file->Stat(); });
  consumer->Opf("Extracting {} to {}", info.Name(), params.Dir);

  trund::ProbeParams probe;
  probe.File = file.get();
  probe.Consumer = consumer;
  std::unique_ptr<trund::Info> probed = core::Wrapped("probing archive", [&] { return trund::Probe(probe); });
  // A null result means the probe ran but recognised nothing. The cause attached here lets callers
  // tell this case from a probe that failed.
  if (!probed) {
    throw core::WithCause(fmt::format("extract: {} is not an archive that can be extracted", info.Name()),
                          trund::ErrUnrecognizedArchiveType());
  }
  // The clock starts after opening and probing, so the reported speed covers building the
  // extractor, extracting and closing the sink, but not the time spent recognising the archive.
  const auto start = std::chrono::steady_clock::now();

  if (probed->Strategy == trund::StrategyDmg) {
    consumer->Opf("Using dmgextract");
    // The dmg strategy needs a local file. One opened over HTTP is refused here, before an
    // extractor is built or anything is written.
    if (quarn::eos::AsHTTPFile(file.get()) != nullptr) throw installer::ErrNeedLocal();
  } else {
    consumer->Opf("Using {}", keplin::ToString(probed->Features));
  }
  std::unique_ptr<keplin::Extractor> ex =
      core::Wrapped("getting extractor for archive", [&] { return probed->GetExtractor(*file, consumer); });
  if (auto* sz = dynamic_cast<trund::szextractor::SzExtractor*>(ex.get())) {
    consumer->Opf("Archive format: ({})", sz->GetFormat());
  }
  ex->SetConsumer(consumer);

  keplin::FolderSink sink(params.Dir);
  comm::StartProgressWithTotalBytes(0);
  keplin::ExtractorResult res;
  // The error is held instead of thrown at once, so that the progress bar is ended and the sink
  // closed before it leaves this function.
  std::optional<core::Error> failure;
  try {
    res = ex->Resume(nullptr, sink);
  } catch (const core::Error& e) {
    failure = core::Wrap(e, "extracting archive");
  }
  comm::EndProgress();
  try {
    sink.Close();
  } catch (const core::Error& e) {
    // The first failure wins: an error on closing is reported only if extraction itself succeeded,
    // as it would otherwise hide the cause. A close error alone still fails the command.
    if (!failure) failure = core::Wrap(e, "extracting archive");
  }
  if (failure) throw *failure;

  const core::Duration elapsed(std::chrono::steady_clock::now() - start);
  consumer->Statf("Overall extraction speed: {}", webrig::progress::FormatBPS(res.Size(), elapsed));
}

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd =
      ctx.App->Command("extract", "Extract any archive file supported by vestoria-cli or 7-zip").Hidden();
  cmd.Arg("file", "Path of the archive to extract").Required().String(&ParsedArgs().file);
  cmd.Flag("dir", "An optional directory to which to extract files (defaults to CWD)")
      .Short('d')
      .Default(".")
      .String(&ParsedArgs().dir);
  ctx.Register(cmd, &DoCommand);

  core::cli::CommandClause& fetch = ctx.App->Command("fetch-7z-libs", "Fetch 7-zip dependencies").Hidden();
  ctx.Register(fetch, &DoFetch7zLibs);
}

}  // namespace cmd::extract
