/*
 * Describes the profile and search records for JSON. Names with capitals in a row get their key
 * from Json; the others use the member name with its first letter lowered, as LastConnected to
 * lastConnected.
 */
#include "bolvind/types_profile.h"

#include "core/record/describe.h"

namespace bolvind {

VESTORIA_RECORD(Profile) {
  FIELD(ID).Json("id");
  FIELD(LastConnected);
  // A null User is still written, as null, so the key does not disappear.
  FIELD(User);
}

VESTORIA_RECORD(ProfileListParams) {}
VESTORIA_RECORD(ProfileListResult) { FIELD(Profiles); }
VESTORIA_RECORD(ProfileLoginWithAPIKeyParams) { FIELD(APIKey).Json("apiKey").Secret().Required(); }
VESTORIA_RECORD(ProfileLoginWithAPIKeyResult) { FIELD(Profile); }
VESTORIA_RECORD(ProfileForgetParams) { FIELD(ProfileID).Json("profileId").Required(); }
VESTORIA_RECORD(ProfileForgetResult) { FIELD(Success); }

VESTORIA_RECORD(ProfileDataPutParams) {
  FIELD(ProfileID).Json("profileId").Required();
  FIELD(Key).Required();
  FIELD(Value).Required();
}

VESTORIA_RECORD(ProfileDataPutResult) {}

VESTORIA_RECORD(ProfileDataGetParams) {
  FIELD(ProfileID).Json("profileId").Required();
  FIELD(Key).Required();
}

VESTORIA_RECORD(ProfileDataGetResult) {
  FIELD(OK).Json("ok");
  // Written even when OK is false, then as an empty text.
  FIELD(Value);
}

VESTORIA_RECORD(SearchGamesParams) {
  FIELD(ProfileID).Json("profileId").Required();
  FIELD(Query).Required();
}

VESTORIA_RECORD(SearchGamesResult) { FIELD(Games); }

VESTORIA_RECORD(SearchUsersParams) {
  FIELD(ProfileID).Json("profileId").Required();
  FIELD(Query).Required();
}

VESTORIA_RECORD(SearchUsersResult) { FIELD(Users); }

}  // namespace bolvind
