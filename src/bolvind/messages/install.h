// Wrappers of the install methods.
#pragma once

#include "bolvind/messages/wrapper.h"
#include "bolvind/types_install.h"

namespace bolvind::messages {

using GameFindUploadsType = ClientRequest<"Game.FindUploads", GameFindUploadsParams, GameFindUploadsResult>;
inline constexpr GameFindUploadsType GameFindUploads{};
using InstallQueueType = ClientRequest<"Install.Queue", InstallQueueParams, InstallQueueResult>;
// A handler may return the result, or an optional or shared_ptr of it. An empty one is answered
// "internal error: nil result for Install.Queue".
inline constexpr InstallQueueType InstallQueue{};
using InstallPlanType = ClientRequest<"Install.Plan", InstallPlanParams, InstallPlanResult>;
inline constexpr InstallPlanType InstallPlan{};
using CavesSetPinnedType = ClientRequest<"Caves.SetPinned", CavesSetPinnedParams, CavesSetPinnedResult>;
inline constexpr CavesSetPinnedType CavesSetPinned{};
using InstallPerformType = ClientRequest<"Install.Perform", InstallPerformParams, InstallPerformResult>;
inline constexpr InstallPerformType InstallPerform{};
using InstallCancelType = ClientRequest<"Install.Cancel", InstallCancelParams, InstallCancelResult>;
inline constexpr InstallCancelType InstallCancel{};
using UninstallPerformType = ClientRequest<"Uninstall.Perform", UninstallPerformParams, UninstallPerformResult>;
inline constexpr UninstallPerformType UninstallPerform{};
using InstallVersionSwitchQueueType =
    ClientRequest<"Install.VersionSwitch.Queue", InstallVersionSwitchQueueParams, InstallVersionSwitchQueueResult>;
// This dotted name is a client request and needs a handler in the daemon; the undotted
// InstallVersionSwitchPick below goes the other way.
inline constexpr InstallVersionSwitchQueueType InstallVersionSwitchQueue{};
using InstallVersionSwitchPickType =
    ServerRequest<"InstallVersionSwitchPick", InstallVersionSwitchPickParams, InstallVersionSwitchPickResult>;
// The daemon asks and the client answers, so a handler calls this with its own RequestContext and
// waits. The start-up check does not look for it.
inline constexpr InstallVersionSwitchPickType InstallVersionSwitchPick{};
using PickUploadType = ServerRequest<"PickUpload", PickUploadParams, PickUploadResult>;
// Call can throw the client's error reply, so a handler using it must be able to stop at this
// point.
inline constexpr PickUploadType PickUpload{};
using ProgressType = Notification<"Progress", ProgressNotification>;
inline constexpr ProgressType Progress{};
using TaskStartedType = Notification<"TaskStarted", TaskStartedNotification>;
inline constexpr TaskStartedType TaskStarted{};
using TaskSucceededType = Notification<"TaskSucceeded", TaskSucceededNotification>;
// TaskStarted and this are separate messages, and the wrappers do not enforce that one follows the
// other.
inline constexpr TaskSucceededType TaskSucceeded{};

}  // namespace bolvind::messages
