// Wrappers of the peer-to-peer and headset (Oculus) methods.
#pragma once

#include "bolvind/messages/wrapper.h"
#include "bolvind/types_p2p.h"

namespace bolvind::messages {

using P2PEnableType = ClientRequest<"P2P.Enable", P2PEnableParams, P2PEnableResult>;
// Enabling peer-to-peer and enabling transfers are two requests with separate records; the
// wrappers impose no order between them.
inline constexpr P2PEnableType P2PEnable{};
using P2PDisableType = ClientRequest<"P2P.Disable", P2PDisableParams, P2PDisableResult>;
inline constexpr P2PDisableType P2PDisable{};
using P2PEnableTransfersType = ClientRequest<"P2P.EnableTransfers", P2PEnableTransfersParams, P2PEnableTransfersResult>;
inline constexpr P2PEnableTransfersType P2PEnableTransfers{};
using P2PDisableTransfersType =
    ClientRequest<"P2P.DisableTransfers", P2PDisableTransfersParams, P2PDisableTransfersResult>;
inline constexpr P2PDisableTransfersType P2PDisableTransfers{};
using P2PPingType = ClientRequest<"P2P.Ping", P2PPingParams, P2PPingResult>;
// With "{}" as params and no peer node this answers "p2p not enabled": the request passes decoding
// and validation, and the failure comes from the handler.
inline constexpr P2PPingType P2PPing{};
using OculusRegisterDeviceType =
    ClientRequest<"Oculus.RegisterDevice", OculusRegisterDeviceParams, OculusRegisterDeviceResult>;
// The Oculus methods share this header with P2P but are registered by an endpoint package of their
// own, so both packages have to be registered.
inline constexpr OculusRegisterDeviceType OculusRegisterDevice{};
using OculusGetCavesType = ClientRequest<"Oculus.GetCaves", OculusGetCavesParams, OculusGetCavesResult>;
inline constexpr OculusGetCavesType OculusGetCaves{};
using OculusSetCaveType = ClientRequest<"Oculus.SetCave", OculusSetCaveParams, OculusSetCaveResult>;
inline constexpr OculusSetCaveType OculusSetCave{};

}  // namespace bolvind::messages
