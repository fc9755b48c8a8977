// The string enumerations of the web API's records.
//
// Each is plain text on the wire and in the database. The constants are the
// values this program itself names; any other value the service sends is
// carried through unchanged.
//
// Thread safety: constants.
#pragma once

#include <string>
#include <string_view>

namespace vestapi {

// Kind of an upload.
using UploadType = std::string;
inline constexpr std::string_view kUploadTypeDefault = "default";  // an executable
inline constexpr std::string_view kUploadTypeFlash = "flash";
inline constexpr std::string_view kUploadTypeUnity = "unity";
inline constexpr std::string_view kUploadTypeJava = "java";
inline constexpr std::string_view kUploadTypeSoundtrack = "soundtrack";
inline constexpr std::string_view kUploadTypeBook = "book";
inline constexpr std::string_view kUploadTypeVideo = "video";
inline constexpr std::string_view kUploadTypeDocumentation = "documentation";
inline constexpr std::string_view kUploadTypeMod = "mod";
inline constexpr std::string_view kUploadTypeAudioAssets = "audio_assets";
inline constexpr std::string_view kUploadTypeGraphicalAssets = "graphical_assets";
inline constexpr std::string_view kUploadTypeSourcecode = "sourcecode";
inline constexpr std::string_view kUploadTypeOther = "other";

// Where an upload's file lives.
using UploadStorage = std::string;
inline constexpr std::string_view kUploadStorageExternal = "external";  // a link to another site

// What a game is.
using GameClassification = std::string;
inline constexpr std::string_view kGameClassificationGame = "game";
inline constexpr std::string_view kGameClassificationTool = "tool";
inline constexpr std::string_view kGameClassificationAssets = "assets";
inline constexpr std::string_view kGameClassificationGameMod = "game_mod";
inline constexpr std::string_view kGameClassificationPhysicalGame = "physical_game";
inline constexpr std::string_view kGameClassificationSoundtrack = "soundtrack";
inline constexpr std::string_view kGameClassificationOther = "other";
inline constexpr std::string_view kGameClassificationComic = "comic";
inline constexpr std::string_view kGameClassificationBook = "book";

// How a game is played (as sent by the service).
using GameType = std::string;

// Support of one platform: empty means not supported.
using Architectures = std::string;
inline constexpr std::string_view kArchitecturesAll = "all";      // every architecture
inline constexpr std::string_view kArchitecturesAmd64 = "amd64";  // 64-bit only

// A headset model a game supports (as sent by the service).
using OculusDevice = std::string;

// Processing state of a build (as sent by the service).
using BuildState = std::string;

// State of a build file; only "uploaded" files can be used.
using BuildFileState = std::string;
inline constexpr std::string_view kBuildFileStateUploaded = "uploaded";

// Kind of a build file.
using BuildFileType = std::string;
inline constexpr std::string_view kBuildFileTypeArchive = "archive";
inline constexpr std::string_view kBuildFileTypePatch = "patch";
inline constexpr std::string_view kBuildFileTypeSignature = "signature";
inline constexpr std::string_view kBuildFileTypeUnpacked = "unpacked";

// Variant of a build file.
using BuildFileSubType = std::string;
inline constexpr std::string_view kBuildFileSubTypeDefault = "default";  // taken when none is given
inline constexpr std::string_view kBuildFileSubTypeOptimized = "optimized";

// Kind of outside storage; empty means the service's own storage.
using StorageProvider = std::string;
inline constexpr std::string_view kStorageProviderS3 = "s3";
inline constexpr std::string_view kStorageProviderGCS = "gcs";

// Upload protocol of a new build file.
using FileUploadType = std::string;
inline constexpr std::string_view kFileUploadTypeDeferredResumable = "deferred_resumable";

}  // namespace vestapi
