// The catalogue and profile endpoints of the web API: collections, games,
// the profile with its games, owned keys and collections, users, search,
// short-lived keys and the organisation's peer registry and signing key.
//
// Each operation is a method of Client (client.h), inherited from
// CatalogueCalls: it sends one request (GET keys in the query string, POST
// keys as a form, in the order listed) and answers the decoded reply. Every
// operation throws what Client::GetResponse and the others throw (transport
// errors, "Server error: ...", an APIError, a decode error); on success the
// fields the reply did not carry keep their zero values. "page" is sent only
// when not 0, the game credentials only when set.
//
// Thread safety: any number of operations may run at once on one client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.h"
#include "vestapi/records.h"

namespace vestapi {

class Client;

struct GetCollectionParams {
  int64_t CollectionID = 0;
};
struct GetCollectionGamesParams {
  int64_t CollectionID = 0;
  int64_t Page = 0;
};
struct GetGameParams {
  std::string GameID;  // a numeric id or a UUID
  GameCredentials Credentials;
};
struct SubkeyParams {
  int64_t GameID = 0;
  std::string Scope;
};
struct ListProfileOwnedKeysParams {
  int64_t Page = 0;
};
struct SearchGamesParams {
  std::string Query;
  int64_t Page = 0;
};
struct SearchUsersParams {
  std::string Query;
  int64_t Page = 0;
};
struct GetUserParams {
  int64_t UserID = 0;
};
struct PostPeerInfoParams {
  vestapi::PeerInfo PeerInfo;
};

struct GetCollectionResponse {
  std::shared_ptr<vestapi::Collection> Collection;  // "collection"
};
VESTORIA_RECORD_DECL(GetCollectionResponse);
struct GetCollectionGamesResponse {
  int64_t Page = 0;     // "page"
  int64_t PerPage = 0;  // "perPage"
  std::vector<std::shared_ptr<CollectionGame>> CollectionGames;  // "collectionGames"
};
VESTORIA_RECORD_DECL(GetCollectionGamesResponse);
struct GetGameResponse {
  std::shared_ptr<vestapi::Game> Game;  // "game"
};
VESTORIA_RECORD_DECL(GetGameResponse);
// Key is a secret; ExpiresAt is the text the service sent.
struct SubkeyResponse {
  std::string Key;        // "key"
  std::string ExpiresAt;  // "expiresAt"
};
VESTORIA_RECORD_DECL(SubkeyResponse);
struct GetProfileResponse {
  std::shared_ptr<vestapi::User> User;  // "user"
};
VESTORIA_RECORD_DECL(GetProfileResponse);
struct ListProfileGamesResponse {
  std::optional<std::vector<std::shared_ptr<Game>>> Games;  // "games"; absent when the reply has no list
};
VESTORIA_RECORD_DECL(ListProfileGamesResponse);
struct GetECDSAKeyResponse {
  ECDSAKey Key;  // "key"
};
VESTORIA_RECORD_DECL(GetECDSAKeyResponse);
struct GetPeersResponse {
  std::vector<std::shared_ptr<PeerInfo>> Peers;  // "peers"
};
VESTORIA_RECORD_DECL(GetPeersResponse);
struct PostPeerInfoResponse {};
VESTORIA_RECORD_DECL(PostPeerInfoResponse);
struct ListProfileOwnedKeysResponse {
  int64_t Page = 0;     // "page"
  int64_t PerPage = 0;  // "perPage"
  std::vector<std::shared_ptr<DownloadKey>> OwnedKeys;  // "ownedKeys"
};
VESTORIA_RECORD_DECL(ListProfileOwnedKeysResponse);
struct ListProfileCollectionsResponse {
  std::vector<std::shared_ptr<Collection>> Collections;  // "collections"
};
VESTORIA_RECORD_DECL(ListProfileCollectionsResponse);
struct SearchGamesResponse {
  int64_t Page = 0;     // "page"
  int64_t PerPage = 0;  // "perPage"
  std::vector<std::shared_ptr<Game>> Games;  // "games"
};
VESTORIA_RECORD_DECL(SearchGamesResponse);
struct SearchUsersResponse {
  int64_t Page = 0;     // "page"
  int64_t PerPage = 0;  // "perPage"
  std::vector<std::shared_ptr<User>> Users;  // "users"
};
VESTORIA_RECORD_DECL(SearchUsersResponse);
struct GetUserResponse {
  std::shared_ptr<vestapi::User> User;  // "user"
};
VESTORIA_RECORD_DECL(GetUserResponse);

// The catalogue operations of Client; only Client derives from it.
class CatalogueCalls {
 public:
  // GET "/collections/<id>".
  GetCollectionResponse GetCollection(const GetCollectionParams& params) const;
  // GET "/collections/<id>/collection-games": "page".
  GetCollectionGamesResponse GetCollectionGames(const GetCollectionGamesParams& params) const;
  // GET "/games/<id or UUID>": the game credentials.
  GetGameResponse GetGame(const GetGameParams& params) const;
  // POST "/credentials/subkey": "game_id", "scope".
  SubkeyResponse Subkey(const SubkeyParams& params) const;
  // GET "/profile": the user the key belongs to.
  GetProfileResponse GetProfile() const;
  // GET "/profile/games": the games the account develops.
  ListProfileGamesResponse ListProfileGames() const;
  // GET "/profile/owned-keys": "page".
  ListProfileOwnedKeysResponse ListProfileOwnedKeys(const ListProfileOwnedKeysParams& params) const;
  // GET "/profile/collections".
  ListProfileCollectionsResponse ListProfileCollections() const;
  // GET "/profile/ecdsa-key": the organisation's signing key.
  GetECDSAKeyResponse GetECDSAKey() const;
  // GET "/profile/peers".
  GetPeersResponse GetPeers() const;
  // POST "/profile/peer-info": "public_key", then "multi_addrs" once per
  // address in order.
  PostPeerInfoResponse PostPeerInfo(const PostPeerInfoParams& params) const;
  // GET "/search/games": "query" (always), "page".
  SearchGamesResponse SearchGames(const SearchGamesParams& params) const;
  // GET "/search/users": "query" (always), "page".
  SearchUsersResponse SearchUsers(const SearchUsersParams& params) const;
  // GET "/users/<id>".
  GetUserResponse GetUser(const GetUserParams& params) const;

 private:
  friend class Client;
  CatalogueCalls() = default;
  const Client& Self() const;
};

}  // namespace vestapi
