// Records of the peer-to-peer and headset (Oculus) methods, and the
// protocol PeerInfo. Thread safety: value types.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bolvind/types_common.h"
#include "core/record/record.h"
#include "database/models/records.h"

namespace bolvind {

// One peer that answered a ping (a copy of the node's record).
struct PeerInfo {
  std::string ID;                    // "id": base58 peer id
  ValueList<std::string> Addresses;  // "addresses": multiaddress texts
  int64_t Latency = 0;               // "latency": moving average round trip, ns
};
VESTORIA_RECORD_DECL(PeerInfo);

struct P2PEnableParams {};
VESTORIA_RECORD_DECL(P2PEnableParams);
struct P2PEnableResult {};
VESTORIA_RECORD_DECL(P2PEnableResult);
struct P2PDisableParams {};
VESTORIA_RECORD_DECL(P2PDisableParams);
struct P2PDisableResult {};
VESTORIA_RECORD_DECL(P2PDisableResult);
struct P2PEnableTransfersParams {};
VESTORIA_RECORD_DECL(P2PEnableTransfersParams);
struct P2PEnableTransfersResult {};
VESTORIA_RECORD_DECL(P2PEnableTransfersResult);
struct P2PDisableTransfersParams {};
VESTORIA_RECORD_DECL(P2PDisableTransfersParams);
struct P2PDisableTransfersResult {};
VESTORIA_RECORD_DECL(P2PDisableTransfersResult);
struct P2PPingParams {};
VESTORIA_RECORD_DECL(P2PPingParams);

struct P2PPingResult {
  std::string MyID;                                       // "myId"
  std::vector<std::shared_ptr<bolvind::PeerInfo>> Peers;  // "peers": [] when none answered
};
VESTORIA_RECORD_DECL(P2PPingResult);

struct OculusRegisterDeviceParams {
  std::string SerialNumber;  // "serialNumber"
};
VESTORIA_RECORD_DECL(OculusRegisterDeviceParams);

struct OculusRegisterDeviceResult {
  std::string ID;  // "id": UUIDv4 text
};
VESTORIA_RECORD_DECL(OculusRegisterDeviceResult);

struct OculusGetCavesParams {
  std::string DeviceID;  // "deviceId"
};
VESTORIA_RECORD_DECL(OculusGetCavesParams);

struct OculusGetCavesResult {
  RecordList<models::OculusCave> Caves;  // "caves": newest first; null when none
};
VESTORIA_RECORD_DECL(OculusGetCavesResult);

struct OculusSetCaveParams {
  std::string CaveID;           // "caveId": empty creates a new install
  std::string DeviceID;         // "deviceId"
  int64_t GameID = 0;           // "gameId"
  int64_t UploadID = 0;         // "uploadId"
  int64_t BuildID = 0;          // "buildId"
  int64_t InstalledSize = 0;    // "installedSize"
  std::string InstallLocation;  // "installLocation"
  std::string State;            // "state": free text
};
VESTORIA_RECORD_DECL(OculusSetCaveParams);
struct OculusSetCaveResult {};
VESTORIA_RECORD_DECL(OculusSetCaveResult);

}  // namespace bolvind
