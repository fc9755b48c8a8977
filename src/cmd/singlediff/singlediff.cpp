/*
 * Builds a whole patch for two single files by writing its wire messages one after another. Do
 * describes each file as a container with one entry, sends magic and header uncompressed, and
 * then, through the compressing context, both containers, a sync header, a bsdiff header, the
 * differ's messages and a closing op. A reader takes the messages in that sequence, so none of
 * them can be moved. Register fills the static Args, and DoCommand adds the global compression
 * settings.
 */
#include "cmd/singlediff/singlediff.h"

#include <chrono>

#include <fmt/core.h>

#include "comm/consumer.h"
#include "comm/progress.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "core/io/os_file.h"
#include "core/time.h"
#include "quarn/bsdiff/diff.h"
#include "quarn/pwr/compression.h"
#include "quarn/pwr/container_message.h"
#include "quarn/tlc/container.h"
#include "quarn/wire/write_context.h"
#include "ruruvud/context.h"
#include "webrig/progress/format.h"

namespace cmd::singlediff {
namespace {

Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must([&ctx] {
    Do(ParsedArgs(), ctx.CompressionSettings());
  });
}

// A build of the one file at `path`, as typed.
quarn::tlc::Container OneFile(const std::string& path, int64_t size) {
  quarn::tlc::Container c;
  // The only entry, so it starts at offset 0 and its size is also the container's. The mode is a
  // constant; the one on disk is not looked at.
  c.Files.push_back(quarn::tlc::File{.Path = path, .Mode = 0644, .Size = size, .Offset = 0});
  c.Size = size;
  return c;
}

// Its destructor also runs while an exception unwinds, so a failing differ does not leave the bar
// on screen.
struct ProgressGuard {
  ~ProgressGuard() { comm::EndProgress(); }
};

}  // namespace

void Do(const Args& args, const quarn::wire::CompressionSettings& settings) {
  const quarn::state::Consumer consumer = comm::NewStateConsumer();
  for (const std::string* p : {&args.Old, &args.New}) {
    // The paths go into the containers as typed, hence the refusal of a leading '/'. Nothing else
    // is checked here: "../a" passes, and an empty path is left for Open to deal with.
    if (!p->empty() && (*p)[0] == '/') throw core::Errorf("{}: singlediff only works with relative paths", *p);
  }

  core::io::OsFile old_file = core::io::Open(args.Old);
  const int64_t old_size = old_file.Stat().Size();
  core::io::OsFile new_file = core::io::Open(args.New);
  const int64_t new_size = new_file.Stat().Size();

  quarn::tlc::Container old_c = OneFile(args.Old, old_size);
  quarn::tlc::Container new_c = OneFile(args.New, new_size);
  consumer.Infof("Before: {}", old_c.String());
  consumer.Infof(" After: {}", new_c.String());

  core::io::OsFile out = core::io::Create(args.Output);
  std::shared_ptr<quarn::wire::WriteContext> raw = quarn::wire::NewWriteContext(out);
  raw->WriteMagic(quarn::wire::kPatchMagic);

  consumer.Infof("Using compression settings: algorithm:{} quality:{} ", quarn::wire::ToString(settings.Algorithm),
                 settings.Quality);
  quarn::wire::PatchHeader header;
  header.Compression = settings;
  raw->WriteMessage(header);

  std::shared_ptr<quarn::wire::WriteContext> wc = quarn::pwr::CompressWire(raw, &settings);
  wc->WriteMessage(quarn::pwr::ContainerMessage(old_c));
  wc->WriteMessage(quarn::pwr::ContainerMessage(new_c));
  quarn::wire::SyncHeader sh;
  sh.Type = quarn::wire::SyncHeaderType::BSDIFF;
  // Both indexes are 0 because each container has a single file: this one points into the new
  // container, TargetIndex below into the old one.
  sh.FileIndex = 0;
  wc->WriteMessage(sh);
  quarn::wire::BsdiffHeader bh;
  bh.TargetIndex = 0;
  wc->WriteMessage(bh);

  consumer.Opf("Suffix sort concurrency: {}, partitions: {}", args.Concurrency, args.Partitions);

  quarn::bsdiff::DiffStats stats;
  quarn::bsdiff::DiffContext dc;
  dc.SuffixSortConcurrency = args.Concurrency;
  dc.Partitions = args.Partitions;
  dc.MeasureMem = args.MeasureMem;
  // The differ fills `stats` through this pointer; the sorting and scanning lines at the end read
  // it.
  dc.Stats = &stats;
  const auto start = std::chrono::steady_clock::now();
  {
    comm::StartProgressWithTotalBytes(0);
    ProgressGuard guard;
    // Each message goes to the compressing context as soon as the differ emits it, behind the
    // bsdiff header already written, so the patch is not collected in memory here.
    dc.Do(old_file, new_file, [&](const quarn::wire::Message& m) { wc->WriteMessage(m); }, &consumer);
  }

  quarn::wire::SyncOp end;
  // Marks the end of this file's operations. It has to follow the differ's last message and
  // precede the close, after which nothing more can be written.
  end.Type = quarn::wire::SyncOpType::HEY_YOU_DID_IT;
  wc->WriteMessage(end);
  wc->Close();
  if (out.IsOpen()) out.Close();  // a compressor closes it when it finishes
  // Includes finishing the compressor and closing the file, but not the header and container
  // messages written before `start`.
  const core::Duration elapsed(std::chrono::steady_clock::now() - start);

  // Looked up by path after the close, so it is the finished size. The rate printed from it is
  // patch bytes over time, not input bytes: a 3,000,000-byte patch in 2 s counts as 1,500,000 per
  // second.
  const int64_t size = core::io::Stat(args.Output).Size();
  consumer.Statf("Wrote {} patch to {} @ {} ({} total)", webrig::progress::FormatBytes(size), args.Output,
                 webrig::progress::FormatBPS(size, elapsed), elapsed.String());
  consumer.Statf("Spent {} sorting", stats.TimeSpentSorting.String());
  consumer.Statf("Spent {} scanning", stats.TimeSpentScanning.String());
}

void Register(ruruvud::Context& ctx) {
  Args& a = ParsedArgs();
  core::cli::CommandClause& cmd =
      ctx.App->Command("singlediff", "(Advanced) generate a quarn patch with bsdiff between two files");
  cmd.Arg("old", "Old file").Required().String(&a.Old);
  cmd.Arg("new", "New file").Required().String(&a.New);
  cmd.Flag("output", "Patch file to write").Short('o').Required().String(&a.Output);
  // The defaults here and on the next two flags match the initialisers in Args, so a direct caller
  // of Do starts from the same values as the command line.
  cmd.Flag("partitions", "Number of partitions to use").Default("1").Int(&a.Partitions);
  cmd.Flag("concurrency", "Suffix sort concurrency").Default("1").Int(&a.Concurrency);
  cmd.Flag("measuremem", "Measure memory usage").Default("false").Bool(&a.MeasureMem);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::singlediff
