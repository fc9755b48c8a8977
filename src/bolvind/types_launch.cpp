/*
 * Binds the launch records and the app manifest to JSON keys, with the same lowered-first-letter
 * default, so ID, URL and PID members need a Json name.
 */
#include "bolvind/types_launch.h"

#include "core/record/describe.h"

namespace bolvind {

VESTORIA_RECORD(ActionLocale) { FIELD(Name); }

VESTORIA_RECORD(Action) {
  FIELD(Name);
  FIELD(Path);
  // From here on, empty members are left out: an action with only Name "Play" and Path "game.exe"
  // is written with just "name" and "path".
  FIELD(Icon).OmitEmpty();
  FIELD(Args).OmitEmpty();
  FIELD(Sandbox).OmitEmpty();
  FIELD(Scope).OmitEmpty();
  FIELD(Console).OmitEmpty();
  FIELD(Platform).OmitEmpty();
  FIELD(Locales).OmitEmpty();
}

VESTORIA_RECORD(Prereq) { FIELD(Name); }

VESTORIA_RECORD(Manifest) {
  FIELD(Actions);
  FIELD(Prereqs).OmitEmpty();
}

VESTORIA_RECORD(LaunchParams) {
  FIELD(CaveID).Json("caveId").Required();
  FIELD(PrereqsDir).Required();
  FIELD(ForcePrereqs).OmitEmpty();
  FIELD(Sandbox).OmitEmpty();
  FIELD(LaunchArgs).OmitEmpty();
}

VESTORIA_RECORD(LaunchResult) {}
VESTORIA_RECORD(AcceptLicenseParams) { FIELD(Text); }
VESTORIA_RECORD(AcceptLicenseResult) { FIELD(Accept); }
VESTORIA_RECORD(PickManifestActionParams) { FIELD(Actions).Required(); }
VESTORIA_RECORD(PickManifestActionResult) { FIELD(Index); }
VESTORIA_RECORD(ShellLaunchParams) { FIELD(ItemPath).Required(); }
VESTORIA_RECORD(ShellLaunchResult) {}

VESTORIA_RECORD(HTMLLaunchParams) {
  FIELD(RootFolder).Required();
  FIELD(IndexPath).Required();
  FIELD(Args);
  // Secret masks the values in logs, since the environment may hold an API key.
  FIELD(Env).Secret();
}

VESTORIA_RECORD(HTMLLaunchResult) {}
VESTORIA_RECORD(URLLaunchParams) { FIELD(URL).Json("url").Required(); }
VESTORIA_RECORD(URLLaunchResult) {}
VESTORIA_RECORD(AllowSandboxSetupParams) {}
VESTORIA_RECORD(AllowSandboxSetupResult) { FIELD(Allow); }
// A PID of 0 is left out, which is how an HTML launch appears; clients must accept a missing
// "pid".
VESTORIA_RECORD(LaunchRunningNotification) { FIELD(PID).Json("pid").OmitEmpty(); }
VESTORIA_RECORD(LaunchExitedNotification) { FIELD(PID).Json("pid").OmitEmpty(); }

}  // namespace bolvind
