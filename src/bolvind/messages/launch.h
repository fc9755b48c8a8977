// Wrappers of the launch methods.
#pragma once

#include "bolvind/messages/wrapper.h"
#include "bolvind/types_launch.h"

namespace bolvind::messages {

using LaunchType = ClientRequest<"Launch", LaunchParams, LaunchResult>;
// The only client request of this header; the other wrappers here are used by the daemon to talk
// back to the client.
inline constexpr LaunchType Launch{};
using LaunchRunningType = Notification<"LaunchRunning", LaunchRunningNotification>;
inline constexpr LaunchRunningType LaunchRunning{};
using LaunchExitedType = Notification<"LaunchExited", LaunchExitedNotification>;
inline constexpr LaunchExitedType LaunchExited{};
using AcceptLicenseType = ServerRequest<"AcceptLicense", AcceptLicenseParams, AcceptLicenseResult>;
// Call returns only once the client has answered, so the handler should not hold anything that the
// answer depends on.
inline constexpr AcceptLicenseType AcceptLicense{};
using PickManifestActionType = ServerRequest<"PickManifestAction", PickManifestActionParams, PickManifestActionResult>;
inline constexpr PickManifestActionType PickManifestAction{};
using ShellLaunchType = ServerRequest<"ShellLaunch", ShellLaunchParams, ShellLaunchResult>;
inline constexpr ShellLaunchType ShellLaunch{};
using HTMLLaunchType = ServerRequest<"HTMLLaunch", HTMLLaunchParams, HTMLLaunchResult>;
// ShellLaunch, HTMLLaunch and URLLaunch each have their own records, so the daemon picks the
// wrapper, not a field in a common message.
inline constexpr HTMLLaunchType HTMLLaunch{};
using URLLaunchType = ServerRequest<"URLLaunch", URLLaunchParams, URLLaunchResult>;
inline constexpr URLLaunchType URLLaunch{};
using AllowSandboxSetupType = ServerRequest<"AllowSandboxSetup", AllowSandboxSetupParams, AllowSandboxSetupResult>;
// Sixth of the ten server requests counted by the directory test to live in this header.
inline constexpr AllowSandboxSetupType AllowSandboxSetup{};

}  // namespace bolvind::messages
