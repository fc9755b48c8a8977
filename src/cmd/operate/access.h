// Choosing the access to a game, listing a game's uploads for this machine,
// loading a cave, finding build files, making the address of an install
// source, and the fixed log layout of uploads and builds.
//
// "Raises" means the error is thrown as core::Panic holding a core::Error,
// which the daemon's router answers like a returned error; the functions
// keep no state.
//
// Thread safety: any thread; database functions on the caller's connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/operate/params.h"
#include "manager/manager.h"

namespace bolvind {
struct RequestContext;
}  // namespace bolvind
namespace models {
struct Cave;
}  // namespace models
namespace orvane {
class Conn;
}  // namespace orvane
namespace quarn::state {
struct Consumer;
}  // namespace quarn::state
namespace vestapi {
class Client;
}  // namespace vestapi

namespace cmd::operate {

// The access for the game `game_id`: the key of the profile that develops
// it (first profile_games row only), else of the owner of its first
// download key with a local profile (with that key's id), else that of
// AccessForGameUUID. Raises "No profiles found" and database errors.
GameAccess AccessForGameID(orvane::Conn& conn, int64_t game_id);

// The most recently connected press-user profile's key, else the most
// recently connected profile's; `game_uuid` is not consulted. Raises "No
// profiles found" and database errors.
GameAccess AccessForGameUUID(orvane::Conn& conn, std::string_view game_uuid);

// The game's uploads narrowed for this machine (manager::NarrowDownUploads
// with vaska::CurrentRuntime), the outcome logged on `consumer` (may be
// null). Throws the API error.
manager::NarrowDownUploadsResult GetFilteredUploads(const vestapi::Client& client, const vestapi::Game& game,
                                                    const vestapi::GameCredentials& credentials,
                                                    const quarn::state::Consumer* consumer);

// "  ☁ name :: size :: #id", "    type :: platforms", then LogBuild when
// `build` is set; "  No upload" for a null upload. `consumer` may be null.
void LogUpload(const quarn::state::Consumer* consumer, const vestapi::Upload* upload, const vestapi::Build* build);
// "    Build <version> for channel (<channel>) :: <version text> :: #<id>",
// or "    Nil build". `upload` may be null.
void LogBuild(const quarn::state::Consumer* consumer, const vestapi::Upload* upload, const vestapi::Build* build);

// How an upload type reads in logs: "Executable", "Soundtrack", ...; an
// unknown type in parentheses.
std::string FormatUploadType(std::string_view type);

// "<title> - <url>", or "<nil game>".
std::string GameToString(const vestapi::Game* game);

// The cave `cave_id` with its game, upload, build and install location,
// read through a connection of `rc`. Raises "caveId must be set", "cave not
// found: (<id>)" and database errors. Never returns null.
std::shared_ptr<models::Cave> ValidateCave(bolvind::RequestContext& rc, std::string_view cave_id);

// The first file of `files` with this type and sub-type (byte for byte;
// the state is not looked at), or null.
std::shared_ptr<vestapi::BuildFile> FindBuildFile(const std::vector<std::shared_ptr<vestapi::BuildFile>>& files,
                                                  std::string_view type, std::string_view sub_type);

// The download address of the staged install source: the upload's own file
// when `params` has no build, else the build's file of `file_type` (empty:
// "unpacked" when the build has a default one, else "archive"). The address
// carries the API key and credentials: never log it. Never fails.
// REQUIRES: params.Upload is set.
std::string MakeSourceURL(const vestapi::Client& client, std::string_view download_session_id,
                          const InstallParams& params, std::string_view file_type);

}  // namespace cmd::operate
