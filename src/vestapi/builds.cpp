// The upload, build and download endpoints, and the download-URL builders.
#include "vestapi/builds.h"

#include <fmt/format.h>

#include "core/record/describe.h"
#include "vestapi/client.h"

namespace vestapi {

// These descriptions bind each member to its key in the JSON reply. The key is the wire name and
// can differ from the member's, as UpgradePath is read from "upgradePath".
VESTORIA_RECORD(ListGameUploadsResponse) { FIELD(Uploads).Json("uploads"); }
VESTORIA_RECORD(GetUploadResponse) { FIELD(Upload).Json("upload"); }
VESTORIA_RECORD(ListUploadBuildsResponse) { FIELD(Builds).Json("builds"); }
VESTORIA_RECORD(GetBuildResponse) { FIELD(Build).Json("build"); }
VESTORIA_RECORD(GetBuildUpgradePathResponse) { FIELD(UpgradePath).Json("upgradePath"); }
VESTORIA_RECORD(NewDownloadSessionResponse) { FIELD(UUID).Json("uuid"); }
VESTORIA_RECORD(DownloadFromServerResponse) { FIELD(FromServer).Json("fromServer"); }

// The downcast is valid because the constructor is private and Client is the only friend, so a
// BuildCalls is always the base part of a Client.
const Client& BuildCalls::Self() const { return static_cast<const Client&>(*this); }

ListGameUploadsResponse BuildCalls::ListGameUploads(const ListGameUploadsParams& params) const {
  ListGameUploadsResponse r;
  // GameID is free text, a number or a UUID, so it goes through PathSegment before joining the
  // path. The integer ids in the other methods are formatted directly.
  Query q = Self().NewQuery("/games/" + PathSegment(params.GameID) + "/uploads");
  q.AddGameCredentials(params.Credentials);
  q.Get(&r);
  return r;
}

GetUploadResponse BuildCalls::GetUpload(const GetUploadParams& params) const {
  GetUploadResponse r;
  Query q = Self().NewQuery(fmt::format("/uploads/{}", params.UploadID));
  q.AddGameCredentials(params.Credentials);
  q.Get(&r);
  return r;
}

ListUploadBuildsResponse BuildCalls::ListUploadBuilds(const ListUploadBuildsParams& params) const {
  ListUploadBuildsResponse r;
  Query q = Self().NewQuery(fmt::format("/uploads/{}/builds", params.UploadID));
  q.AddGameCredentials(params.Credentials);
  q.Get(&r);
  return r;
}

GetBuildResponse BuildCalls::GetBuild(const GetBuildParams& params) const {
  GetBuildResponse r;
  Query q = Self().NewQuery(fmt::format("/builds/{}", params.BuildID));
  q.AddGameCredentials(params.Credentials);
  q.Get(&r);
  return r;
}

GetBuildUpgradePathResponse BuildCalls::GetBuildUpgradePath(const GetBuildUpgradePathParams& params) const {
  GetBuildUpgradePathResponse r;
  // Order matters: the installed build comes first and the wanted one second, and swapping them
  // would ask for the opposite direction.
  Query q = Self().NewQuery(fmt::format("/builds/{}/upgrade-paths/{}", params.CurrentBuildID, params.TargetBuildID));
  q.AddGameCredentials(params.Credentials);
  q.Get(&r);
  return r;
}

NewDownloadSessionResponse BuildCalls::NewDownloadSession(const NewDownloadSessionParams& params) const {
  NewDownloadSessionResponse r;
  Query q = Self().NewQuery(fmt::format("/games/{}/download-sessions", params.GameID));
  q.AddGameCredentials(params.Credentials);
  // Sent as a POST, so the credentials travel in the form rather than in the query string. The
  // reply's UUID can then be passed to the two URL builders below.
  q.Post(&r);
  return r;
}

DownloadFromServerResponse BuildCalls::DownloadFromServer(const DownloadFromServerParams& params) const {
  DownloadFromServerResponse r;
  // No keys are added, so the query is used as a temporary and needs no name.
  Self().NewQuery(fmt::format("/builds/{}/download-from-server", params.BuildID)).Post(&r);
  return r;
}

std::string BuildCalls::MakeUploadDownloadURL(const MakeUploadDownloadURLParams& params) const {
  Query q = Self().NewQuery(fmt::format("uploads/{}/download", params.UploadID));
  // The caller receives only a string and sends it by other means, so the API key must be part of
  // the URL. The request methods above do not add it to their queries themselves.
  q.AddAPICredentials();
  q.AddGameCredentials(params.Credentials);
  q.AddStringIfNonEmpty("uuid", params.UUID);
  return q.URL();
}

std::string BuildCalls::MakeBuildDownloadURL(const MakeBuildDownloadURLParams& params) const {
  // An empty sub-type would leave the last path segment blank, so it is replaced first. Build 12
  // without one gets a path ending in "/default".
  std::string sub_type = params.SubType.empty() ? std::string(kBuildFileSubTypeDefault) : params.SubType;
  // Type and sub-type are text, so each is passed through PathSegment on its own, which leaves the
  // separating slashes of the format intact.
  Query q = Self().NewQuery(fmt::format("builds/{}/download/{}/{}", params.BuildID, PathSegment(params.Type),
                                        PathSegment(sub_type)));
  q.AddAPICredentials();
  q.AddGameCredentials(params.Credentials);
  q.AddStringIfNonEmpty("uuid", params.UUID);
  return q.URL();
}

}  // namespace vestapi
