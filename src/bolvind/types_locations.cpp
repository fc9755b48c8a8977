/*
 * Binds the install-location records, including the summary that fetch answers reuse, to their
 * JSON keys.
 */
#include "bolvind/types_locations.h"

#include "core/record/describe.h"

namespace bolvind {

VESTORIA_RECORD(InstallLocationSizeInfo) {
  FIELD(InstalledSize);
  FIELD(FreeSize);
  FIELD(TotalSize);
}

VESTORIA_RECORD(InstallLocationSummary) {
  FIELD(ID).Json("id");
  FIELD(Path);
  // Only a null SizeInfo is left out; inside it the sizes have no OmitEmpty, so a 0 or the -1 of a
  // failed query still reaches the client.
  FIELD(SizeInfo).OmitEmpty();
}

VESTORIA_RECORD(InstallLocationsListParams) {}
VESTORIA_RECORD(InstallLocationsListResult) { FIELD(InstallLocations); }

VESTORIA_RECORD(InstallLocationsAddParams) {
  // Not Required, because an empty id asks for a new UUIDv4.
  FIELD(ID).Json("id");
  FIELD(Path).Required();
}

// Without OmitEmpty the key stays, as null, when the location already existed.
VESTORIA_RECORD(InstallLocationsAddResult) { FIELD(InstallLocation); }
VESTORIA_RECORD(InstallLocationsRemoveParams) { FIELD(ID).Json("id").Required(); }
VESTORIA_RECORD(InstallLocationsRemoveResult) {}
VESTORIA_RECORD(InstallLocationsGetByIDParams) { FIELD(ID).Json("id").Required(); }
VESTORIA_RECORD(InstallLocationsGetByIDResult) { FIELD(InstallLocation); }
VESTORIA_RECORD(InstallLocationsScanParams) { FIELD(LegacyMarketPath); }

VESTORIA_RECORD(InstallLocationsScanResult) {
  FIELD(NumFoundItems);
  FIELD(NumImportedItems);
}

VESTORIA_RECORD(InstallLocationsScanConfirmImportParams) { FIELD(NumItems).Required(); }
VESTORIA_RECORD(InstallLocationsScanConfirmImportResult) { FIELD(Confirm); }
VESTORIA_RECORD(InstallLocationsScanYieldNotification) { FIELD(Game); }

}  // namespace bolvind
