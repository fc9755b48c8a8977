/*
 * Picks whose API key to use for a game, narrows and logs its uploads, loads caves and builds
 * download addresses. AccessForGameID tries the developer's profile, then download keys, and ends
 * in AccessForGameUUID, so a game without ties to a local profile still gets a key as long as one
 * profile exists. GetFilteredUploads reports what it kept through LogUpload, which hands builds on
 * to LogBuild. MakeSourceURL relies on FindBuildFile to choose between the unpacked and the
 * archive file of a build.
 */
#include "cmd/operate/access.h"

#include <fmt/format.h>

#include <cassert>
#include <utility>

#include "bolvind/request_context.h"
#include "core/error.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "database/models/queries.h"
#include "database/models/records.h"
#include "quarn/state/consumer.h"
#include "vaska/runtime.h"
#include "vestapi/builds.h"
#include "vestapi/client.h"
#include "webrig/progress/format.h"

namespace cmd::operate {

namespace {

// Callers catch core::Panic here, not core::Error, and read the text through AsError. Being
// noreturn, it can end a branch without a return value.
[[noreturn]] void Raise(std::string message) { throw core::Panic(core::New(std::move(message))); }

GameAccess KeyOnly(const models::Profile& profile) { return GameAccess{.APIKey = profile.APIKey, .Credentials = {}}; }

}  // namespace

GameAccess AccessForGameID(orvane::Conn& conn, int64_t game_id) {
  // A developer's own game: only the first profile_games row counts.
  auto profile_games = models::ProfileGamesByGameID(conn, game_id);
  // A first row that is null, or whose profile is not in the local database, falls through to the
  // download keys; later rows are not tried.
  if (!profile_games.empty() && profile_games.front()) {
    if (auto profile = models::ProfileByID(conn, profile_games.front()->ProfileID)) return KeyOnly(*profile);
  }
  // Keys are tried in the order the query returns them. One whose owner has no local profile is
  // passed over, because the key id is useful only together with its owner's API key.
  for (const auto& key : models::DownloadKeysByGameID(conn, game_id)) {
    if (!key) continue;
    if (auto profile = models::ProfileByID(conn, key->OwnerID)) {
      GameAccess access = KeyOnly(*profile);
      access.Credentials.DownloadKeyID = key->ID;
      return access;
    }
  }
  // The argument is ignored by the callee, so the empty string stands for no particular game.
  return AccessForGameUUID(conn, "");
}

GameAccess AccessForGameUUID(orvane::Conn& conn, std::string_view /*game_uuid*/) {
  std::vector<std::shared_ptr<models::Profile>> profiles;
  // Newest first is what makes both the loop and front() below pick the most recently connected
  // profile.
  models::MustSelect(conn, &profiles, orvane::Cond(), orvane::Search().OrderBy("last_connected DESC"));
  // Nulls go before the emptiness check, so that front() can be dereferenced after it.
  std::erase(profiles, nullptr);
  if (profiles.empty()) Raise("No profiles found");
  for (const auto& p : profiles) {
    if (p->PressUser) return KeyOnly(*p);
  }
  return KeyOnly(*profiles.front());
}

manager::NarrowDownUploadsResult GetFilteredUploads(const vestapi::Client& client, const vestapi::Game& game,
                                                    const vestapi::GameCredentials& credentials,
                                                    const quarn::state::Consumer* consumer) {
  auto listed = client.ListGameUploads({.GameID = fmt::format("{}", game.ID), .Credentials = credentials});
  std::erase(listed.Uploads, nullptr);
  // An empty list is logged but not an error: narrowing still runs on it, and the caller gets its
  // result as usual.
  if (listed.Uploads.empty()) quarn::state::Info(consumer, "No uploads found at all (that we can access)");
  auto result = manager::NarrowDownUploads(consumer, game, listed.Uploads, vaska::CurrentRuntime());
  if (!listed.Uploads.empty()) {
    if (result.Uploads.empty()) quarn::state::Info(consumer, "→ All uploads were filtered out");
    std::string kept = result.Uploads.size() == 1 ? std::string("this upload")
                                                  : fmt::format("these {} uploads", result.Uploads.size());
    // With 3 uploads listed and 1 kept, the line reads "→ Narrowed 3 uploads down to this upload:
    // " and the kept upload follows in the loop.
    quarn::state::Infof(consumer, "→ Narrowed {} uploads down to {}: ", listed.Uploads.size(), kept);
    for (const auto& u : result.Uploads) LogUpload(consumer, u.get(), u ? u->Build.get() : nullptr);
  }
  return result;
}

std::string FormatUploadType(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"default", "Executable"},
      {"flash", "Flash object"},
      {"unity", "Legacy Unity Web"},
      {"java", "Java applet"},
      {"soundtrack", "Soundtrack"},
      {"book", "Book"},
      {"video", "Video"},
      {"documentation", "Documentation"},
      {"mod", "Mod"},
      {"audio_assets", "Audio assets"},
      {"graphical_assets", "Graphical assets"},
      {"sourcecode", "Source code"},
      {"other", "Other"},
  };
  // The comparison is exact and case-sensitive. A type outside the table, such as "weird", comes
  // back as "(weird)", so new types stay recognisable in logs.
  for (const auto& [key, shown] : kNames) {
    if (key == type) return std::string(shown);
  }
  return fmt::format("({})", type);
}

void LogUpload(const quarn::state::Consumer* consumer, const vestapi::Upload* upload, const vestapi::Build* build) {
  if (upload == nullptr) {
    quarn::state::Info(consumer, "  No upload");
  } else {
    // Both branches are strings inside the upload, so the reference stays valid for as long as the
    // upload does and nothing is copied.
    const std::string& name = upload->DisplayName.empty() ? upload->Filename : upload->DisplayName;
    // Zero and negative sizes both count as unknown; 2500 bytes read as "2.44 KiB".
    std::string size = upload->Size > 0 ? webrig::progress::FormatBytes(upload->Size) : std::string("Unknown size");
    quarn::state::Infof(consumer, "  ☁ {} :: {} :: #{}", name, size, upload->ID);
    std::vector<std::string> platforms;
    const auto& p = upload->Platforms;
    if (!p.Linux.empty()) platforms.push_back("Linux " + p.Linux);
    if (!p.Windows.empty()) platforms.push_back("Windows " + p.Windows);
    if (!p.OSX.empty()) platforms.push_back("macOS " + p.OSX);
    std::string shown = platforms.empty() ? std::string("No platforms") : fmt::format("{}", fmt::join(platforms, ", "));
    quarn::state::Infof(consumer, "    {} :: {}", FormatUploadType(upload->Type), shown);
  }
  // This stands outside the null check on purpose of the layout: a build is logged even without an
  // upload, and LogBuild then shows an empty channel.
  if (build != nullptr) LogBuild(consumer, upload, build);
}

void LogBuild(const quarn::state::Consumer* consumer, const vestapi::Upload* upload, const vestapi::Build* build) {
  if (build == nullptr) {
    quarn::state::Info(consumer, "    Nil build");
    return;
  }
  std::string version = build->UserVersion;
  // Version 0 without a user version leaves the text empty, so the line has nothing between its
  // last two separators.
  if (version.empty() && build->Version != 0) version = "No explicit version";
  quarn::state::Infof(consumer, "    Build {} for channel ({}) :: {} :: #{}", build->Version,
                      upload ? upload->ChannelName : std::string(), version, build->ID);
}

std::string GameToString(const vestapi::Game* game) {
  if (game == nullptr) return "<nil game>";
  return fmt::format("{} - {}", game->Title, game->URL);
}

std::shared_ptr<models::Cave> ValidateCave(bolvind::RequestContext& rc, std::string_view cave_id) {
  if (cave_id.empty()) Raise("caveId must be set");
  // Declared outside the callback so that the loaded cave outlives the connection's use.
  std::shared_ptr<models::Cave> cave;
  rc.WithConn([&](database::Conn& conn) {
    cave = models::CaveByID(conn, cave_id);
    if (!cave) Raise(fmt::format("cave not found: ({})", cave_id));
    // The related records are loaded while the connection is at hand, and after the null check,
    // since there is nothing to preload for a missing cave.
    models::PreloadCaves(conn, cave);
  });
  return cave;
}

std::shared_ptr<vestapi::BuildFile> FindBuildFile(const std::vector<std::shared_ptr<vestapi::BuildFile>>& files,
                                                  std::string_view type, std::string_view sub_type) {
  for (const auto& f : files) {
    if (f && f->Type == type && f->SubType == sub_type) return f;
  }
  return nullptr;
}

std::string MakeSourceURL(const vestapi::Client& client, std::string_view download_session_id,
                          const InstallParams& params, std::string_view file_type) {
  // The assert vanishes in builds with NDEBUG; the upload branch below then falls back to id 0
  // instead of dereferencing null.
  assert(params.Upload != nullptr);
  vestapi::GameCredentials credentials = params.Access ? params.Access->Credentials : vestapi::GameCredentials{};
  if (!params.Build) {
    return client.MakeUploadDownloadURL({.UploadID = params.Upload ? params.Upload->ID : 0,
                                         .UUID = std::string(download_session_id),
                                         .Credentials = credentials});
  }
  std::string type(file_type);
  // A type named by the caller is used as it is, without checking that the build has such a file.
  // The file list is searched only when the type is empty.
  if (type.empty()) {
    bool unpacked = FindBuildFile(params.Build->Files, vestapi::kBuildFileTypeUnpacked,
                                  vestapi::kBuildFileSubTypeDefault) != nullptr;
    type = unpacked ? vestapi::kBuildFileTypeUnpacked : vestapi::kBuildFileTypeArchive;
  }
  // The sub-type is left empty and appears as "default" in the address, for example
  // /builds/9/download/archive/default for build 9.
  return client.MakeBuildDownloadURL({.BuildID = params.Build->ID,
                                      .Type = type,
                                      .SubType = {},
                                      .UUID = std::string(download_session_id),
                                      .Credentials = credentials});
}

}  // namespace cmd::operate
