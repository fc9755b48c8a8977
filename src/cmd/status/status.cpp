/*
 * Lists an account's games or one project's channels and prints the result as a table. The handler
 * passes on the static string the parser filled, and an empty one selects the games list.
 * Otherwise the target is parsed, the client authenticates, and the channels become rows whose
 * count decides between the table and an info line. Failed steps are wrapped with the name of the
 * step.
 */
#include "cmd/status/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "comm/output.h"
#include "comm/table.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "quarn/state/theme.h"
#include "ruruvud/context.h"
#include "vestapi/client.h"
#include "vestapi/spec.h"

namespace cmd::status {

namespace {

std::string& ParsedTarget() {
  static std::string target;
  return target;
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.StartVersionCheck();
  ctx.Must([&] { Do(ctx, ParsedTarget()); });
}

// The VERSION cell: only a completed build has one.
std::string VersionCell(const vestapi::Build& build) {
  // A completed build with UserVersion "1.2" and Version 8 shows 1.2; with UserVersion empty it
  // shows 8.
  if (build.State != "completed") return "";
  if (!build.UserVersion.empty()) return build.UserVersion;
  return fmt::format("{}", build.Version);
}

}  // namespace

std::string buildState(const vestapi::Build& build) {
  const quarn::state::ProgressTheme& theme = quarn::state::CurrentTheme();
  std::string out;
  if (build.State == "completed") {
    out = fmt::format("{} #{}", theme.StatSign, build.ID);
  } else if (build.State == "processing") {
    out = fmt::format("{} #{}", theme.OpSign, build.ID);
  } else {
    // Two spaces fill the place of a sign and its space, which lines up the number with the other
    // states when the sign is one column wide.
    out = fmt::format("  #{} ({})", build.ID, build.State);
  }
  // Only -1 means no parent; 0 is printed as "(from #0)".
  if (build.ParentBuildID != -1) out += fmt::format(" (from #{})", build.ParentBuildID);
  return out;
}

comm::Table ChannelTable(const vestapi::ListChannelsResponse& reply, std::string_view only) {
  comm::Table table({"Channel", "Upload", "Build", "Version"});
  // The map keeps its names in byte order.
  for (const auto& [name, channel] : reply.Channels) {
    if (!channel) continue;
    // The filter compares the channel's own Name, while the row below shows the map key.
    if (!only.empty() && channel->Name != only) continue;
    // A channel without an upload shows an empty upload cell.
    std::string upload = channel->Upload ? fmt::format("#{}", channel->Upload->ID) : "";
    if (channel->Head) {
      table.Append({name, upload, buildState(*channel->Head), VersionCell(*channel->Head)});
    } else {
      table.Append({name, upload, "No builds yet"});
    }
    // A pending build gets its own row even when the channel has no head; the blank first cells
    // tie it to the row above.
    if (channel->Pending) table.Append({"", "", buildState(*channel->Pending), VersionCell(*channel->Pending)});
  }
  return table;
}

void allDevelopedGames(ruruvud::Context& ctx) {
  std::shared_ptr<vestapi::Client> client = core::Wrapped("authenticating", [&] { return ctx.AuthenticateViaOauth(); });
  vestapi::ListProfileGamesResponse reply =
      core::Wrapped("listing profile games", [&] { return client->ListProfileGames(); });
  if (!reply.Games) comm::Log("No developed games");

  std::vector<std::shared_ptr<vestapi::Game>> games;
  if (reply.Games) {
    for (const auto& g : *reply.Games) {
      // Null entries are dropped here because the sort and the rows dereference each game.
      if (g) games.push_back(g);
    }
  }
  std::stable_sort(games.begin(), games.end(), [](const auto& a, const auto& b) { return a->Title < b->Title; });
  comm::Table table({"Slug", "ID", "UUID"});
  for (const auto& g : games) table.Append({g->Title, fmt::format("#{}", g->ID), g->UUID});
  comm::PrintTable(table);
}

void Do(ruruvud::Context& ctx, std::string_view target) {
  if (target.empty()) {
    allDevelopedGames(ctx);
    return;
  }
  vestapi::Spec spec;
  try {
    // Parsing comes first, so a malformed target fails before any sign-in.
    spec = vestapi::ParseSpec(target);
  } catch (const core::Error& e) {
    throw core::Wrap(e, fmt::format("parsing spec {}", target));
  }
  std::shared_ptr<vestapi::Client> client = core::Wrapped("authenticating", [&] { return ctx.AuthenticateViaOauth(); });
  vestapi::ListChannelsResponse reply =
      core::Wrapped("listing channels", [&] { return client->ListChannels(spec.Target); });

  comm::Table table = ChannelTable(reply, spec.Channel);
  if (table.Rows() > 0) {
    comm::PrintTable(table);
  } else {
    comm::Logf("No channel {} found for {}", spec.Channel, spec.Target);
  }
}

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd =
      ctx.App->Command("status", "Show a list of channels and the status of their latest and pending builds.");
  // The argument is not marked Required: left out, it leaves the string empty, and Do lists the
  // games.
  cmd.Arg("target", "Which user/project to show the status of, for example 'tamsk/z-ember'")
      .String(&ParsedTarget());
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::status
