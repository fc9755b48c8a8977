// The game-and-channel prompt of `push` and `launch`: the target a command
// was given, or the one its user picks on the terminal (tables on standard
// output, prompts as info lines, answers read from standard input).
//
// Thread safety: runs on the command's thread; it reads standard input.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vestapi/spec.h"

namespace vestapi {
class Client;
struct Game;
}  // namespace vestapi

namespace cmd::status {

// What differs between the commands that ask.
struct TargetPrompt {
  // The third column of the games table (after SLUG and ID): its title,
  // and the cell of each game. REQUIRES: ThirdCell != nullptr.
  std::string_view ThirdColumn;
  std::string (*ThirdCell)(const vestapi::Game& game) = nullptr;
  // True: "You have no developed games" and "unknown slug: <s>" are thrown.
  // False: they are printed (an info line; an op line) and AskTarget
  // returns nullopt, leaving the command nothing to do.
  bool RefusalsThrow = true;
};

struct Target {
  vestapi::Spec Spec;
  std::shared_ptr<vestapi::Game> Game;  // the game picked at the prompt; null when `target` named it
};

// The target as a Spec: parsed from `target` ("project:channel", lower
// cased); without one, the developed games (sorted by title) and a prompt
// for a slug; without a channel, the channel table (ChannelTable) and a
// prompt for one, taken as typed. Throws "parsing push target '<t>': ...",
// "listing profile games: ...", "listing channels: ...", and the refusals
// as `prompt` says.
std::optional<Target> AskTarget(vestapi::Client& client, std::string_view target, const TargetPrompt& prompt);

}  // namespace cmd::status
