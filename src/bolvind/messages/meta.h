// Wrappers of the meta, version, network, system and test methods.
#pragma once

#include "bolvind/messages/wrapper.h"
#include "bolvind/types_meta.h"

namespace bolvind::messages {

using MetaAuthenticateType = ClientRequest<"Meta.Authenticate", MetaAuthenticateParams, MetaAuthenticateResult>;
// First entry of the directory, so it is the name reported when none of the daemon's own methods
// are registered.
inline constexpr MetaAuthenticateType MetaAuthenticate{};
using MetaFlowType = ClientRequest<"Meta.Flow", MetaFlowParams, MetaFlowResult>;
inline constexpr MetaFlowType MetaFlow{};
using MetaShutdownType = ClientRequest<"Meta.Shutdown", MetaShutdownParams, MetaShutdownResult>;
inline constexpr MetaShutdownType MetaShutdown{};
using MetaFlowEstablishedType = Notification<"MetaFlowEstablished", MetaFlowEstablishedNotification>;
// Stands at index 3 of the directory, after the three Meta requests, and is a notification
// although its name has no dot; the directory test pins both.
inline constexpr MetaFlowEstablishedType MetaFlowEstablished{};
using VersionGetType = ClientRequest<"Version.Get", VersionGetParams, VersionGetResult>;
inline constexpr VersionGetType VersionGet{};
using NetworkSetSimulateOfflineType =
    ClientRequest<"Network.SetSimulateOffline", NetworkSetSimulateOfflineParams, NetworkSetSimulateOfflineResult>;
inline constexpr NetworkSetSimulateOfflineType NetworkSetSimulateOffline{};
using NetworkSetBandwidthThrottleType =
    ClientRequest<"Network.SetBandwidthThrottle", NetworkSetBandwidthThrottleParams, NetworkSetBandwidthThrottleResult>;
inline constexpr NetworkSetBandwidthThrottleType NetworkSetBandwidthThrottle{};
using SystemStatFSType = ClientRequest<"System.StatFS", SystemStatFSParams, SystemStatFSResult>;
// The eight client requests of this header are the ones the directory test registers by hand,
// because the family packages do not bring them.
inline constexpr SystemStatFSType SystemStatFS{};
using TestDoubleTwiceType = ClientRequest<"Test.DoubleTwice", TestDoubleTwiceParams, TestDoubleTwiceResult>;
inline constexpr TestDoubleTwiceType TestDoubleTwice{};
using TestDoubleType = ServerRequest<"Test.Double", TestDoubleParams, TestDoubleResult>;
// Runs against the direction of Test.DoubleTwice: the daemon calls it on the client, for example
// with TestDoubleParams{3}, so the daemon needs no handler.
inline constexpr TestDoubleType TestDouble{};

}  // namespace bolvind::messages
