/*
 * One shared launcher is registered for the strategy; each launch sends FullTargetPath to the
 * front-end in a ShellLaunch call, whose errors pass through.
 */
#include "endpoints/launch/launchers/shell/shell.h"

#include "bolvind/messages/launch.h"
#include "bolvind/request_context.h"

namespace endpoints::launch::launchers::shell {

void Register() { RegisterLauncher(kStrategyShell, std::make_shared<Launcher>()); }

void Launcher::Do(LauncherParams p) {
  bolvind::ShellLaunchParams params;
  params.ItemPath = p.FullTargetPath;
  bolvind::messages::ShellLaunch.Call(*p.RequestContext, params);
}

}  // namespace endpoints::launch::launchers::shell
