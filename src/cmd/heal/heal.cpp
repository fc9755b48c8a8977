/*
 * Reads a wounds file on the calling thread and passes its wounds one at a time to a healer
 * running on a second thread. The stream has to be read in order: magic, header, container, then
 * wounds until the end. Wounds travel over one channel and the healer's outcome comes back over
 * another, which the reading loop watches while it sends, so a healer that stops early also stops
 * the reading.
 */
#include "cmd/heal/heal.h"

#include <optional>
#include <thread>

#include "comm/consumer.h"
#include "comm/output.h"
#include "comm/progress.h"
#include "core/channel.h"
#include "core/cli/app.h"
#include "core/context.h"
#include "core/error.h"
#include "core/io/os_file.h"
#include "core/scope_exit.h"
#include "core/select.h"
#include "keplin/seek_source.h"
#include "quarn/pwr/container_message.h"
#include "quarn/pwr/heal.h"
#include "quarn/wire/read_context.h"
#include "quarn/wire/write_context.h"
#include "ruruvud/context.h"

namespace cmd::heal {

namespace {

using Result = std::optional<core::Error>;

// The argument parser keeps pointers to these fields from Register until the command runs, so they
// need static storage.
Params& ParsedArgs() {
  static Params params;
  return params;
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must([] { Do(ParsedArgs()); });
}

}  // namespace

void Do(const Params& params) {
  core::io::OsFile file = core::Wrapped("opening wounds", [&] { return core::io::Open(params.WoundsPath); });
  std::unique_ptr<quarn::pwr::Healer> healer =
      core::Wrapped("creating healer", [&] { return quarn::pwr::NewHealer(params.HealSpec, params.Dir); });
  const quarn::state::Consumer consumer = comm::NewStateConsumer();
  healer->SetConsumer(&consumer);

  std::unique_ptr<keplin::SeekSource> source = keplin::seeksource::FromFile(file);
  core::Wrapped("reading wounds", [&] { source->Resume(nullptr); });
  auto rc = quarn::wire::NewReadContext(*source);
  core::Wrapped("reading wounds magic", [&] { rc->ExpectMagic(quarn::wire::kWoundsMagic); });
  core::Wrapped("reading wounds header", [&] {
    quarn::wire::WoundsHeader header;
    rc->ReadMessage(header);
  });
  quarn::tlc::Container container;
  core::Wrapped("reading container from wounds file", [&] {
    quarn::pwr::ContainerMessage cm(container, *rc);
    rc->ReadMessage(cm);
  });

  quarn::pwr::WoundChannel wounds(0);
  // The one slot lets the healer's thread leave its outcome and end even if nobody receives it, as
  // when a wound read throws; without it the join could wait for ever.
  core::Channel<Result> result(1);
  comm::StartProgress();
  std::jthread healer_thread([&] {
    // An empty Result means success. Errors are carried as values because an exception leaving a
    // thread's function ends the process.
    Result r;
    try {
      healer->Do(core::Background(), container, wounds);
    } catch (...) {
      r = core::FromCurrentException();
    }
    result.Send(std::move(r));
  });
  // Set once the queue has been closed at the end of the file, so that the exit handler does not
  // close it again.
  bool closed = false;
  // The healer's thread is joined on every way out; closing the queue lets
  // it finish what it was handed.
  core::ScopeExit join([&] {
    if (!closed) wounds.Close();
    healer_thread.join();
    comm::EndProgress();
  });

  for (;;) {
    quarn::pwr::Wound w;
    try {
      rc->ReadMessage(w);
    } catch (const core::Error& e) {
      // A plain EOF between two messages is the normal end of the list. Other errors, including an
      // unexpected EOF inside a message, are rethrown.
      if (!core::RootCause(e).SameAs(core::ErrEOF())) throw;
      wounds.Close();
      closed = true;
      // Waits for the healer to work off what it was given. The outer optional tells whether an
      // outcome arrived, the inner one whether it is an error.
      std::optional<Result> r = result.Receive();
      if (r && *r) throw **r;
      comm::Opf("All healed!");
      return;
    }
    std::optional<Result> r;
    // Index 1 means the healer ended while wounds were still being read: its error is thrown, or
    // the command returns without the closing message.
    if (core::Select(core::Send(wounds, std::move(w)), core::Recv(result, r)) == 1) {
      if (r && *r) throw **r;
      return;
    }
  }
}

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd =
      ctx.App->Command("heal", "(Advanced) Heal a directory using a list of wounds and a heal spec");
  cmd.Arg("dir", "Path of directory to heal").Required().String(&ParsedArgs().Dir);
  cmd.Arg("wounds", "Path of wounds file").Required().String(&ParsedArgs().WoundsPath);
  cmd.Arg("spec", "Path of spec to heal with").Required().String(&ParsedArgs().HealSpec);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::heal
