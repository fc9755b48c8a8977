// Wrappers of the profile and search methods.
#pragma once

#include "bolvind/messages/wrapper.h"
#include "bolvind/types_profile.h"

namespace bolvind::messages {

using ProfileListType = ClientRequest<"Profile.List", ProfileListParams, ProfileListResult>;
// The seven requests here are served by two packages, profile and search; registering only one
// leaves gaps that stop the start-up.
inline constexpr ProfileListType ProfileList{};
using ProfileLoginWithAPIKeyType =
    ClientRequest<"Profile.LoginWithAPIKey", ProfileLoginWithAPIKeyParams, ProfileLoginWithAPIKeyResult>;
inline constexpr ProfileLoginWithAPIKeyType ProfileLoginWithAPIKey{};
using ProfileForgetType = ClientRequest<"Profile.Forget", ProfileForgetParams, ProfileForgetResult>;
// Comes before P2P.Ping in the directory, which is why the check names this one when both are
// missing.
inline constexpr ProfileForgetType ProfileForget{};
using ProfileDataPutType = ClientRequest<"Profile.Data.Put", ProfileDataPutParams, ProfileDataPutResult>;
inline constexpr ProfileDataPutType ProfileDataPut{};
using ProfileDataGetType = ClientRequest<"Profile.Data.Get", ProfileDataGetParams, ProfileDataGetResult>;
// Put and Get are tied together only by their handlers; the wrappers neither store nor compare the
// data.
inline constexpr ProfileDataGetType ProfileDataGet{};
using SearchGamesType = ClientRequest<"Search.Games", SearchGamesParams, SearchGamesResult>;
inline constexpr SearchGamesType SearchGames{};
using SearchUsersType = ClientRequest<"Search.Users", SearchUsersParams, SearchUsersResult>;
inline constexpr SearchUsersType SearchUsers{};

}  // namespace bolvind::messages
