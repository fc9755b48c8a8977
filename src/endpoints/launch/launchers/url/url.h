// The URL launcher: the front-end opens a web address ("URLLaunch"). No
// notification, no play time.
//
// Thread safety: Do blocks the request's thread until the front-end answers.
#pragma once

#include "endpoints/launch/launcher.h"

namespace endpoints::launch::launchers::url {

class Launcher final : public launch::Launcher {
 public:
  void Do(LauncherParams params) override;
};

// Enters the URL launcher for "url".
void Register();

}  // namespace endpoints::launch::launchers::url
