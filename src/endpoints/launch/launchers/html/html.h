// The HTML launcher: the front-end runs an HTML game from the install
// folder ("HTMLLaunch"); the time until it answers is the play time.
//
// Thread safety: Do blocks the request's thread until the front-end answers.
#pragma once

#include <string>

#include "endpoints/launch/launcher.h"

namespace endpoints::launch::launchers::html {

class Launcher final : public launch::Launcher {
 public:
  void Do(LauncherParams params) override;
};

// Enters the HTML launcher for "html".
void Register();

// `target` relative to `base` ('/'-separated, ".." where needed), as for
// two paths of one kind (both absolute or both relative). Throws "Rel: can't
// make <target> relative to <base>" otherwise.
std::string Rel(const std::string& base, const std::string& target);

}  // namespace endpoints::launch::launchers::html
