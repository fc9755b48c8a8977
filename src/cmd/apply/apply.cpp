/*
 * Runs one patch application from the command line. Register binds the command's arguments to a
 * single process-wide Params, and the handler later passes that same object to Do. Do settles the
 * paths, opens the patch, decodes the signature if one was given, and hands everything to
 * quarn::pwr::ApplyPatch in one call. It then reports what changed, the throughput and any wounds
 * found.
 */
#include "cmd/apply/apply.h"

#include <chrono>

#include "comm/consumer.h"
#include "comm/output.h"
#include "comm/progress.h"
#include "core/cli/app.h"
#include "core/context.h"
#include "core/error.h"
#include "core/io/path.h"
#include "core/time.h"
#include "keplin/seek_source.h"
#include "quarn/eos/eos.h"
#include "quarn/eos/option.h"
#include "quarn/pwr/apply.h"
#include "quarn/pwr/heal.h"
#include "quarn/pwr/sign.h"
#include "ruruvud/context.h"
#include "webrig/progress/format.h"

namespace cmd::apply {
namespace {

using webrig::progress::FormatBytes;

// Register stores pointers to this object's fields in the parser, and DoCommand reads them once
// the arguments are parsed. The static gives both the same instance and keeps those pointers valid
// until the process ends.
Params& ParsedArgs() {
  static Params params;
  return params;
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must([] { Do(ParsedArgs()); });
}

}  // namespace

void Do(const Params& params) {
  std::string target = params.Target;
  std::string output = params.Output;
  // A dry run keeps both paths exactly as given and skips the refusal. Otherwise an empty Output
  // falls back to the old folder: Target "game" with no --dir gives output "game", which equals
  // target and needs InPlace, while --dir "new" passes without it.
  if (!params.DryRun) {
    target = core::io::CleanPath(params.Target);
    output = params.Output.empty() ? target : core::io::CleanPath(params.Output);
    if (output == target && !params.InPlace) {
      comm::Dief("Refusing to destructively patch {} without --inplace", output);
    }
  }

  if (!params.SignaturePath.empty()) {
    comm::Opf("Patching {} with validation", output);
  } else {
    comm::Opf("Patching {}", output);
  }
  // Taken before the files are opened, so the rate printed at the end also counts opening them and
  // decoding the signature.
  const auto t0 = std::chrono::steady_clock::now();
  const quarn::state::Consumer consumer = comm::NewStateConsumer();

  std::unique_ptr<core::io::File> patch_file;
  try {
    patch_file = quarn::eos::Open(params.Patch, {quarn::eos::WithConsumer(consumer)});
  } catch (const core::Error& e) {
    throw core::WithStack(e);
  }
  // Declared after patch_file, so it is destroyed first and the file is still there when it gets
  // closed.
  core::io::CloseOnExit close_patch(patch_file.get());

  std::optional<quarn::pwr::SignatureInfo> signature;
  std::unique_ptr<core::io::File> sig_file;
  // Starts out empty and lives outside the block below, so the signature file is closed when Do
  // ends, and not at all if none was opened.
  core::io::CloseOnExit close_sig;
  if (!params.SignaturePath.empty()) {
    core::Wrapped("opening signature", [&] {
      sig_file = quarn::eos::Open(params.SignaturePath, {quarn::eos::WithConsumer(consumer)});
    });
    close_sig.Reset(sig_file.get());
    std::unique_ptr<keplin::SeekSource> sig_source;
    core::Wrapped("creating source for signature", [&] {
      sig_source = keplin::seeksource::FromFile(*sig_file);
      sig_source->Resume(nullptr);
    });
    core::Wrapped("decoding signature", [&] {
      signature = quarn::pwr::ReadSignature(core::Background(), *sig_source);
    });
  }

  // The options point at the local consumer and signature instead of owning them, so both must
  // outlive the ApplyPatch call. A null Signature means none was given.
  const quarn::pwr::ApplyOptions options{
      .Consumer = &consumer,
      .TargetPath = target,
      .OutputPath = output,
      .InPlace = params.InPlace,
      .DryRun = params.DryRun,
      .WoundsPath = params.WoundsPath,
      .HealPath = params.HealSpec,
      .StagePath = params.StagePath,
      .Signature = signature ? &*signature : nullptr,
  };

  std::unique_ptr<keplin::SeekSource> patch_source;
  try {
    patch_source = keplin::seeksource::FromFile(*patch_file);
    patch_source->Resume(nullptr);
  } catch (const core::Error& e) {
    throw core::WithStack(e);
  }
  // Progress is measured against the size of the patch source, not of the build being written.
  comm::StartProgressWithTotalBytes(patch_source->Size());
  quarn::pwr::ApplyResult applied;
  try {
    applied = quarn::pwr::ApplyPatch(options, *patch_source);
  } catch (const core::Error& e) {
    // The progress display has to end on the error path too, before the error travels up to be
    // printed.
    comm::EndProgress();
    throw core::WithStack(e);
  }
  comm::EndProgress();

  const quarn::pwr::ApplyStats& st = applied.Stats;
  // Counts of zero are left out of the line.
  if (params.InPlace) {
    std::string what;
    if (st.TouchedFiles > 0) what += fmt::format("patched {}, ", st.TouchedFiles);
    if (st.MovedFiles > 0) what += fmt::format("renamed {}, ", st.MovedFiles);
    if (st.DeletedFiles > 0) what += fmt::format("deleted {}, ", st.DeletedFiles);
    comm::Statf("{} ({} stage)", what, FormatBytes(st.StageSize));
  }
  const quarn::tlc::Container& c = applied.SourceContainer;
  // The bytes of the files built, not the container's own total, which a
  // patch may state wrongly (every file was checked against its size).
  int64_t built = 0;
  for (const quarn::tlc::File& f : c.Files) built += f.Size;
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Guards the division when the clock shows no elapsed time. For example, 10,000,000 bytes in 2
  // seconds give 5,000,000 per second.
  const auto bps = secs > 0 ? static_cast<int64_t>(static_cast<double>(built) / secs) : 0;
  comm::Statf("{} ({}) @ {}/s\n", FormatBytes(built), c.Stats(), FormatBytes(bps));

  if (applied.WoundsConsumer != nullptr && applied.WoundsConsumer->HasWounds()) {
    // The cast yields null unless the wounds went to a healer. That picks the wording, "had" after
    // healing and "has" otherwise, and reports zero healed bytes without a healer.
    const auto* healer = dynamic_cast<const quarn::pwr::Healer*>(applied.WoundsConsumer.get());
    const std::string written =
        params.WoundsPath.empty() ? std::string() : fmt::format(" (written to {})", params.WoundsPath);
    comm::Loglf("info", "Result {} wounds, {} corrupted data, {} healed{}",
                healer != nullptr ? "had" : "has",
                FormatBytes(applied.WoundsConsumer->TotalCorrupted()),
                FormatBytes(healer != nullptr ? healer->TotalHealed() : 0), written);
  }
}

void Register(ruruvud::Context& ctx) {
  Params& p = ParsedArgs();
  core::cli::CommandClause& cmd =
      ctx.App->Command("apply", "(Advanced) Use a patch to patch a directory to a new version");
  cmd.Arg("patch", "Patch file (.pwr), previously generated with the `diff` command.")
      .Required()
      .String(&p.Patch);
  cmd.Arg("old", "Directory, archive, or empty directory (/dev/null) to patch")
      .Required()
      .String(&p.Target);
  cmd.Flag("dir", "Directory to create newer files in, instead of working in-place")
      .Short('d')
      .String(&p.Output);
  cmd.Flag("inplace", "Apply patch directly to old directory. Required for safety")
      .Default("false")
      .Bool(&p.InPlace);
  cmd.Flag("dryrun", "Don't write the new files anywhere, just apply the patch in memory")
      .Default("false")
      .Bool(&p.DryRun);
  cmd.Flag("signature", "When given, verify the integrity of touched file using the signature")
      .String(&p.SignaturePath);
  cmd.Flag("wounds",
           "When given, write wounds to this path instead of failing (exclusive with --heal)")
      .String(&p.WoundsPath);
  cmd.Flag("heal", "When given, heal using specified source instead of failing (exclusive with --wounds)")
      .String(&p.HealSpec);
  cmd.Flag("stage", "When given, use that folder for intermediary files when doing in-place ptching")
      .String(&p.StagePath);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::apply
