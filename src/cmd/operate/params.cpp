/*
 * Ties the C++ fields to the JSON keys a staged request is saved under, so a renamed key no longer
 * matches contexts already on disk.
 */
#include "cmd/operate/params.h"

#include "core/record/describe.h"

namespace cmd::operate {

VESTORIA_RECORD(GameAccess) {
  FIELD(APIKey).Json("api_key").Secret();
  FIELD(Credentials).Json("credentials");
}

VESTORIA_RECORD(InstallParams) {
  FIELD(StagingFolder).Json("stagingFolder");
  FIELD(Reason).Json("reason");
  FIELD(CaveID).Json("caveId");
  FIELD(InstallFolderName).Json("installFolderName");
  FIELD(InstallLocationID).Json("installLocationID");
  FIELD(InstallFolder).Json("installFolder");
  FIELD(NoCave).Json("noCave");
  FIELD(Game).Json("game");
  FIELD(Upload).Json("upload");
  FIELD(Build).Json("build");
  FIELD(IgnoreInstallers).Json("ignoreInstallers").OmitEmpty();
  // Holds a whole GameAccess, so the game's own credentials sit one level deeper, under
  // credentials.credentials.
  FIELD(Access).Json("credentials");
}

}  // namespace cmd::operate
