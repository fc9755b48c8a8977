// The build-publishing endpoints and the build-file and shard URL builders.
#include "vestapi/quarn.h"

#include <fmt/format.h>

#include "core/record/describe.h"
#include "vestapi/client.h"

namespace vestapi {

// Each record ties the members of a response type to the JSON names they are read from. The names
// are in camelCase, the form member names have after the rewrite described in ListChannels.
VESTORIA_RECORD(QuarnStatusResponse) { FIELD(Success).Json("success"); }
VESTORIA_RECORD(ListChannelsResponse) { FIELD(Channels).Json("channels"); }
VESTORIA_RECORD(GetChannelResponse) { FIELD(Channel).Json("channel"); }
VESTORIA_RECORD(CreateBuildResponseUpload) {
  FIELD(ID).Json("id");
  FIELD(UUID).Json("uuid");
  FIELD(CreatedAt).Json("createdAt");
}
VESTORIA_RECORD(CreateBuildResponseParentBuild) { FIELD(ID).Json("id"); }
VESTORIA_RECORD(CreateBuildResponseBuild) {
  FIELD(ID).Json("id");
  FIELD(UUID).Json("uuid");
  FIELD(CreatedAt).Json("createdAt");
  FIELD(Upload).Json("upload");
  FIELD(ParentBuild).Json("parentBuild");
}
VESTORIA_RECORD(CreateBuildResponse) { FIELD(Build).Json("build"); }
VESTORIA_RECORD(ListBuildFilesResponse) { FIELD(Files).Json("files"); }
VESTORIA_RECORD(CreateBuildFileResponse) { FIELD(File).Json("file"); }
// Has no fields: nothing in the reply to a finalize call is kept.
VESTORIA_RECORD(FinalizeBuildFileResponse) {}
// No JSON name of its own: read from "shards" in any case.
VESTORIA_RECORD(BuildFileShardsResponse) { FIELD(Shards); }

// An unchecked downcast: it holds only while every QuarnCalls is the base part of a Client. One
// created on its own would make all the calls below undefined behaviour.
const Client& QuarnCalls::Self() const { return static_cast<const Client&>(*this); }

QuarnStatusResponse QuarnCalls::QuarnStatus() const {
  QuarnStatusResponse r;
  Self().NewQuery("/quarn/status").Get(&r);
  return r;
}

ListChannelsResponse QuarnCalls::ListChannels(std::string_view target) const {
  ListChannelsResponse r;
  Query q = Self().NewQuery("/quarn/channels");
  q.AddString("target", target);
  q.Get(&r);
  // The camelCase rewrite of member names also reaches the keys of this
  // map ("linux-64" arrives as "linux64"); key each channel by its name.
  std::map<std::string, std::shared_ptr<vestapi::Channel>> by_name;
  // An entry that arrives as "linux64" with the name "linux-64" is stored under "linux-64". A null
  // channel or one without a name keeps the key it came with. If two entries share a name, the one
  // visited later wins.
  for (auto& [key, channel] : r.Channels) {
    by_name[channel && !channel->Name.empty() ? channel->Name : key] = channel;
  }
  // Replaced only after the loop, which is still walking the old map.
  r.Channels = std::move(by_name);
  return r;
}

// The channel becomes part of the path and so goes through PathSegment first; the target, which
// has a slash of its own as in "tester/hop", travels as a parameter instead.
GetChannelResponse QuarnCalls::GetChannel(std::string_view target, std::string_view channel) const {
  GetChannelResponse r;
  Query q = Self().NewQuery("/quarn/channels/" + PathSegment(channel));
  q.AddString("target", target);
  q.Get(&r);
  return r;
}

CreateBuildResponse QuarnCalls::CreateBuild(const CreateBuildParams& params) const {
  CreateBuildResponse r;
  Query q = Self().NewQuery("/quarn/builds");
  q.AddString("target", params.Target);
  q.AddString("channel", params.Channel);
  // An empty version is left out altogether rather than sent as an empty value.
  q.AddStringIfNonEmpty("user_version", params.UserVersion);
  q.Post(&r);
  return r;
}

ListBuildFilesResponse QuarnCalls::ListBuildFiles(int64_t build_id) const {
  ListBuildFilesResponse r;
  Self().NewQuery(fmt::format("/quarn/builds/{}/files", build_id)).Get(&r);
  return r;
}

// Opens an upload rather than completing a file: the reply says where to send the bytes, and
// FinalizeBuildFile has to follow with the same build and file ids. Type is always sent, the other
// three strings only when they are set.
CreateBuildFileResponse QuarnCalls::CreateBuildFile(const CreateBuildFileParams& params) const {
  CreateBuildFileResponse r;
  Query q = Self().NewQuery(fmt::format("/quarn/builds/{}/files", params.BuildID));
  q.AddString("type", params.Type);
  q.AddStringIfNonEmpty("sub_type", params.SubType);
  q.AddStringIfNonEmpty("upload_type", params.FileUploadType);
  q.AddStringIfNonEmpty("filename", params.Filename);
  q.Post(&r);
  return r;
}

// Closes the upload opened by CreateBuildFile. It posts to the path of the single file, where
// creating posts to the build's list of files, and reports the final size.
FinalizeBuildFileResponse QuarnCalls::FinalizeBuildFile(const FinalizeBuildFileParams& params) const {
  FinalizeBuildFileResponse r;
  Query q = Self().NewQuery(fmt::format("/quarn/builds/{}/files/{}", params.BuildID, params.FileID));
  q.AddInt64("size", params.Size);
  q.Post(&r);
  return r;
}

// Unlike the listing calls above, this one adds the API credentials to the query itself, and must
// do so before Get sends it.
BuildFileShardsResponse QuarnCalls::BuildFileShards(const BuildFileShardsParams& params) const {
  BuildFileShardsResponse r;
  Query q = Self().NewQuery(fmt::format("/quarn/builds/{}/files/{}/shards", params.BuildID, params.FileID));
  q.AddAPICredentials();
  q.Get(&r);
  return r;
}

// Same request and reply type as BuildFileShards, but on the cached-shards path, which is also
// where MakeShardDownloadURL points.
BuildFileShardsResponse QuarnCalls::BuildFileCachedShards(const BuildFileShardsParams& params) const {
  BuildFileShardsResponse r;
  Query q = Self().NewQuery(fmt::format("/quarn/builds/{}/files/{}/cached-shards", params.BuildID, params.FileID));
  q.AddAPICredentials();
  q.Get(&r);
  return r;
}

// Sends nothing: the query is only used to put the address together. The credentials have to be
// added before URL() is called, or the returned string would lack them.
std::string QuarnCalls::MakeBuildFileDownloadURL(const MakeBuildFileDownloadURLParams& params) const {
  Query q = Self().NewQuery(fmt::format("/quarn/builds/{}/files/{}/download", params.BuildID, params.FileID));
  q.AddAPICredentials();
  return q.URL();
}

// Index picks one shard under the file's cached-shards path, so it belongs with the list from
// BuildFileCachedShards. Like the download URL above, it is built without a request.
std::string QuarnCalls::MakeShardDownloadURL(const MakeShardDownloadURLParams& params) const {
  Query q = Self().NewQuery(fmt::format("/quarn/builds/{}/files/{}/cached-shards/{}/download", params.BuildID,
                                        params.FileID, params.Index));
  q.AddAPICredentials();
  return q.URL();
}

}  // namespace vestapi
