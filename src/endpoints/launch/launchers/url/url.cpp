/*
 * A launch becomes one URLLaunch call that carries FullTargetPath, unchanged, as the address;
 * Register puts a single shared launcher under the URL strategy beforehand.
 */
#include "endpoints/launch/launchers/url/url.h"

#include "bolvind/messages/launch.h"
#include "bolvind/request_context.h"

namespace endpoints::launch::launchers::url {

void Register() { RegisterLauncher(kStrategyURL, std::make_shared<Launcher>()); }

void Launcher::Do(LauncherParams p) {
  bolvind::URLLaunchParams params;
  params.URL = p.FullTargetPath;
  bolvind::messages::URLLaunch.Call(*p.RequestContext, params);
}

}  // namespace endpoints::launch::launchers::url
