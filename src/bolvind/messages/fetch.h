// Wrappers of the fetch methods.
#pragma once

#include "bolvind/messages/wrapper.h"
#include "bolvind/types_fetch.h"

namespace bolvind::messages {

using FetchGameType = ClientRequest<"Fetch.Game", FetchGameParams, FetchGameResult>;
// All fifteen wrappers of this header are client requests, so each one needs a handler before
// EnsureAllRequests lets the daemon start.
inline constexpr FetchGameType FetchGame{};
using FetchShardsType = ClientRequest<"Fetch.Shards", FetchShardsParams, FetchShardsResult>;
inline constexpr FetchShardsType FetchShards{};
using FetchDownloadKeyType = ClientRequest<"Fetch.DownloadKey", FetchDownloadKeyParams, FetchDownloadKeyResult>;
inline constexpr FetchDownloadKeyType FetchDownloadKey{};
using FetchGameUploadsType = ClientRequest<"Fetch.GameUploads", FetchGameUploadsParams, FetchGameUploadsResult>;
inline constexpr FetchGameUploadsType FetchGameUploads{};
using FetchUserType = ClientRequest<"Fetch.User", FetchUserParams, FetchUserResult>;
inline constexpr FetchUserType FetchUser{};
using FetchSaleType = ClientRequest<"Fetch.Sale", FetchSaleParams, FetchSaleResult>;
inline constexpr FetchSaleType FetchSale{};
using FetchCollectionType = ClientRequest<"Fetch.Collection", FetchCollectionParams, FetchCollectionResult>;
// "Fetch.Collection" and "Fetch.Collection.Games" are looked up as whole names; a handler for one
// does not serve the other.
inline constexpr FetchCollectionType FetchCollection{};
using FetchCollectionGamesType =
    ClientRequest<"Fetch.Collection.Games", FetchCollectionGamesParams, FetchCollectionGamesResult>;
inline constexpr FetchCollectionGamesType FetchCollectionGames{};
using FetchProfileCollectionsType =
    ClientRequest<"Fetch.ProfileCollections", FetchProfileCollectionsParams, FetchProfileCollectionsResult>;
inline constexpr FetchProfileCollectionsType FetchProfileCollections{};
using FetchProfileGamesType = ClientRequest<"Fetch.ProfileGames", FetchProfileGamesParams, FetchProfileGamesResult>;
inline constexpr FetchProfileGamesType FetchProfileGames{};
using FetchProfileOwnedKeysType =
    ClientRequest<"Fetch.ProfileOwnedKeys", FetchProfileOwnedKeysParams, FetchProfileOwnedKeysResult>;
inline constexpr FetchProfileOwnedKeysType FetchProfileOwnedKeys{};
using FetchCommonsType = ClientRequest<"Fetch.Commons", FetchCommonsParams, FetchCommonsResult>;
inline constexpr FetchCommonsType FetchCommons{};
using FetchCavesType = ClientRequest<"Fetch.Caves", FetchCavesParams, FetchCavesResult>;
// One letter apart from Fetch.Cave, but with its own record types: a handler written for the
// other's params does not compile here.
inline constexpr FetchCavesType FetchCaves{};
using FetchCaveType = ClientRequest<"Fetch.Cave", FetchCaveParams, FetchCaveResult>;
// The directory test leans on this method twice: removing its handler must be reported by name,
// and "{}" as params must be answered "caveId: cannot be blank."
inline constexpr FetchCaveType FetchCave{};
using FetchExpireAllType = ClientRequest<"Fetch.ExpireAll", FetchExpireAllParams, FetchExpireAllResult>;
// The params member is required even when there is nothing to say: leaving it out fails with
// "missing params", while "{}" goes on to decoding and validation.
inline constexpr FetchExpireAllType FetchExpireAll{};

}  // namespace bolvind::messages
