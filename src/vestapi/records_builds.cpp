// Record descriptions of records_builds.h.
#include "vestapi/records_builds.h"

#include "core/record/describe.h"

namespace vestapi {

// Tells the record facility how the build, upload and channel records map to JSON, one chain per
// field. Json gives the member name, OmitEmpty leaves an empty value out when writing, Secret has
// it masked in dumps, and Tag carries options for the database mapper. The records nest through
// shared pointers: a Channel leads to its Upload and Builds, an Upload to its Build, and a Build
// to its files.
VESTORIA_RECORD(BuildFile) {
  FIELD(ID).Json("id");
  FIELD(UUID).Json("uuid");
  FIELD(Size).Json("size");
  FIELD(State).Json("state");
  FIELD(Type).Json("type");
  FIELD(SubType).Json("subType");
  FIELD(CreatedAt).Json("createdAt");
  FIELD(UpdatedAt).Json("updatedAt");
}

VESTORIA_RECORD(Build) {
  FIELD(ID).Json("id");
  FIELD(UUID).Json("uuid");
  FIELD(ParentBuildID).Json("parentBuildId");
  FIELD(State).Json("state");
  FIELD(Version).Json("version");
  FIELD(UserVersion).Json("userVersion");
  FIELD(Files).Json("files");
  FIELD(User).Json("user");
  FIELD(CreatedAt).Json("createdAt");
  FIELD(UpdatedAt).Json("updatedAt");
}

VESTORIA_RECORD(Upload) {
  FIELD(ID).Json("id");
  FIELD(UUID).Json("uuid");
  FIELD(Storage).Json("storage");
  FIELD(Host).Json("host").OmitEmpty();
  FIELD(Filename).Json("filename");
  FIELD(DisplayName).Json("displayName");
  FIELD(Size).Json("size");
  FIELD(ChannelName).Json("channelName");
  FIELD(Build).Json("build");
  // Left out when 0, whereas "build" above has no OmitEmpty and is written even when absent.
  FIELD(BuildID).Json("buildId").OmitEmpty();
  FIELD(Type).Json("type");
  FIELD(Preorder).Json("preorder");
  FIELD(Demo).Json("demo");
  // The tag spreads the platform fields into the upload's own row, while in JSON they stay nested
  // under "platforms".
  FIELD(Platforms).Tag(R"(orvane:"squash")").Json("platforms");
  FIELD(CreatedAt).Json("createdAt");
  FIELD(UpdatedAt).Json("updatedAt");
}

VESTORIA_RECORD(Channel) {
  FIELD(Name).Json("name");
  FIELD(Tags).Json("tags");
  FIELD(Upload).Json("upload");
  FIELD(Head).Json("head");
  FIELD(Pending).Json("pending");
}

VESTORIA_RECORD(UpgradePath) { FIELD(Builds).Json("builds"); }

// No JSON names of their own: written under the field names, read from
// members of those names in any case.
VESTORIA_RECORD(BuildFileShard) {
  FIELD(ID).Json("ID");
  FIELD(Size).Json("Size");
}

VESTORIA_RECORD(AWSSession) {
  FIELD(AccessKeyID).Json("accessKeyId");
  // Both this and the session token need the Secret mark; without it a dump would show them in
  // clear.
  FIELD(AccessKey).Json("accessKey").Secret();
  FIELD(SessionToken).Json("sessionToken").Secret();
  FIELD(Region).Json("region");
  FIELD(Bucket).Json("bucket");
  FIELD(Key).Json("key");
}

VESTORIA_RECORD(FileUploadSpec) {
  FIELD(ID).Json("id");
  FIELD(UploadURL).Json("uploadUrl");
  FIELD(UploadParams).Json("uploadParams");
  FIELD(UploadHeaders).Json("uploadHeaders");
  FIELD(Provider).Json("provider");
  FIELD(AWSSession).Json("awsSession").OmitEmpty();
}

}  // namespace vestapi
