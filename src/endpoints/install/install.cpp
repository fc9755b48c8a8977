#include "endpoints/install/install.h"

#include "bolvind/messages/install.h"
#include "bolvind/messages/locations.h"
#include "bolvind/messages/stub.h"
#include "endpoints/install/locations.h"

namespace endpoints::install {

void Register(bolvind::messages::router& r) {
  using namespace bolvind::messages;
  RegisterNotFound(r, GameFindUploads);
  RegisterNotFound(r, InstallPlan);
  RegisterNotFound(r, InstallQueue);
  RegisterNotFound(r, InstallPerform);
  RegisterNotFound(r, InstallCancel);
  RegisterNotFound(r, UninstallPerform);
  RegisterNotFound(r, InstallVersionSwitchQueue);
  bolvind::messages::InstallLocationsList.Register(r, &endpoints::install::InstallLocationsList);
  bolvind::messages::InstallLocationsAdd.Register(r, &endpoints::install::InstallLocationsAdd);
  bolvind::messages::InstallLocationsRemove.Register(r, &endpoints::install::InstallLocationsRemove);
  bolvind::messages::InstallLocationsGetByID.Register(r, &endpoints::install::InstallLocationsGetByID);
  bolvind::messages::InstallLocationsScan.Register(r, &endpoints::install::InstallLocationsScan);
  RegisterNotFound(r, CavesSetPinned);
}

}  // namespace endpoints::install
