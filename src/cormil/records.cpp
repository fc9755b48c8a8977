// Record descriptions of cormil.h.
#include "cormil/cormil.h"
#include "core/record/describe.h"

namespace cormil {

// Name, version and type are written even when empty; the other three keys are left out then.
VESTORIA_RECORD(AssemblyIdentity) {
  FIELD(Name).Json("name");
  FIELD(Version).Json("version");
  FIELD(Type).Json("type");
  FIELD(ProcessorArchitecture).Json("processorArchitecture").OmitEmpty();
  FIELD(Language).Json("language").OmitEmpty();
  FIELD(PublicKeyToken).Json("publicKeyToken").OmitEmpty();
}

VESTORIA_RECORD(AssemblyInfo) {
  FIELD(Identity).Json("identity");
  FIELD(Description).Json("description");
  FIELD(RequestedExecutionLevel).Json("requestedExecutionLevel").OmitEmpty();
}

// No field here is marked OmitEmpty, so a reader of the JSON finds the same five keys whether or
// not the probe filled them.
VESTORIA_RECORD(PeInfo) {
  FIELD(Arch).Json("arch");
  FIELD(VersionProperties).Json("versionProperties");
  FIELD(AssemblyInfo).Json("assemblyInfo");
  FIELD(DependentAssemblies).Json("dependentAssemblies");
  FIELD(Imports).Json("imports");
}

}  // namespace cormil
