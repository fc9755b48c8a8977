// The catalogue and profile endpoints.
#include "vestapi/catalogue.h"

#include <fmt/format.h>

#include "core/record/describe.h"
#include "vestapi/client.h"

namespace vestapi {

// Each description ties a response's members to the JSON keys of the reply, and Get and Post fill
// the response through it. Keep the keys in step with the service: a member whose key is not in
// the reply keeps its zero value.
VESTORIA_RECORD(GetCollectionResponse) { FIELD(Collection).Json("collection"); }
VESTORIA_RECORD(GetCollectionGamesResponse) {
  FIELD(Page).Json("page");
  FIELD(PerPage).Json("perPage");
  FIELD(CollectionGames).Json("collectionGames");
}
VESTORIA_RECORD(GetGameResponse) { FIELD(Game).Json("game"); }
VESTORIA_RECORD(SubkeyResponse) {
  // Marked secret because this is a usable credential, unlike the expiry text beside it.
  FIELD(Key).Json("key").Secret();
  FIELD(ExpiresAt).Json("expiresAt");
}
VESTORIA_RECORD(GetProfileResponse) { FIELD(User).Json("user"); }
// Games is optional here, so a reply without a list stays distinct from one with an empty list.
VESTORIA_RECORD(ListProfileGamesResponse) { FIELD(Games).Json("games"); }
VESTORIA_RECORD(GetECDSAKeyResponse) { FIELD(Key).Json("key"); }
VESTORIA_RECORD(GetPeersResponse) { FIELD(Peers).Json("peers"); }
// Has no fields to read, but the description lets the call go through Post like the others, so
// errors are still reported by exception.
VESTORIA_RECORD(PostPeerInfoResponse) {}
VESTORIA_RECORD(ListProfileOwnedKeysResponse) {
  FIELD(Page).Json("page");
  FIELD(PerPage).Json("perPage");
  FIELD(OwnedKeys).Json("ownedKeys");
}
VESTORIA_RECORD(ListProfileCollectionsResponse) { FIELD(Collections).Json("collections"); }
VESTORIA_RECORD(SearchGamesResponse) {
  FIELD(Page).Json("page");
  FIELD(PerPage).Json("perPage");
  FIELD(Games).Json("games");
}
VESTORIA_RECORD(SearchUsersResponse) {
  FIELD(Page).Json("page");
  FIELD(PerPage).Json("perPage");
  FIELD(Users).Json("users");
}
VESTORIA_RECORD(GetUserResponse) { FIELD(User).Json("user"); }

// Valid because only Client can construct this base: the constructor is private and Client is its
// friend.
const Client& CatalogueCalls::Self() const { return static_cast<const Client&>(*this); }

GetCollectionResponse CatalogueCalls::GetCollection(const GetCollectionParams& params) const {
  GetCollectionResponse r;
  Self().NewQuery(fmt::format("/collections/{}", params.CollectionID)).Get(&r);
  return r;
}

GetCollectionGamesResponse CatalogueCalls::GetCollectionGames(const GetCollectionGamesParams& params) const {
  GetCollectionGamesResponse r;
  Query q = Self().NewQuery(fmt::format("/collections/{}/collection-games", params.CollectionID));
  // Page 0 means no choice was made, so the key is left out and the service picks the page. Page 2
  // is sent as "page=2".
  q.AddInt64IfNonZero("page", params.Page);
  q.Get(&r);
  return r;
}

GetGameResponse CatalogueCalls::GetGame(const GetGameParams& params) const {
  GetGameResponse r;
  // A game may be named by number or UUID, so the text goes through PathSegment rather than
  // straight into the path.
  Query q = Self().NewQuery("/games/" + PathSegment(params.GameID));
  q.AddGameCredentials(params.Credentials);
  q.Get(&r);
  return r;
}

SubkeyResponse CatalogueCalls::Subkey(const SubkeyParams& params) const {
  SubkeyResponse r;
  Query q = Self().NewQuery("/credentials/subkey");
  // Added without a zero check, unlike the page keys, so a caller must set GameID: its default of
  // 0 is not filtered out here.
  q.AddInt64("game_id", params.GameID);
  q.AddString("scope", params.Scope);
  q.Post(&r);
  return r;
}

GetProfileResponse CatalogueCalls::GetProfile() const {
  GetProfileResponse r;
  Self().NewQuery("/profile").Get(&r);
  return r;
}

ListProfileGamesResponse CatalogueCalls::ListProfileGames() const {
  ListProfileGamesResponse r;
  // Takes no parameters: the account is the one the client's key belongs to, as with the other
  // profile calls.
  Self().NewQuery("/profile/games").Get(&r);
  return r;
}

ListProfileOwnedKeysResponse CatalogueCalls::ListProfileOwnedKeys(const ListProfileOwnedKeysParams& params) const {
  ListProfileOwnedKeysResponse r;
  Query q = Self().NewQuery("/profile/owned-keys");
  q.AddInt64IfNonZero("page", params.Page);
  q.Get(&r);
  return r;
}

ListProfileCollectionsResponse CatalogueCalls::ListProfileCollections() const {
  ListProfileCollectionsResponse r;
  Self().NewQuery("/profile/collections").Get(&r);
  return r;
}

GetECDSAKeyResponse CatalogueCalls::GetECDSAKey() const {
  GetECDSAKeyResponse r;
  Self().NewQuery("/profile/ecdsa-key").Get(&r);
  return r;
}

GetPeersResponse CatalogueCalls::GetPeers() const {
  GetPeersResponse r;
  Self().NewQuery("/profile/peers").Get(&r);
  return r;
}

PostPeerInfoResponse CatalogueCalls::PostPeerInfo(const PostPeerInfoParams& params) const {
  PostPeerInfoResponse r;
  Query q = Self().NewQuery("/profile/peer-info");
  q.AddString("public_key", params.PeerInfo.PublicKey);
  // Repeats the key once per address and keeps their order, so two addresses give two
  // "multi_addrs" entries after "public_key".
  q.AddStrings("multi_addrs", params.PeerInfo.MultiAddrs);
  q.Post(&r);
  return r;
}

SearchGamesResponse CatalogueCalls::SearchGames(const SearchGamesParams& params) const {
  SearchGamesResponse r;
  Query q = Self().NewQuery("/search/games");
  // The search text is sent even when empty, while the page is dropped when 0. A search for
  // "chess" with page 0 therefore carries the query key alone.
  q.AddString("query", params.Query);
  q.AddInt64IfNonZero("page", params.Page);
  q.Get(&r);
  return r;
}

SearchUsersResponse CatalogueCalls::SearchUsers(const SearchUsersParams& params) const {
  SearchUsersResponse r;
  Query q = Self().NewQuery("/search/users");
  // Same key rules as SearchGames; only the path and the type of the results differ.
  q.AddString("query", params.Query);
  q.AddInt64IfNonZero("page", params.Page);
  q.Get(&r);
  return r;
}

GetUserResponse CatalogueCalls::GetUser(const GetUserParams& params) const {
  GetUserResponse r;
  // UserID is an integer, so it can be formatted into the path without PathSegment.
  Self().NewQuery(fmt::format("/users/{}", params.UserID)).Get(&r);
  return r;
}

}  // namespace vestapi
