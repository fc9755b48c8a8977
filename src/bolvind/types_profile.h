// Records of the profile and search methods, and the protocol Profile.
// Thread safety: value types.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bolvind/types_common.h"
#include "core/record/record.h"
#include "core/time.h"
#include "vestapi/records_catalog.h"

namespace bolvind {

// A stored login as the client sees it (copied from the database model of
// the same name).
struct Profile {
  int64_t ID = 0;                       // "id": the service user's id
  core::Time LastConnected;             // "lastConnected"
  std::shared_ptr<vestapi::User> User;  // "user": null without a user row
};
VESTORIA_RECORD_DECL(Profile);

struct ProfileListParams {};
VESTORIA_RECORD_DECL(ProfileListParams);

struct ProfileListResult {
  RecordList<bolvind::Profile> Profiles;  // "profiles": null when none
};
VESTORIA_RECORD_DECL(ProfileListResult);

struct ProfileLoginWithAPIKeyParams {
  std::string APIKey;  // "apiKey": required, masked in logs
};
VESTORIA_RECORD_DECL(ProfileLoginWithAPIKeyParams);

struct ProfileLoginWithAPIKeyResult {
  std::shared_ptr<bolvind::Profile> Profile;  // "profile"
};
VESTORIA_RECORD_DECL(ProfileLoginWithAPIKeyResult);

struct ProfileForgetParams {
  int64_t ProfileID = 0;  // "profileId": required
};
VESTORIA_RECORD_DECL(ProfileForgetParams);

struct ProfileForgetResult {
  bool Success = false;  // "success": always true
};
VESTORIA_RECORD_DECL(ProfileForgetResult);

struct ProfileDataPutParams {
  int64_t ProfileID = 0;  // "profileId": required
  std::string Key;        // "key": required
  std::string Value;      // "value": required
};
VESTORIA_RECORD_DECL(ProfileDataPutParams);
struct ProfileDataPutResult {};
VESTORIA_RECORD_DECL(ProfileDataPutResult);

struct ProfileDataGetParams {
  int64_t ProfileID = 0;  // "profileId": required
  std::string Key;        // "key": required
};
VESTORIA_RECORD_DECL(ProfileDataGetParams);

struct ProfileDataGetResult {
  bool OK = false;    // "ok": the entry exists
  std::string Value;  // "value": empty when !OK
};
VESTORIA_RECORD_DECL(ProfileDataGetResult);

struct SearchGamesParams {
  int64_t ProfileID = 0;  // "profileId": required
  std::string Query;      // "query": required
};
VESTORIA_RECORD_DECL(SearchGamesParams);

struct SearchGamesResult {
  RecordList<vestapi::Game> Games;  // "games": at most 16; null when none
};
VESTORIA_RECORD_DECL(SearchGamesResult);

struct SearchUsersParams {
  int64_t ProfileID = 0;  // "profileId": required
  std::string Query;      // "query": required
};
VESTORIA_RECORD_DECL(SearchUsersParams);

struct SearchUsersResult {
  RecordList<vestapi::User> Users;  // "users": at most 16; null when none
};
VESTORIA_RECORD_DECL(SearchUsersResult);

}  // namespace bolvind
