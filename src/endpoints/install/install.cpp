#include "endpoints/install/install.h"

#include "bolvind/messages/install.h"
#include "bolvind/messages/locations.h"
#include "bolvind/messages/stub.h"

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
  RegisterNotFound(r, InstallLocationsList);
  RegisterNotFound(r, InstallLocationsAdd);
  RegisterNotFound(r, InstallLocationsRemove);
  RegisterNotFound(r, InstallLocationsGetByID);
  RegisterNotFound(r, InstallLocationsScan);
  RegisterNotFound(r, CavesSetPinned);
}

}  // namespace endpoints::install
