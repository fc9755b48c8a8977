/*
 * Describes the fields of the prerequisite registry and install-plan records for the record layer,
 * which DecodeRegistry then uses to turn JSON text into a RedistRegistry. A field and its
 * description have to change together with the struct it belongs to. OmitEmpty fields are left out
 * of the written JSON when they hold nothing.
 */
#include "redist/redist.h"

#include "core/record/describe.h"
#include "core/record/json.h"

namespace redist {

VESTORIA_RECORD(ExitCode) {
  FIELD(Code);
  FIELD(Success);
  FIELD(Message);
}

VESTORIA_RECORD(RedistEntryWindows) {
  FIELD(Command);
  FIELD(Elevate);
  FIELD(Args);
  FIELD(RegistryKeys).OmitEmpty();
  // The JSON name is spelled out because lower-casing just the first letter, as in registryKeys,
  // would give "dLLs".
  FIELD(DLLs).Json("dlls").OmitEmpty();
  FIELD(ExitCodes).OmitEmpty();
}

VESTORIA_RECORD(LinuxSanityCheck) {
  FIELD(Command);
  FIELD(Args);
}

VESTORIA_RECORD(RedistEntryLinux) {
  FIELD(Type);
  FIELD(EnsureExecutable).OmitEmpty();
  FIELD(EnsureSuidRoot).OmitEmpty();
  FIELD(SanityChecks).OmitEmpty();
}

VESTORIA_RECORD(RedistEntryOSX) {}

VESTORIA_RECORD(RedistEntry) {
  FIELD(FullName);
  FIELD(Platforms);
  FIELD(Version);
  FIELD(Arch);
  FIELD(Windows).OmitEmpty();
  FIELD(Linux).OmitEmpty();
  FIELD(OSX).Json("osx").OmitEmpty();
  FIELD(Command);
  FIELD(Elevate);
  FIELD(Args).OmitEmpty();
  FIELD(RegistryKeys).OmitEmpty();
  FIELD(DLLs).Json("dlls").OmitEmpty();
  FIELD(ExitCodes).OmitEmpty();
}

VESTORIA_RECORD(RedistRegistry) { FIELD(Entries); }

VESTORIA_RECORD(NamedRedistEntry) {
  FIELD(Name);
  FIELD(Entry);
}

VESTORIA_RECORD(PrereqTask) {
  FIELD(Name);
  FIELD(WorkDir);
  FIELD(Info);
}

VESTORIA_RECORD(PrereqPlan) { FIELD(Tasks); }

VESTORIA_RECORD(PrereqState) {
  FIELD(Type);
  FIELD(Name);
  FIELD(Status);
}

RedistRegistry DecodeRegistry(std::string_view json) { return core::record::FromJSON<RedistRegistry>(json); }

}  // namespace redist
