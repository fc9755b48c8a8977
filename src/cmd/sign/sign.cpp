/*
 * Writes a signature file: magic and header uncompressed, then the container and the block hashes
 * through the compressing context. Do walks the directory once, and the pool, the container
 * message and the hashing all work from that one container, so its modes have to be settled before
 * it is written. Stages run under core::Wrapped put their own name in front of an error.
 */
#include "cmd/sign/sign.h"

#include <fcntl.h>

#include <chrono>

#include "comm/consumer.h"
#include "comm/output.h"
#include "comm/progress.h"
#include "core/cli/app.h"
#include "core/context.h"
#include "core/error.h"
#include "core/io/os_file.h"
#include "core/scope_exit.h"
#include "filtering/filtering.h"
#include "quarn/pools/pools.h"
#include "quarn/pwr/compression.h"
#include "quarn/pwr/container_message.h"
#include "quarn/pwr/sign.h"
#include "quarn/tlc/walk.h"
#include "quarn/wire/write_context.h"
#include "ruruvud/context.h"
#include "webrig/progress/format.h"

namespace cmd::sign {

namespace {

struct Args {
  std::string dir;
  std::string signature;
  bool fix_permissions = true;
};

Args& ParsedArgs() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  const quarn::wire::CompressionSettings settings = ctx.CompressionSettings();
  ctx.Must([&] { Do(ParsedArgs().dir, ParsedArgs().signature, settings, ParsedArgs().fix_permissions); });
}

}  // namespace

void Do(const std::string& dir, const std::string& signature,
        const quarn::wire::CompressionSettings& settings, bool fix_permissions) {
  comm::Opf("Creating signature for {}", dir);
  const auto t0 = std::chrono::steady_clock::now();

  quarn::tlc::WalkOpts opts;
  opts.Filter = filtering::FilterPaths;
  quarn::tlc::Container container =
      core::Wrapped("walking directory to sign", [&] { return quarn::tlc::WalkAny(dir, opts); });
  std::unique_ptr<quarn::wsync::Pool> pool =
      core::Wrapped("creating pool for directory to sign", [&] { return quarn::pools::New(container, dir); });
  if (fix_permissions) {
    try {
      // Has to happen before the container message is written, or the signature would carry the
      // modes as walked. It works through the pool, which is why the pool is made first.
      container.FixPermissions(*pool);
    } catch (const core::Error&) {
      // Signing goes on with the modes as they stand.
    }
  }

  // Opened only after the walk, so a new signature file inside `dir` does not end up in its own
  // container, and a failed walk leaves an older signature untouched.
  core::io::OsFile file = core::Wrapped("creating signature file", [&] {
    return core::io::OpenFile(signature, O_RDWR | O_CREAT | O_TRUNC, 0666);
  });
  // Covers the failure paths; after a normal finish the file is already closed and the handler
  // returns at once. Errors are swallowed because one escaping during unwinding would end the
  // process.
  core::ScopeExit close_on_exit([&file] {
    if (!file.IsOpen()) return;
    try {
      file.Close();
    } catch (const core::Error&) {
      // Only on a failure before the file was finalised, which is the one reported.
    }
  });

  auto raw = quarn::wire::NewWriteContext(file);
  raw->WriteMagic(quarn::wire::kSignatureMagic);
  quarn::wire::SignatureHeader header;
  header.Compression = settings;
  // Goes through `raw`, since a reader needs these settings before it can decompress what follows.
  raw->WriteMessage(header);
  std::shared_ptr<quarn::wire::WriteContext> wc = core::Wrapped(
      "setting up compression for signature file", [&] { return quarn::pwr::CompressWire(raw, &settings); });
  wc->WriteMessage(quarn::pwr::ContainerMessage(container));

  comm::StartProgress();
  const quarn::state::Consumer consumer = comm::NewStateConsumer();
  core::Wrapped("computing signature", [&] {
    quarn::pwr::ComputeSignatureToWriter(core::Background(), container, *pool, &consumer,
                                         quarn::pwr::BlockHashWriter(*wc));
  });
  comm::EndProgress();
  core::Wrapped("finalizing signature file", [&] {
    // The context closes before the file, so that the compressor can still write out what it
    // holds.
    wc->Close();
    // Without compression the context's Close already closed the file.
    if (file.IsOpen()) file.Close();
  });

  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The clock started before the walk, so the rate covers the whole command and not just the
  // hashing: 500,000,000 bytes in 4 s give 125,000,000 per second. With no measurable time the
  // size itself stands in for the rate.
  const int64_t bps = secs > 0 ? int64_t(double(container.Size) / secs) : container.Size;
  comm::Statf("{} ({}) @ {}/s", webrig::progress::FormatBytes(container.Size), container.Stats(),
              webrig::progress::FormatBytes(bps));
}

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command(
      "sign",
      "(Advanced) Generate a signature file for a given directory. Useful for integrity checks and "
      "remote diff generation.");
  cmd.Arg("dir", "Path of directory to sign").Required().String(&ParsedArgs().dir);
  cmd.Arg("signature", "Path to write signature to").Required().String(&ParsedArgs().signature);
  cmd.Flag("fix-permissions", "Detect Mac & Linux executables and adjust their permissions automatically")
      .Default("true")
      .Bool(&ParsedArgs().fix_permissions);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::sign
