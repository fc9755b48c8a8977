/*
 * Describes the members of these records for JSON, in the order they are written. A key is the
 * member name with its first letter lowered, as VersionString to versionString, unless Json sets
 * another.
 */
#include "bolvind/types_meta.h"

#include "core/record/describe.h"

namespace bolvind {

VESTORIA_RECORD(MetaFlowEstablishedNotification) { FIELD(PID).Json("pid"); }
// Secret leaves the JSON alone: the text is written there in full.
VESTORIA_RECORD(MetaAuthenticateParams) { FIELD(Secret).Secret(); }
VESTORIA_RECORD(MetaAuthenticateResult) { FIELD(OK).Json("ok"); }
VESTORIA_RECORD(MetaFlowParams) {}
VESTORIA_RECORD(MetaFlowResult) {}
VESTORIA_RECORD(MetaShutdownParams) {}
VESTORIA_RECORD(MetaShutdownResult) {}
VESTORIA_RECORD(VersionGetParams) {}

VESTORIA_RECORD(VersionGetResult) {
  FIELD(Version);
  FIELD(VersionString);
}

VESTORIA_RECORD(NetworkSetSimulateOfflineParams) { FIELD(Enabled); }
VESTORIA_RECORD(NetworkSetSimulateOfflineResult) {}

VESTORIA_RECORD(NetworkSetBandwidthThrottleParams) {
  FIELD(Enabled);
  FIELD(Rate);
}

VESTORIA_RECORD(NetworkSetBandwidthThrottleResult) {}
// Required does not stop an empty Path from being written.
VESTORIA_RECORD(SystemStatFSParams) { FIELD(Path).Required(); }

VESTORIA_RECORD(SystemStatFSResult) {
  FIELD(FreeSize);
  FIELD(TotalSize);
}

VESTORIA_RECORD(TestDoubleTwiceParams) { FIELD(Number).Required(); }
VESTORIA_RECORD(TestDoubleTwiceResult) { FIELD(Number); }
VESTORIA_RECORD(TestDoubleParams) { FIELD(Number).Required(); }
VESTORIA_RECORD(TestDoubleResult) { FIELD(Number); }

}  // namespace bolvind
