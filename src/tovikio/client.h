// The download-URL client of the remote-file scheme: builds the web API's
// download URLs for an upload, a build's file by kind, or a build file by
// id. It never sends a request; the random-access HTTP file fetches what
// it builds.
//
//   tovikio::Client c = tovikio::ClientWithKey(key);
//   std::string url = c.MakeUploadDownloadURL({.UploadID = 5});
//
// Every URL carries the key as "api_key": hand it only to the code that
// fetches it, and show it only without its query.
//
// Thread safety: a value type; the builders are pure and may run on any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tovikio {

// The built-in base address (the service's API address); start-up replaces
// it with the configured one.
inline constexpr std::string_view kDefaultBaseURL = "https://api.vestoria.example";

// What gives access to a game that the key alone does not open; the same
// fields as the web API record of that name.
struct GameCredentials {
  int64_t DownloadKeyID = 0;  // 0: none
  std::string Password;       // secret
  std::string Secret;         // secret
};

struct MakeUploadDownloadURLParams {
  int64_t UploadID = 0;
  std::string UUID{};  // download session; may be empty
  GameCredentials Credentials{};
};

struct MakeBuildDownloadURLParams {
  int64_t BuildID = 0;
  std::string Type{};     // "archive", "unpacked", ...
  std::string SubType{};  // empty: "default"
  std::string UUID{};
  GameCredentials Credentials{};
};

struct MakeBuildFileDownloadURLParams {
  int64_t BuildID = 0;
  int64_t FileID = 0;
};

// Query keys with their values in order; encoded with keys sorted.
using Values = std::map<std::string, std::vector<std::string>>;

// "download_key_id" unless 0, "password" and "secret" unless empty.
void AddGameCredentials(Values& values, const GameCredentials& credentials);

// The HTML-form encoding: keys in ascending byte order, each value as
// key=value, pairs joined by "&"; letters, digits and "-_.~" stay, a blank
// becomes "+", every other byte "%XX". Never fails.
std::string EncodeForm(const Values& values);

struct Client {
  std::string Key;  // the API key (secret)
  std::string BaseURL;
  std::string UserAgent;  // enters no URL

  // ".../uploads/<id>/download?api_key=...[&download_key_id=..][&uuid=..]".
  std::string MakeUploadDownloadURL(const MakeUploadDownloadURLParams& params) const;
  // ".../builds/<id>/download/<type>/<subtype or default>?..." with the
  // same query as an upload. Type and sub-type are escaped as one path
  // segment each.
  std::string MakeBuildDownloadURL(const MakeBuildDownloadURLParams& params) const;
  // ".../quarn/builds/<id>/files/<id>/download?api_key=...".
  std::string MakeBuildFileDownloadURL(const MakeBuildFileDownloadURLParams& params) const;
  // BaseURL and `path`, each without leading and trailing "/", joined by
  // one "/", then "?" and EncodeForm(values) when there are values.
  std::string MakeValuesPath(const Values& values, std::string_view path) const;
};

// A client with `key` and kDefaultBaseURL. Never fails.
Client ClientWithKey(std::string key);

}  // namespace tovikio
