// Wrappers of the install-location methods.
#pragma once

#include "bolvind/messages/wrapper.h"
#include "bolvind/types_locations.h"

namespace bolvind::messages {

using InstallLocationsListType =
    ClientRequest<"Install.Locations.List", InstallLocationsListParams, InstallLocationsListResult>;
// Five client requests, one notification and one server request share the "Install.Locations."
// prefix. The prefix says nothing about direction; the wrapper kind does.
inline constexpr InstallLocationsListType InstallLocationsList{};
using InstallLocationsAddType =
    ClientRequest<"Install.Locations.Add", InstallLocationsAddParams, InstallLocationsAddResult>;
inline constexpr InstallLocationsAddType InstallLocationsAdd{};
using InstallLocationsRemoveType =
    ClientRequest<"Install.Locations.Remove", InstallLocationsRemoveParams, InstallLocationsRemoveResult>;
inline constexpr InstallLocationsRemoveType InstallLocationsRemove{};
using InstallLocationsGetByIDType =
    ClientRequest<"Install.Locations.GetByID", InstallLocationsGetByIDParams, InstallLocationsGetByIDResult>;
inline constexpr InstallLocationsGetByIDType InstallLocationsGetByID{};
using InstallLocationsScanType =
    ClientRequest<"Install.Locations.Scan", InstallLocationsScanParams, InstallLocationsScanResult>;
// The names below extend this one, but both are sent by the daemon to the client.
inline constexpr InstallLocationsScanType InstallLocationsScan{};
using InstallLocationsScanYieldType =
    Notification<"Install.Locations.Scan.Yield", InstallLocationsScanYieldNotification>;
// No answer comes back, so the sender cannot learn from it whether the client kept or dropped the
// message.
inline constexpr InstallLocationsScanYieldType InstallLocationsScanYield{};
using InstallLocationsScanConfirmImportType =
    ServerRequest<"Install.Locations.Scan.ConfirmImport", InstallLocationsScanConfirmImportParams,
                  InstallLocationsScanConfirmImportResult>;
// Unlike Yield, this one brings an answer back as a result record, and an answer that does not
// decode is thrown at the caller.
inline constexpr InstallLocationsScanConfirmImportType InstallLocationsScanConfirmImport{};

}  // namespace bolvind::messages
