/*
 * Connects the install, uninstall, version switch, install location and cave pinning messages to
 * the functions that answer them. Register does nothing but fill the router it is given; the work
 * happens later, when a handler is called.
 */
#include "endpoints/install/install.h"

#include "bolvind/messages/install.h"
#include "bolvind/messages/locations.h"
#include "endpoints/install/locations.h"
#include "endpoints/install/requests.h"

namespace endpoints::install {

// Message and handler share a name in two namespaces, so both are written out in full. A new
// request needs its own line here, with a handler whose parameter and result types fit that
// message; the location handlers, for instance, take the request context and a const params
// reference.
void Register(bolvind::messages::router& r) {
  bolvind::messages::GameFindUploads.Register(r, &endpoints::install::GameFindUploads);
  bolvind::messages::InstallPlan.Register(r, &endpoints::install::InstallPlan);
  bolvind::messages::InstallQueue.Register(r, &endpoints::install::InstallQueue);
  bolvind::messages::InstallPerform.Register(r, &endpoints::install::InstallPerform);
  bolvind::messages::InstallCancel.Register(r, &endpoints::install::InstallCancel);
  bolvind::messages::UninstallPerform.Register(r, &endpoints::install::UninstallPerform);
  bolvind::messages::InstallVersionSwitchQueue.Register(r, &endpoints::install::InstallVersionSwitchQueue);
  bolvind::messages::InstallLocationsList.Register(r, &endpoints::install::InstallLocationsList);
  bolvind::messages::InstallLocationsAdd.Register(r, &endpoints::install::InstallLocationsAdd);
  bolvind::messages::InstallLocationsRemove.Register(r, &endpoints::install::InstallLocationsRemove);
  bolvind::messages::InstallLocationsGetByID.Register(r, &endpoints::install::InstallLocationsGetByID);
  bolvind::messages::InstallLocationsScan.Register(r, &endpoints::install::InstallLocationsScan);
  bolvind::messages::CavesSetPinned.Register(r, &endpoints::install::CavesSetPinned);
}

}  // namespace endpoints::install
