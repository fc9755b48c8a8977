/*
 * Checks a directory against a signature file and, by option, records the damage or repairs it.
 * Register binds the arguments to a static Args, and DoCommand passes them to Do inside ctx.Must.
 * Do reads the signature before it validates the directory, then lets a ValidatorContext do the
 * comparison. The context's wounds consumer decides the ending: no wounds or a healer return
 * normally, and other wounds go to comm::Dief.
 */
#include "cmd/verify/verify.h"

#include <chrono>

#include "comm/consumer.h"
#include "comm/output.h"
#include "comm/progress.h"
#include "core/cli/app.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "keplin/seek_source.h"
#include "quarn/eos/eos.h"
#include "quarn/pwr/heal.h"
#include "quarn/pwr/sign.h"
#include "quarn/pwr/validate.h"
#include "ruruvud/context.h"
#include "webrig/progress/format.h"

namespace cmd::verify {

namespace {

struct Args {
  std::string signature;
  std::string dir;
  std::string wounds;
  std::string heal;
};

// Static storage keeps the addresses given out by Register valid until DoCommand reads the parsed
// values.
Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  const Args& a = ParsedArgs();
  ctx.Must([&] { Do(a.signature, a.dir, a.wounds, a.heal); });
}

}  // namespace

void Do(const std::string& signature, const std::string& dir, const std::string& wounds_path,
        const std::string& heal_spec) {
  using webrig::progress::FormatBytes;
  // An empty string stands for an option that was not given. The conflict is settled before a file
  // is opened.
  if (!wounds_path.empty() && !heal_spec.empty()) {
    comm::Dief("Options --wounds and --heal cannot be used at the same time");
  }
  if (!wounds_path.empty()) {
    comm::Opf("Verifying {}, writing wounds to {}", dir, wounds_path);
  } else if (!heal_spec.empty()) {
    comm::Opf("Verifying {}, healing as we go", dir);
  } else {
    comm::Opf("Verifying {}", dir);
  }
  // Started before the signature is opened, so the time shown includes reading it. A steady clock
  // is not disturbed when the system time is changed.
  const auto t0 = std::chrono::steady_clock::now();

  std::unique_ptr<core::io::File> file =
      core::Wrapped("opening signature file", [&] { return quarn::eos::Open(signature); });
  // Declared after file and therefore destroyed before it, so the close happens while the object
  // still exists. The source below reads from the same file and goes first of the three.
  core::io::CloseOnExit close_on_exit(file.get());
  std::unique_ptr<keplin::SeekSource> source = keplin::seeksource::FromFile(*file);
  source->Resume(nullptr);
  quarn::pwr::SignatureInfo sig =
      core::Wrapped("reading signature file", [&] { return quarn::pwr::ReadSignature(core::Background(), *source); });

  // The context stores this object's address, so the consumer is declared first and outlives it.
  const quarn::state::Consumer consumer = comm::NewStateConsumer();
  quarn::pwr::ValidatorContext vctx;
  vctx.Consumer = &consumer;
  vctx.WoundsPath = wounds_path;
  vctx.HealPath = heal_spec;
  comm::StartProgressWithTotalBytes(sig.Container.Size);
  try {
    vctx.Validate(core::Background(), dir, sig);
  } catch (const core::Error& e) {
    // Progress has to be ended on this path as well, before the error travels up to be reported.
    comm::EndProgress();
    throw core::Wrap(e, "while validating");
  }
  comm::EndProgress();

  const core::Duration elapsed(std::chrono::steady_clock::now() - t0);
  // The rate uses the container size from the signature, not a count of bytes read: 200 MB in 4
  // seconds counts as 50 MB per second.
  comm::Statf("{} @ {}", sig.Container.String(), webrig::progress::FormatBPS(sig.Container.Size, elapsed));

  // Do never sets this pointer itself; it relies on Validate having filled it in, so it may be
  // read only after that call has returned.
  const auto& wc = *vctx.WoundsConsumer;
  if (!wc.HasWounds()) return;
  // Healing is recognised by the consumer's runtime type. Both totals are printed but not
  // compared, and this branch returns normally.
  if (const auto* healer = dynamic_cast<const quarn::pwr::Healer*>(&wc)) {
    comm::Statf("{} corrupted data found, {} healed", FormatBytes(wc.TotalCorrupted()),
                FormatBytes(healer->TotalHealed()));
    return;
  }
  comm::Dief("{} corrupted data found", FormatBytes(wc.TotalCorrupted()));
}

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd =
      ctx.App->Command("verify", "(Advanced) Use a signature to verify the integrity of a directory");
  cmd.Arg("signature", "Path to read signature file from").Required().String(&ParsedArgs().signature);
  cmd.Arg("dir", "Path of directory to verify").Required().String(&ParsedArgs().dir);
  cmd.Flag("wounds", "When given, writes wounds to this path").String(&ParsedArgs().wounds);
  cmd.Flag("heal", "When given, heal wounds using this path").String(&ParsedArgs().heal);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::verify
