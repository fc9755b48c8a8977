/*
 * Describes the cave, summary and filter structs to the record layer by binding their members to
 * protocol names and attaching the accepted values of text filters. The classification rule is
 * assembled from the header's list, so a value added there reaches each filter that uses it.
 */
#include "bolvind/types_caves.h"

#include <string>

#include "core/record/describe.h"

namespace bolvind {

namespace {

// "oneof=game tool ..." from GameClassificationList.
const std::string& ClassificationRule() {
  // Built on the first call and kept until exit, so the returned reference stays valid for the
  // descriptions that use it.
  static const std::string rule = [] {
    std::string r = "oneof=";
    for (std::string_view v : GameClassificationList) {
      // The prefix is six characters long, so the first value gets no space: "oneof=" grows to
      // "oneof=game", then "oneof=game tool".
      if (r.size() > 6) r += ' ';
      r += v;
    }
    return r;
  }();
  return rule;
}

}  // namespace

VESTORIA_RECORD(CaveStats) {
  FIELD(InstalledAt);
  FIELD(LastTouchedAt);
  FIELD(SecondsRun);
}

VESTORIA_RECORD(CaveInstallInfo) {
  FIELD(InstalledSize);
  FIELD(InstallLocation);
  FIELD(InstallFolder);
  FIELD(Pinned).OmitEmpty();
}

VESTORIA_RECORD(Cave) {
  FIELD(ID).Json("id");
  FIELD(Game);
  FIELD(Upload);
  FIELD(Build);
  FIELD(Stats);
  FIELD(InstallInfo);
}

// A flat mix of Cave's parts: times come from CaveStats, the size from CaveInstallInfo, and the
// game shrinks to its id.
VESTORIA_RECORD(CaveSummary) {
  FIELD(ID).Json("id");
  FIELD(GameID).Json("gameId");
  FIELD(LastTouchedAt);
  FIELD(SecondsRun);
  FIELD(InstalledSize);
}

VESTORIA_RECORD(ProfileGame) {
  FIELD(Game);
  FIELD(ViewsCount);
  FIELD(DownloadsCount);
  FIELD(PurchasesCount);
  FIELD(Published);
}

VESTORIA_RECORD(DownloadKeySummary) {
  FIELD(ID).Json("id");
  FIELD(GameID).Json("gameId");
  FIELD(CreatedAt);
}

VESTORIA_RECORD(CollectionGamesFilters) {
  FIELD(Installed);
  FIELD(Classification).Rules(ClassificationRule());
}

VESTORIA_RECORD(ProfileGameFilters) {
  FIELD(Visibility).OneOf({"draft", "published"});
  FIELD(PaidStatus).OneOf({"paid", "free"});
}

VESTORIA_RECORD(ProfileOwnedKeysFilters) {
  FIELD(Installed);
  FIELD(Classification).Rules(ClassificationRule());
}

VESTORIA_RECORD(CavesFilters) {
  FIELD(Classification).Rules(ClassificationRule());
  FIELD(GameID).Json("gameId");
  FIELD(InstallLocationID).Json("installLocationId");
}

}  // namespace bolvind
