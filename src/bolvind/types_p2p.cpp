/*
 * Describes the peer-to-peer and headset records for JSON. Members are written in the order
 * listed, under the lowered member name unless Json gives another key.
 */
#include "bolvind/types_p2p.h"

#include "core/record/describe.h"

namespace bolvind {

VESTORIA_RECORD(PeerInfo) {
  FIELD(ID).Json("id");
  // An empty ValueList is written as null, while the plain vector Peers in P2PPingResult is
  // written as [].
  FIELD(Addresses);
  FIELD(Latency);
}

VESTORIA_RECORD(P2PEnableParams) {}
VESTORIA_RECORD(P2PEnableResult) {}
VESTORIA_RECORD(P2PDisableParams) {}
VESTORIA_RECORD(P2PDisableResult) {}
VESTORIA_RECORD(P2PEnableTransfersParams) {}
VESTORIA_RECORD(P2PEnableTransfersResult) {}
VESTORIA_RECORD(P2PDisableTransfersParams) {}
VESTORIA_RECORD(P2PDisableTransfersResult) {}
VESTORIA_RECORD(P2PPingParams) {}

VESTORIA_RECORD(P2PPingResult) {
  FIELD(MyID).Json("myId");
  FIELD(Peers);
}

VESTORIA_RECORD(OculusRegisterDeviceParams) { FIELD(SerialNumber); }
VESTORIA_RECORD(OculusRegisterDeviceResult) { FIELD(ID).Json("id"); }
VESTORIA_RECORD(OculusGetCavesParams) { FIELD(DeviceID).Json("deviceId"); }
VESTORIA_RECORD(OculusGetCavesResult) { FIELD(Caves); }

VESTORIA_RECORD(OculusSetCaveParams) {
  // Identifier keys end in Id, not ID, so each is spelled out.
  FIELD(CaveID).Json("caveId");
  FIELD(DeviceID).Json("deviceId");
  FIELD(GameID).Json("gameId");
  FIELD(UploadID).Json("uploadId");
  FIELD(BuildID).Json("buildId");
  FIELD(InstalledSize);
  FIELD(InstallLocation);
  FIELD(State);
}

VESTORIA_RECORD(OculusSetCaveResult) {}

}  // namespace bolvind
