// The install-location requests (List, Add, Remove, GetByID) and the scan
// of the locations for installs the database does not know yet.
//
// Thread safety: handlers keep no state; any number of request threads.
#pragma once

#include "bolvind/types_locations.h"

namespace bolvind {
struct RequestContext;
}  // namespace bolvind

namespace endpoints::install {

bolvind::InstallLocationsListResult InstallLocationsList(bolvind::RequestContext& rc,
                                                         const bolvind::InstallLocationsListParams& params);
bolvind::InstallLocationsAddResult InstallLocationsAdd(bolvind::RequestContext& rc,
                                                       const bolvind::InstallLocationsAddParams& params);
bolvind::InstallLocationsRemoveResult InstallLocationsRemove(bolvind::RequestContext& rc,
                                                             const bolvind::InstallLocationsRemoveParams& params);
bolvind::InstallLocationsGetByIDResult InstallLocationsGetByID(bolvind::RequestContext& rc,
                                                               const bolvind::InstallLocationsGetByIDParams& params);
bolvind::InstallLocationsScanResult InstallLocationsScan(bolvind::RequestContext& rc,
                                                         const bolvind::InstallLocationsScanParams& params);

}  // namespace endpoints::install
