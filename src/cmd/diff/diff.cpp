/*
 * Computes a patch that turns an old build into a new one, along with a signature of the new
 * build, and prints sizes and speeds. Do obtains the old build's container and hashes, either from
 * a signature file or by hashing the build, walks the new build, and lets a DiffContext write both
 * output files. With Verify set, the patch is then read back through the same open file and
 * applied. Each progress display is closed before an error is passed on, so StartProgress and
 * EndProgress must stay paired on both paths.
 */
#include "cmd/diff/diff.h"

#include <chrono>
#include <cmath>
#include <fcntl.h>

#include "comm/consumer.h"
#include "comm/output.h"
#include "comm/progress.h"
#include "core/cli/app.h"
#include "core/context.h"
#include "core/error.h"
#include "core/io/os_file.h"
#include "core/time.h"
#include "filtering/filtering.h"
#include "keplin/seek_source.h"
#include "quarn/counter/counter.h"
#include "quarn/eos/eos.h"
#include "quarn/eos/option.h"
#include "quarn/pools/nullpool/nullpool.h"
#include "quarn/pools/pools.h"
#include "quarn/pwr/apply.h"
#include "quarn/pwr/diff.h"
#include "quarn/pwr/sign.h"
#include "quarn/pwr/validating_pool.h"
#include "quarn/tlc/walk.h"
#include "quarn/wire/read_context.h"
#include "ruruvud/context.h"
#include "webrig/progress/format.h"

namespace cmd::diff {
namespace {

using Clock = std::chrono::steady_clock;
using webrig::progress::FormatBPS;
using webrig::progress::FormatBytes;

struct Args {
  std::string old_build;
  std::string new_build;
  std::string patch;
  bool verify = false;
};

// One static instance, so the addresses that Register gives to the parser remain valid when
// DoCommand reads the values.
Args& ParsedArgs() {
  static Args args;
  return args;
}

// Uses the steady clock, so a change of the system time cannot distort the printed speeds.
core::Duration Since(Clock::time_point t) { return core::Duration(Clock::now() - t); }

// "%.2f" as the other tools print it: an empty build gives NaN or +Inf.
std::string Percent(double v) {
  // Handled by hand because fmt would print "nan" and "inf". With 0 bytes reused and 0 fresh the
  // share is 0 / 0, hence NaN; a patch of 120 bytes for an empty build is 12000 / 0, hence +Inf.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.2f}", v);
}


// The old build as a signature; throws what reading it as one throws.
quarn::pwr::SignatureInfo ReadTargetSignature(const std::string& target,
                                              const quarn::state::Consumer& consumer) {
  // The kind of error matters to the caller: Do takes a format or end-of-file error at the root as
  // "not a signature" and hashes the build instead. The wrapping here must therefore keep the
  // cause.
  std::unique_ptr<core::io::File> f =
      core::Wrapped("opening target", [&] { return quarn::eos::Open(target, {quarn::eos::WithConsumer(consumer)}); });
  core::io::CloseOnExit closer(f.get());
  // A directory can be opened but not read as a file. Raising the format error by hand sends it
  // down the hashing path rather than ending the diff.
  if (f->Stat().IsDir()) throw core::WithCause(quarn::wire::ErrFormat().what(), quarn::wire::ErrFormat());
  auto source = keplin::seeksource::FromFile(*f);
  core::Wrapped("opening target", [&] { source->Resume(nullptr); });
  return core::Wrapped("reading target as signature", [&] {
    return quarn::pwr::ReadSignature(core::Background(), *source);
  });
}

// Shared by the walks of the old and the new build. With different filters, a path skipped on one
// side only would show up as added or removed.
quarn::tlc::WalkOpts FilteredWalk() {
  quarn::tlc::WalkOpts opts;
  opts.Filter = filtering::FilterPaths;
  return opts;
}

// Applies the patch without building a directory: the output goes to a ValidatingPool set over a
// NullPool, with the signature just written as its reference. Both files must still be open and
// readable.
void Verify(const Params& params, core::io::OsFile& patch_file, core::io::OsFile& sig_file,
            const quarn::tlc::Container& source_container) {
  comm::Opf("Applying patch to verify it...");
  // Writing has left the position at the end of the file, where there would be nothing to decode.
  core::Wrapped("seeking to beginning of fresh signature file", [&] { sig_file.Seek(0, core::io::Whence::kStart); });
  auto sig_source = keplin::seeksource::FromFile(sig_file);
  core::Wrapped("reading fresh signature file", [&] { sig_source->Resume(nullptr); });
  quarn::pwr::SignatureInfo signature = core::Wrapped("decoding fresh signature file", [&] {
    return quarn::pwr::ReadSignature(core::Background(), *sig_source);
  });

  quarn::pools::nullpool::NullPool null_pool(source_container);
  quarn::pwr::ValidatingPool validating;
  // The pool holds plain pointers, so null_pool, signature and the container have to outlive
  // ApplyPatch.
  validating.Pool = &null_pool;
  validating.Container = &source_container;
  validating.Signature = &signature;
  const quarn::state::Consumer consumer = comm::NewStateConsumer();
  const quarn::pwr::ApplyOptions options{
      .Consumer = &consumer,
      .TargetPath = params.Target,
      .OutputPool = &validating,
  };

  std::unique_ptr<keplin::SeekSource> patch_source;
  core::Wrapped("creating source for patch", [&] {
    patch_source = keplin::seeksource::FromFile(patch_file);
    patch_source->Resume(nullptr);
  });
  comm::StartProgress();
  try {
    quarn::pwr::ApplyPatch(options, *patch_source);
  } catch (const core::Error& e) {
    comm::EndProgress();
    throw core::Wrap(e, "applying patch");
  }
  comm::EndProgress();
  comm::Statf("Patch applies cleanly!");
}

// Copies the parsed values into Params, so that Do depends on neither the command line nor the
// context; the compression settings come from the global options.
void DoCommand(ruruvud::Context& ctx) {
  const Args& a = ParsedArgs();
  Params p;
  p.Target = a.old_build;
  p.Source = a.new_build;
  p.Patch = a.patch;
  p.Compression = ctx.CompressionSettings();
  p.Verify = a.verify;
  ctx.Must([&] { Do(p); });
}

}  // namespace

// Other code may call this directly, so the three paths are checked here although the command line
// already supplies them.
void Do(const Params& params) {
  if (params.Target.empty()) throw core::New("diff: must specify Target");
  if (params.Source.empty()) throw core::New("diff: must specify Source");
  if (params.Patch.empty()) throw core::New("diff: must specify Patch");
  const auto t0 = Clock::now();
  const quarn::state::Consumer consumer = comm::NewStateConsumer();

  quarn::pwr::SignatureInfo target_signature;
  try {
    target_signature = ReadTargetSignature(params.Target, consumer);
    comm::Opf("Read signature from {}", params.Target);
  } catch (const core::Error& e) {
    // The error arrives wrapped, so its root is compared. End of file counts too, since a short or
    // empty file can run out before a signature is recognised. Other failures, such as a path that
    // cannot be opened, end the diff.
    const core::Error& root = core::RootCause(e);
    if (!core::Is(root, quarn::wire::ErrFormat()) && !core::Is(root, core::ErrEOF())) {
      throw core::Wrap(e, "determining if target is signature or directory");
    }
    // Not a signature: a build, hashed now.
    target_signature.Container = quarn::tlc::WalkAny(params.Target, FilteredWalk());
    comm::Opf("Hashing {}", params.Target);
    comm::StartProgress();
    std::unique_ptr<quarn::wsync::Pool> pool;
    try {
      // The pool is opened from the container just walked, so both describe the same list of
      // files.
      pool = quarn::pools::New(target_signature.Container, params.Target);
    } catch (const core::Error& e2) {
      comm::EndProgress();
      throw core::Wrap(e2, "opening target as directory");
    }
    try {
      target_signature.Hashes = quarn::pwr::ComputeSignature(
          core::Background(), target_signature.Container, *pool, &consumer);
    } catch (const core::Error& e2) {
      comm::EndProgress();
      throw core::Wrap(e2, "computing target signature");
    }
    comm::EndProgress();
    const quarn::tlc::Container& c = target_signature.Container;
    comm::Statf("{} ({}) @ {}\n", FormatBytes(c.Size), c.Stats(), FormatBPS(c.Size, Since(t0)));
  }

  // Restarted here so that the later speed and duration leave out the time spent on the old build.
  const auto t1 = Clock::now();
  quarn::tlc::Container source_container;
  std::unique_ptr<quarn::wsync::Pool> source_pool;
  core::Wrapped("walking source as directory", [&] {
    source_container = quarn::tlc::WalkAny(params.Source, FilteredWalk());
    source_pool = quarn::pools::New(source_container, params.Source);
  });

  core::io::OsFile patch_file;
  core::io::OsFile sig_file;
  // Opening truncates an earlier patch, so it waits until both builds have been read; a failure
  // before this point leaves the old files untouched.
  core::Wrapped("creating patch file", [&] {
    // Opened for reading as well, because Verify reads the patch back through this same handle.
    patch_file = core::io::OpenFile(params.Patch, O_RDWR | O_CREAT | O_TRUNC, 0666);
  });
  core::Wrapped("creating signature file", [&] {
    sig_file = core::io::OpenFile(params.Patch + ".sig", O_RDWR | O_CREAT | O_TRUNC, 0666);
  });

  // The counters stand between the diff and the files; the patch's count gives the size printed at
  // the end.
  auto patch_counter = quarn::counter::NewWriter(&patch_file);
  auto sig_counter = quarn::counter::NewWriter(&sig_file);
  quarn::pwr::DiffContext dctx;
  // The context keeps pointers to these locals, so they must stay alive and unmoved until
  // WritePatch returns.
  dctx.SourceContainer = &source_container;
  dctx.Pool = source_pool.get();
  dctx.TargetContainer = &target_signature.Container;
  // Moves the hashes out, so target_signature.Hashes must not be read after this; its container
  // stays in place because the context points to it.
  dctx.TargetSignature = std::move(target_signature.Hashes);
  dctx.Consumer = &consumer;
  dctx.Compression = params.Compression;

  comm::Opf("Diffing {}", params.Source);
  comm::StartProgress();
  try {
    // Writes the patch and the new build's signature in one call, so a failure may leave both
    // files incomplete.
    dctx.WritePatch(core::Background(), *patch_counter, *sig_counter);
  } catch (const core::Error& e) {
    comm::EndProgress();
    throw core::Wrap(e, "computing and writing patch and signature");
  }
  comm::EndProgress();

  const int64_t total = source_container.Size;
  comm::Statf("{} ({}) @ {}\n", FormatBytes(total), source_container.Stats(),
              FormatBPS(total, Since(t1)));
  // The share is taken of reused plus fresh bytes: 75 reused and 25 fresh print 75.00%.
  const int64_t sum = dctx.ReusedBytes + dctx.FreshBytes;
  comm::Statf("Re-used {}% of old, added {} fresh data",
              Percent(static_cast<double>(dctx.ReusedBytes) * 100.0 / static_cast<double>(sum)),
              FormatBytes(dctx.FreshBytes));
  const int64_t patch_size = patch_counter->Count();
  comm::Statf("{} patch ({}% of the full size) in {}", FormatBytes(patch_size),
              Percent(static_cast<double>(patch_size) * 100.0 / static_cast<double>(total)),
              Since(t1).String());

  // Runs last, so the statistics are already printed if the patch fails to apply.
  if (params.Verify) {
    Verify(params, patch_file, sig_file, source_container);
  }
}

// Only "old" and "new" are required; without a third argument the outputs are patch.pwr and
// patch.pwr.sig in the current directory.
void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command(
      "diff",
      "(Advanced) Compute the difference between two directories or .zip archives. Stores the "
      "patch in `patch.pwr`, and a signature in `patch.pwr.sig` for integrity checks and further "
      "diff.");
  cmd.Arg("old",
          "Directory or .zip archive (slower) with older files, or signature file generated from "
          "old directory.")
      .Required()
      .String(&ParsedArgs().old_build);
  cmd.Arg("new", "Directory or .zip archive (slower) with newer files")
      .Required()
      .String(&ParsedArgs().new_build);
  cmd.Arg("patch",
          "Path to write the patch file (recommended extension is `.pwr`) The signature file will "
          "be written to the same path, with .sig added to the end.")
      .Default("patch.pwr")
      .String(&ParsedArgs().patch);
  cmd.Flag("verify", "Make sure generated patch applies cleanly by applying it (slower)")
      .Default("false")
      .Bool(&ParsedArgs().verify);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::diff
