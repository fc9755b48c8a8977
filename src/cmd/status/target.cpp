/*
 * Turns a command's optional target into a spec with a channel, asking on the terminal for
 * whatever is absent. A given target is only parsed; without one the games are fetched, sorted,
 * shown and matched against the typed slug. Both paths then meet at the channel check, which
 * fetches and shows the channels only when the spec names none.
 */
#include "cmd/status/target.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <vector>

#include "cmd/status/status.h"
#include "comm/consumer.h"
#include "comm/interact.h"
#include "comm/output.h"
#include "comm/table.h"
#include "core/error.h"
#include "quarn/state/consumer.h"
#include "vestapi/client.h"

namespace cmd::status {

std::optional<Target> AskTarget(vestapi::Client& client, std::string_view target, const TargetPrompt& prompt) {
  assert(prompt.ThirdCell != nullptr);
  Target out;
  if (!target.empty()) {
    try {
      out.Spec = vestapi::ParseSpec(target);
    } catch (const core::Error& e) {
      throw core::Wrap(e, fmt::format("parsing push target '{}'", target));
    }
  } else {
    vestapi::ListProfileGamesResponse reply =
        core::Wrapped("listing profile games", [&] { return client.ListProfileGames(); });
    if (!reply.Games) {
      if (prompt.RefusalsThrow) throw core::New("You have no developed games");
      comm::Log("You have no developed games");
      return std::nullopt;
    }
    std::vector<std::shared_ptr<vestapi::Game>> games;
    for (const auto& g : *reply.Games) {
      if (g) games.push_back(g);
    }
    std::stable_sort(games.begin(), games.end(), [](const auto& x, const auto& y) { return x->Title < y->Title; });
    comm::Table table({"Slug", "ID", std::string(prompt.ThirdColumn)});
    for (const auto& g : games) table.Append({g->Title, fmt::format("#{}", g->ID), prompt.ThirdCell(*g)});
    comm::PrintTable(table);
    comm::Log("Please select a game by entering the slug:");
    const std::string answer = comm::ReadAnswer();
    // The answer must equal a Title exactly, case included. If two games share one, the stable
    // sort makes this the one that came first in the reply.
    auto picked = std::find_if(games.begin(), games.end(), [&](const auto& g) { return g->Title == answer; });
    if (picked == games.end()) {
      if (prompt.RefusalsThrow) throw core::Errorf("unknown slug: {}", answer);
      comm::NewStateConsumer().Opf("unknown slug: {}", answer);
      return std::nullopt;
    }
    out.Game = *picked;
    out.Spec.Target = answer;
  }
  if (!out.Spec.Channel.empty()) return out;

  vestapi::ListChannelsResponse reply =
      core::Wrapped("listing channels", [&] { return client.ListChannels(out.Spec.Target); });
  comm::PrintTable(ChannelTable(reply));
  comm::Log("Please select or create a channel by entering the slug:");
  // The answer is not checked against the table, since a name not listed there stands for a
  // channel to create.
  out.Spec.Channel = comm::ReadAnswer();
  return out;
}

}  // namespace cmd::status
