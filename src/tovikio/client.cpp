/*
 * Turns ids, credentials and an API key into download URLs, as text only. The three builders
 * format a path and collect a query in a Values map, then pass both to MakeValuesPath, which joins
 * them to BaseURL and has EncodeForm write the query. Because the map sorts its keys, equal inputs
 * give equal text.
 */
#include "tovikio/client.h"

#include <fmt/core.h>

#include "core/url.h"

namespace tovikio {

namespace {

// Strips whole runs of slashes at both ends, so "api//" gives "api"; inner slashes stay. The
// result points into the caller's text and must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

Values DownloadQuery(const Client& c, std::string_view uuid, const GameCredentials& creds) {
  Values v;
  v["api_key"].push_back(c.Key);
  AddGameCredentials(v, creds);
  if (!uuid.empty()) v["uuid"].emplace_back(uuid);
  return v;
}

}  // namespace

void AddGameCredentials(Values& values, const GameCredentials& credentials) {
  if (credentials.DownloadKeyID != 0) values["download_key_id"].push_back(std::to_string(credentials.DownloadKeyID));
  if (!credentials.Password.empty()) values["password"].push_back(credentials.Password);
  if (!credentials.Secret.empty()) values["secret"].push_back(credentials.Secret);
}

std::string EncodeForm(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      // A written pair holds at least its "=", so an empty `out` means that no "&" is due yet.
      if (!out.empty()) out += '&';
      out += core::QueryEscape(key);
      out += '=';
      out += core::QueryEscape(value);
    }
  }
  return out;
}

std::string Client::MakeValuesPath(const Values& values, std::string_view path) const {
  std::string out(Trim(BaseURL));
  out += '/';
  out += Trim(path);
  bool any = false;
  // A key may be present with an empty list, for which EncodeForm writes nothing; testing the
  // lists and not the map keeps a bare "?" off the URL.
  for (const auto& [key, list] : values) any = any || !list.empty();
  if (any) {
    out += '?';
    out += EncodeForm(values);
  }
  return out;
}

std::string Client::MakeUploadDownloadURL(const MakeUploadDownloadURLParams& p) const {
  return MakeValuesPath(DownloadQuery(*this, p.UUID, p.Credentials), fmt::format("uploads/{}/download", p.UploadID));
}

std::string Client::MakeBuildDownloadURL(const MakeBuildDownloadURLParams& p) const {
  // Escaped so that a kind cannot add segments or a query to a URL that
  // carries the key.
  const std::string path = fmt::format("builds/{}/download/{}/{}", p.BuildID, core::PathEscape(p.Type),
                                       core::PathEscape(p.SubType.empty() ? "default" : p.SubType));
  return MakeValuesPath(DownloadQuery(*this, p.UUID, p.Credentials), path);
}

std::string Client::MakeBuildFileDownloadURL(const MakeBuildFileDownloadURLParams& p) const {
  Values v;
  v["api_key"].push_back(Key);
  return MakeValuesPath(v, fmt::format("/quarn/builds/{}/files/{}/download", p.BuildID, p.FileID));
}

Client ClientWithKey(std::string key) { return Client{std::move(key), std::string(kDefaultBaseURL), ""}; }

}  // namespace tovikio
