// The shell launcher: the front-end opens a file or folder with the
// desktop's shell ("ShellLaunch"). No notification, no play time.
//
// Thread safety: Do blocks the request's thread until the front-end answers.
#pragma once

#include "endpoints/launch/launcher.h"

namespace endpoints::launch::launchers::shell {

class Launcher final : public launch::Launcher {
 public:
  void Do(LauncherParams params) override;
};

// Enters the shell launcher for "shell".
void Register();

}  // namespace endpoints::launch::launchers::shell
