/*
 * Answers each request from database rows, inside one borrowed connection. Devices are found or
 * created by serial number, caves are listed by device id, and SetCave either overwrites a stored
 * cave or adds one, depending on whether the request names an id.
 */
#include "endpoints/oculus/oculus.h"

#include "bolvind/messages/p2p.h"
#include "bolvind/request_context.h"
#include "database/models/queries.h"

namespace endpoints::oculus {

namespace {

bolvind::OculusRegisterDeviceResult RegisterDevice(bolvind::RequestContext& rc,
                                                   const bolvind::OculusRegisterDeviceParams& params) {
  bolvind::OculusRegisterDeviceResult res;
  rc.WithConn([&](database::Conn& conn) {
    // The lookup comes first, so registering the same serial number again gives the id already
    // stored.
    auto device = models::OculusDeviceBySerialNumber(conn, params.SerialNumber);
    if (!device) device = models::NewOculusDevice(conn, params.SerialNumber);
    res.ID = device->ID;
  });
  return res;
}

bolvind::OculusGetCavesResult GetCaves(bolvind::RequestContext& rc, const bolvind::OculusGetCavesParams& params) {
  bolvind::OculusGetCavesResult res;
  rc.WithConn([&](database::Conn& conn) {
    auto caves = models::OculusCavesByDevice(conn, params.DeviceID);
    // With no rows, Caves keeps its default value instead of being set to an empty list.
    if (!caves.empty()) res.Caves = std::move(caves);
  });
  return res;
}

bolvind::OculusSetCaveResult SetCave(bolvind::RequestContext& rc, const bolvind::OculusSetCaveParams& params) {
  rc.WithConn([&](database::Conn& conn) {
    // An id selects an update that overwrites all seven fields, so the caller must send the whole
    // state and not just what changed.
    if (!params.CaveID.empty()) {
      // An unknown id stores nothing and still succeeds.
      auto cave = models::OculusCaveByID(conn, params.CaveID);
      if (!cave) return;
      cave->DeviceID = params.DeviceID;
      cave->GameID = params.GameID;
      cave->UploadID = params.UploadID;
      cave->BuildID = params.BuildID;
      cave->InstalledSize = params.InstalledSize;
      cave->InstallLocation = params.InstallLocation;
      cave->State = params.State;
      cave->Save(conn);
      // Leaves only the lambda. Without it the code below would add a second row for the cave just
      // updated.
      return;
    }
    models::OculusCave fields;
    fields.DeviceID = params.DeviceID;
    fields.GameID = params.GameID;
    fields.UploadID = params.UploadID;
    fields.BuildID = params.BuildID;
    fields.InstalledSize = params.InstalledSize;
    fields.InstallLocation = params.InstallLocation;
    fields.State = params.State;
    models::NewOculusCave(conn, fields);
  });
  return {};
}

}  // namespace

void Register(bolvind::messages::router& r) {
  bolvind::messages::OculusRegisterDevice.Register(r, &RegisterDevice);
  bolvind::messages::OculusGetCaves.Register(r, &GetCaves);
  bolvind::messages::OculusSetCave.Register(r, &SetCave);
}

}  // namespace endpoints::oculus
