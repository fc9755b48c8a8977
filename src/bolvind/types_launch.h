// Records of the launch methods and of the app manifest. Thread safety:
// value types.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bolvind/types_common.h"
#include "core/record/record.h"

namespace bolvind {

// An action's texts in one language.
struct ActionLocale {
  std::string Name;  // "name"
};
VESTORIA_RECORD_DECL(ActionLocale);

// One launchable entry of the app manifest.
struct Action {
  std::string Name;             // "name"
  std::string Path;             // "path": absolute, or relative to the install folder; "{{EXT}}" expands
  std::string Icon;             // "icon", may be absent
  ValueList<std::string> Args;  // "args", may be absent
  bool Sandbox = false;         // "sandbox", may be absent
  std::string Scope;            // "scope", may be absent ("profile:me")
  bool Console = false;         // "console", may be absent
  std::string Platform;         // "platform", may be absent: "osx", "windows", "linux"
  std::map<std::string, bolvind::ActionLocale> Locales;  // "locales", may be absent
};
VESTORIA_RECORD_DECL(Action);

// A prerequisite (redistributable) a game needs.
struct Prereq {
  std::string Name;  // "name": its name in the redistributables registry
};
VESTORIA_RECORD_DECL(Prereq);

// The app manifest of an install folder.
struct Manifest {
  RecordList<bolvind::Action> Actions;  // "actions", in file order
  RecordList<bolvind::Prereq> Prereqs;  // "prereqs", may be absent
};
VESTORIA_RECORD_DECL(Manifest);

// The state of one prerequisite in the prerequisite installer's lines.
using PrereqStatus = std::string;
inline constexpr std::string_view kPrereqStatusInstalling = "installing";
inline constexpr std::string_view kPrereqStatusDone = "done";

struct LaunchParams {
  std::string CaveID;         // "caveId": required
  std::string PrereqsDir;     // "prereqsDir": required
  bool ForcePrereqs = false;  // "forcePrereqs", may be absent
  bool Sandbox = false;       // "sandbox", may be absent
  std::string LaunchArgs;     // "launchArgs", may be absent
};
VESTORIA_RECORD_DECL(LaunchParams);
struct LaunchResult {};
VESTORIA_RECORD_DECL(LaunchResult);

// Daemon to client requests of a launch.

struct AcceptLicenseParams {
  std::string Text;  // "text": the whole agreement
};
VESTORIA_RECORD_DECL(AcceptLicenseParams);

struct AcceptLicenseResult {
  bool Accept = false;  // "accept"
};
VESTORIA_RECORD_DECL(AcceptLicenseResult);

struct PickManifestActionParams {
  RecordList<bolvind::Action> Actions;  // "actions": required
};
VESTORIA_RECORD_DECL(PickManifestActionParams);

struct PickManifestActionResult {
  int64_t Index = 0;  // "index": from 0; negative aborts
};
VESTORIA_RECORD_DECL(PickManifestActionResult);

struct ShellLaunchParams {
  std::string ItemPath;  // "itemPath": required
};
VESTORIA_RECORD_DECL(ShellLaunchParams);
struct ShellLaunchResult {};
VESTORIA_RECORD_DECL(ShellLaunchResult);

struct HTMLLaunchParams {
  std::string RootFolder;                                 // "rootFolder": required
  std::string IndexPath;                                  // "indexPath": required, relative to RootFolder
  ValueList<std::string> Args;                            // "args"
  std::optional<std::map<std::string, std::string>> Env;  // "env": may hold an API key, masked in logs
};
VESTORIA_RECORD_DECL(HTMLLaunchParams);
struct HTMLLaunchResult {};
VESTORIA_RECORD_DECL(HTMLLaunchResult);

struct URLLaunchParams {
  std::string URL;  // "url": required
};
VESTORIA_RECORD_DECL(URLLaunchParams);
struct URLLaunchResult {};
VESTORIA_RECORD_DECL(URLLaunchResult);

struct AllowSandboxSetupParams {};
VESTORIA_RECORD_DECL(AllowSandboxSetupParams);

struct AllowSandboxSetupResult {
  bool Allow = false;  // "allow"
};
VESTORIA_RECORD_DECL(AllowSandboxSetupResult);

// Notifications of a running game; PID is absent for HTML launches.
struct LaunchRunningNotification {
  int64_t PID = 0;  // "pid", may be absent
};
VESTORIA_RECORD_DECL(LaunchRunningNotification);

struct LaunchExitedNotification {
  int64_t PID = 0;  // "pid", may be absent
};
VESTORIA_RECORD_DECL(LaunchExitedNotification);

}  // namespace bolvind
