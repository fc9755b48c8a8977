// Golden JSON of every protocol record, empty and filled: the wire keys,
// their order, what is left out when empty and what travels as null.
#include "bolvind/types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/json.h"

namespace bolvind {
namespace {

using core::record::JsonField;
using core::record::Kind;
using core::record::RecordDesc;
using core::record::TypeDesc;

// Records of other packages travel whole; the filled golden leaves them
// null (their own tests cover their members), so lists of them hold null.
bool Foreign(const RecordDesc& d) {
  // Built once, on the first call, and shared by later calls. Names are compared whole and without
  // a namespace, so CollectionGame needs its own entry beside Collection and Game, while
  // GameUpdate is not caught by Game. Filling has no depth limit and no check for cycles: a record
  // that can lead back to itself through its members must be listed here, or Fill would recurse
  // without end. A protocol record listed by mistake would keep its defaults in the filled text.
  static const std::set<std::string_view> names = {
      "Game", "Upload", "Build", "User", "Sale", "Collection", "CollectionGame", "DownloadKey", "Shard", "OculusCave"};
  // A set holds a name at most once, so count gives 0 or 1: User gives 1 and is skipped, Profile
  // gives 0 and is filled.
  return names.count(d.Name()) != 0;
}

// Declared ahead because the two functions call each other: FillRecord hands each member to Fill,
// and Fill goes back to FillRecord for a value that is itself a record. The pointer p must address
// an object of exactly the type that t describes, since the casts are unchecked. The name is the
// JSON key, which texts take as their value.
void Fill(const TypeDesc& t, void* p, std::string_view name);

// Every member set to a value that is not empty: texts hold their key,
// integers 7, numbers 0.5, flags true, lists and maps one element.
void FillRecord(const RecordDesc& d, void* p) {
  // Catches foreign records reached by value, alone or as elements of a list or map; those behind
  // a pointer or an optional are already stopped in Fill. They keep the state they were created
  // with.
  if (Foreign(d)) return;
  // Walks the JSON members of the descriptor, so a member added to a record is filled without a
  // change here, and the filled text of its row has to follow. Ptr turns the record's address into
  // the member's address. A record without members, such as MetaFlowParams, runs the loop zero
  // times and stays {}.
  for (const JsonField& f : d.JsonFields()) Fill(f.field->Type(), f.Ptr(p), f.field->JsonName());
}

// Sets one value in place according to its kind. Scalars are overwritten, while lists, maps and
// pointers first make an inner value and then call Fill on it with the element type. Peers of
// P2PPingResult goes from list to shared pointer to PeerInfo, whose Addresses go from list to
// text, which yields one complete peer. A list is filled by adding, so a second run over the same
// record would leave two elements; the test therefore creates a new record for each row.
void Fill(const TypeDesc& t, void* p, std::string_view name) {
  switch (t.kind) {
    // Flags read false in the empty goldens, so true is the value that brings out those left out
    // when empty, such as sandbox in Action or stale in FetchGameResult.
    case Kind::kBool:
      *static_cast<bool*>(p) = true;
      return;
    // The value must not be zero, or integers that are left out at zero would stay hidden:
    // LaunchRunningNotification goes from {} to {"pid":7}. The rows expect 7 throughout.
    case Kind::kInt64:
      *static_cast<int64_t*>(p) = 7;
      return;
    // One half has an exact binary form, so its text is the short 0.5 without rounding digits. The
    // default is written as 0 with no decimal point, as the ProgressNotification row shows.
    case Kind::kFloat64:
      *static_cast<double*>(p) = 0.5;
      return;
    // A text is never empty this way, and the goldens can be read without a table of sample
    // values: the args list of Action holds the single text args.
    case Kind::kText:
      *static_cast<std::string*>(p) = std::string(name);
      return;
    // The half second shows that fractions are kept and written without padding zeros. Unset times
    // differ by member: Profile writes lastConnected as a date in year 1, while CaveStats writes
    // installedAt as null.
    case Kind::kTime:
      *static_cast<core::Time*>(p) = core::Time::Parse3339("2024-05-06T07:08:09.5Z");
      return;
    // A record held by value lives at the member's own address, so p is passed on unchanged. The
    // name is dropped because the inner members have keys of their own: stats in Cave fills as
    // installedAt, lastTouchedAt and secondsRun.
    case Kind::kRecord:
      FillRecord(t.Record(), p);
      return;
    case Kind::kList:
      // append adds one element and returns its address, which is filled right away. The element
      // takes the list's key as its text, so Addresses becomes ["addresses"]. In a list of
      // pointers to foreign records the new element starts null and stays null, so Games of
      // SearchGamesResult becomes [null].
      Fill(*t.elem, t.List().append(p), name);
      return;
    case Kind::kMap:
      // The entry key is fixed as k, and the value is filled under the name of the map member: env
      // of HTMLLaunchParams becomes {"k":"env"}. A record as the value uses its own keys again, so
      // locales of Action becomes {"k":{"name":"name"}}.
      Fill(*t.elem, t.Map().insert(p, "k"), name);
      return;
    // An optional value and a shared pointer can both be absent, and the descriptor reaches both
    // through Optional(), so one branch serves the two kinds.
    case Kind::kOptional:
    case Kind::kShared:
      // Comes before ensure, because ensure would create the inner record and the JSON would then
      // show an object with default members in place of null. The kind is tested first so that
      // Record() is asked only of record types. User is foreign, so user in Profile stays null in
      // both goldens; a member that is left out while null is missing from the filled text as
      // well.
      if (t.elem->kind == Kind::kRecord && Foreign(t.elem->Record())) return;
      // ensure makes the inner value exist and gives its address. errorCode of Download is null
      // when empty and becomes 7 here, and the profile of ProfileLoginWithAPIKeyResult becomes a
      // whole object with id 7.
      Fill(*t.elem, t.Optional().ensure(p), name);
      return;
    default:
      // Names the type and the key but does not stop the run: ADD_FAILURE is not fatal, so the
      // remaining members and rows are still handled. A member of a new kind needs a case above;
      // until then it keeps its default in the filled text.
      ADD_FAILURE() << "no filler for " << core::record::TypeName(t) << " of " << name;
  }
}

// One row of the table: a record type and the two exact texts expected for it. The descriptor
// alone is enough to create, fill and write a record, so rows of unrelated types fit in one vector
// and the test needs no code per type.
struct Golden {
  // Not owned: it points at the object that Describe returns by reference, which has to outlive
  // the row.
  const RecordDesc* desc;
  // Text of a newly created record. A key missing here but present in the filled text is one that
  // is left out when empty.
  std::string empty;
  // Text of the same record after FillRecord. A key missing from both texts can still exist, if it
  // holds a foreign record that is left out while null, as build of TaskStartedNotification does.
  std::string filled;
};

// T appears in no parameter, so it cannot be deduced and each row has to name it. That name is
// what ties the two texts to a record type.
template <class T>
Golden Row(std::string empty, std::string filled) {
  // Taking the address shares the descriptor between the row and its other users instead of
  // copying it. The texts arrive by value and are moved on, which avoids another copy.
  return {&core::record::Describe<T>(), std::move(empty), std::move(filled)};
}

// The texts are compared byte for byte, so key order, spacing and null against [] all count. When
// a record gains, loses, renames or reorders a member, its own row and the rows of records that
// contain it change together: a new member of PeerInfo also shows in the peers of P2PPingResult. A
// new record is checked here only once it has a row.
std::vector<Golden> Goldens() {
  // An empty list can be null, as addresses in PeerInfo, or [], as peers in P2PPingResult, and a
  // client sees that difference. Secret and required members get no special form:
  // MetaAuthenticateParams writes its secret in full, and SystemStatFSParams writes an empty path.
  // Two equal texts mean that the filler had nothing visible to set, either because the record has
  // no members or because it holds only foreign ones, as FetchSaleResult does with its null sale.
  return {
      Row<LogNotification>(R"({"level":"","message":""})", R"({"level":"level","message":"message"})"),
      Row<MetaFlowEstablishedNotification>(R"({"pid":0})", R"({"pid":7})"),
      Row<MetaAuthenticateParams>(R"({"secret":""})", R"({"secret":"secret"})"),
      Row<MetaAuthenticateResult>(R"({"ok":false})", R"({"ok":true})"),
      Row<MetaFlowParams>(R"({})", R"({})"),
      Row<MetaFlowResult>(R"({})", R"({})"),
      Row<MetaShutdownParams>(R"({})", R"({})"),
      Row<MetaShutdownResult>(R"({})", R"({})"),
      Row<VersionGetParams>(R"({})", R"({})"),
      Row<VersionGetResult>(R"({"version":"","versionString":""})",
                            R"({"version":"version","versionString":"versionString"})"),
      Row<NetworkSetSimulateOfflineParams>(R"({"enabled":false})", R"({"enabled":true})"),
      Row<NetworkSetSimulateOfflineResult>(R"({})", R"({})"),
      Row<NetworkSetBandwidthThrottleParams>(R"({"enabled":false,"rate":0})", R"({"enabled":true,"rate":7})"),
      Row<NetworkSetBandwidthThrottleResult>(R"({})", R"({})"),
      Row<SystemStatFSParams>(R"({"path":""})", R"({"path":"path"})"),
      Row<SystemStatFSResult>(R"({"freeSize":0,"totalSize":0})", R"({"freeSize":7,"totalSize":7})"),
      Row<TestDoubleTwiceParams>(R"({"number":0})", R"({"number":7})"),
      Row<TestDoubleTwiceResult>(R"({"number":0})", R"({"number":7})"),
      Row<TestDoubleParams>(R"({"number":0})", R"({"number":7})"),
      Row<TestDoubleResult>(R"({"number":0})", R"({"number":7})"),
      Row<Profile>(R"({"id":0,"lastConnected":"0001-01-01T00:00:00Z","user":null})",
                   R"({"id":7,"lastConnected":"2024-05-06T07:08:09.5Z","user":null})"),
      Row<ProfileListParams>(R"({})", R"({})"),
      Row<ProfileListResult>(R"({"profiles":null})",
                             R"({"profiles":[{"id":7,"lastConnected":"2024-05-06T07:08:09.5Z","user":null}]})"),
      Row<ProfileLoginWithAPIKeyParams>(R"({"apiKey":""})", R"({"apiKey":"apiKey"})"),
      Row<ProfileLoginWithAPIKeyResult>(R"({"profile":null})",
                                        R"({"profile":{"id":7,"lastConnected":"2024-05-06T07:08:09.5Z","user":null}})"),
      Row<ProfileForgetParams>(R"({"profileId":0})", R"({"profileId":7})"),
      Row<ProfileForgetResult>(R"({"success":false})", R"({"success":true})"),
      Row<ProfileDataPutParams>(R"({"profileId":0,"key":"","value":""})",
                                R"({"profileId":7,"key":"key","value":"value"})"),
      Row<ProfileDataPutResult>(R"({})", R"({})"),
      Row<ProfileDataGetParams>(R"({"profileId":0,"key":""})", R"({"profileId":7,"key":"key"})"),
      Row<ProfileDataGetResult>(R"({"ok":false,"value":""})", R"({"ok":true,"value":"value"})"),
      Row<SearchGamesParams>(R"({"profileId":0,"query":""})", R"({"profileId":7,"query":"query"})"),
      Row<SearchGamesResult>(R"({"games":null})", R"({"games":[null]})"),
      Row<SearchUsersParams>(R"({"profileId":0,"query":""})", R"({"profileId":7,"query":"query"})"),
      Row<SearchUsersResult>(R"({"users":null})", R"({"users":[null]})"),
      Row<PeerInfo>(R"({"id":"","addresses":null,"latency":0})",
                    R"({"id":"id","addresses":["addresses"],"latency":7})"),
      Row<P2PEnableParams>(R"({})", R"({})"),
      Row<P2PEnableResult>(R"({})", R"({})"),
      Row<P2PDisableParams>(R"({})", R"({})"),
      Row<P2PDisableResult>(R"({})", R"({})"),
      Row<P2PEnableTransfersParams>(R"({})", R"({})"),
      Row<P2PEnableTransfersResult>(R"({})", R"({})"),
      Row<P2PDisableTransfersParams>(R"({})", R"({})"),
      Row<P2PDisableTransfersResult>(R"({})", R"({})"),
      Row<P2PPingParams>(R"({})", R"({})"),
      Row<P2PPingResult>(R"({"myId":"","peers":[]})",
                         R"({"myId":"myId","peers":[{"id":"id","addresses":["addresses"],"latency":7}]})"),
      Row<OculusRegisterDeviceParams>(R"({"serialNumber":""})", R"({"serialNumber":"serialNumber"})"),
      Row<OculusRegisterDeviceResult>(R"({"id":""})", R"({"id":"id"})"),
      Row<OculusGetCavesParams>(R"({"deviceId":""})", R"({"deviceId":"deviceId"})"),
      Row<OculusGetCavesResult>(R"({"caves":null})", R"({"caves":[null]})"),
      Row<OculusSetCaveParams>(
          R"({"caveId":"","deviceId":"","gameId":0,"uploadId":0,"buildId":0,"installedSize":0,"installLocation":"","state":""})",
          R"({"caveId":"caveId","deviceId":"deviceId","gameId":7,"uploadId":7,"buildId":7,"installedSize":7,"installLocation":"installLocation","state":"state"})"),
      Row<OculusSetCaveResult>(R"({})", R"({})"),
      Row<ActionLocale>(R"({"name":""})", R"({"name":"name"})"),
      Row<Action>(
          R"({"name":"","path":""})",
          R"({"name":"name","path":"path","icon":"icon","args":["args"],"sandbox":true,"scope":"scope","console":true,"platform":"platform","locales":{"k":{"name":"name"}}})"),
      Row<Prereq>(R"({"name":""})", R"({"name":"name"})"),
      Row<Manifest>(
          R"({"actions":null})",
          R"({"actions":[{"name":"name","path":"path","icon":"icon","args":["args"],"sandbox":true,"scope":"scope","console":true,"platform":"platform","locales":{"k":{"name":"name"}}}],"prereqs":[{"name":"name"}]})"),
      Row<LaunchParams>(
          R"({"caveId":"","prereqsDir":""})",
          R"({"caveId":"caveId","prereqsDir":"prereqsDir","forcePrereqs":true,"sandbox":true,"launchArgs":"launchArgs"})"),
      Row<LaunchResult>(R"({})", R"({})"),
      Row<AcceptLicenseParams>(R"({"text":""})", R"({"text":"text"})"),
      Row<AcceptLicenseResult>(R"({"accept":false})", R"({"accept":true})"),
      Row<PickManifestActionParams>(
          R"({"actions":null})",
          R"({"actions":[{"name":"name","path":"path","icon":"icon","args":["args"],"sandbox":true,"scope":"scope","console":true,"platform":"platform","locales":{"k":{"name":"name"}}}]})"),
      Row<PickManifestActionResult>(R"({"index":0})", R"({"index":7})"),
      Row<ShellLaunchParams>(R"({"itemPath":""})", R"({"itemPath":"itemPath"})"),
      Row<ShellLaunchResult>(R"({})", R"({})"),
      Row<HTMLLaunchParams>(R"({"rootFolder":"","indexPath":"","args":null,"env":null})",
                            R"({"rootFolder":"rootFolder","indexPath":"indexPath","args":["args"],"env":{"k":"env"}})"),
      Row<HTMLLaunchResult>(R"({})", R"({})"),
      Row<URLLaunchParams>(R"({"url":""})", R"({"url":"url"})"),
      Row<URLLaunchResult>(R"({})", R"({})"),
      Row<AllowSandboxSetupParams>(R"({})", R"({})"),
      Row<AllowSandboxSetupResult>(R"({"allow":false})", R"({"allow":true})"),
      Row<LaunchRunningNotification>(R"({})", R"({"pid":7})"),
      Row<LaunchExitedNotification>(R"({})", R"({"pid":7})"),
      Row<CaveStats>(
          R"({"installedAt":null,"lastTouchedAt":null,"secondsRun":0})",
          R"({"installedAt":"2024-05-06T07:08:09.5Z","lastTouchedAt":"2024-05-06T07:08:09.5Z","secondsRun":7})"),
      Row<CaveInstallInfo>(
          R"({"installedSize":0,"installLocation":"","installFolder":""})",
          R"({"installedSize":7,"installLocation":"installLocation","installFolder":"installFolder","pinned":true})"),
      Row<Cave>(
          R"({"id":"","game":null,"upload":null,"build":null,"stats":{"installedAt":null,"lastTouchedAt":null,"secondsRun":0},"installInfo":{"installedSize":0,"installLocation":"","installFolder":""}})",
          R"({"id":"id","game":null,"upload":null,"build":null,"stats":{"installedAt":"2024-05-06T07:08:09.5Z","lastTouchedAt":"2024-05-06T07:08:09.5Z","secondsRun":7},"installInfo":{"installedSize":7,"installLocation":"installLocation","installFolder":"installFolder","pinned":true}})"),
      Row<CaveSummary>(
          R"({"id":"","gameId":0,"lastTouchedAt":null,"secondsRun":0,"installedSize":0})",
          R"({"id":"id","gameId":7,"lastTouchedAt":"2024-05-06T07:08:09.5Z","secondsRun":7,"installedSize":7})"),
      Row<ProfileGame>(R"({"game":null,"viewsCount":0,"downloadsCount":0,"purchasesCount":0,"published":false})",
                       R"({"game":null,"viewsCount":7,"downloadsCount":7,"purchasesCount":7,"published":true})"),
      Row<DownloadKeySummary>(R"({"id":0,"gameId":0,"createdAt":null})",
                              R"({"id":7,"gameId":7,"createdAt":"2024-05-06T07:08:09.5Z"})"),
      Row<CollectionGamesFilters>(R"({"installed":false,"classification":""})",
                                  R"({"installed":true,"classification":"classification"})"),
      Row<ProfileGameFilters>(R"({"visibility":"","paidStatus":""})",
                              R"({"visibility":"visibility","paidStatus":"paidStatus"})"),
      Row<ProfileOwnedKeysFilters>(R"({"installed":false,"classification":""})",
                                   R"({"installed":true,"classification":"classification"})"),
      Row<CavesFilters>(R"({"classification":"","gameId":0,"installLocationId":""})",
                        R"({"classification":"classification","gameId":7,"installLocationId":"installLocationId"})"),
      Row<FetchGameParams>(R"({"gameId":"","fresh":false})", R"({"gameId":"gameId","fresh":true})"),
      Row<FetchGameResult>(R"({"game":null})", R"({"game":null,"stale":true})"),
      Row<FetchShardsParams>(R"({"gameId":0,"fileId":0,"fresh":false})", R"({"gameId":7,"fileId":7,"fresh":true})"),
      Row<FetchShardsResult>(R"({"shards":null})", R"({"shards":[null],"stale":true})"),
      Row<FetchDownloadKeyParams>(R"({"downloadKeyId":0,"profileId":0,"fresh":false})",
                                  R"({"downloadKeyId":7,"profileId":7,"fresh":true})"),
      Row<FetchDownloadKeyResult>(R"({"downloadKey":null})", R"({"downloadKey":null,"stale":true})"),
      Row<FetchGameUploadsParams>(R"({"gameId":"","compatible":false,"fresh":false})",
                                  R"({"gameId":"gameId","compatible":true,"fresh":true})"),
      Row<FetchGameUploadsResult>(R"({"uploads":null})", R"({"uploads":[null],"stale":true})"),
      Row<FetchUserParams>(R"({"userId":0,"profileId":0,"fresh":false})", R"({"userId":7,"profileId":7,"fresh":true})"),
      Row<FetchUserResult>(R"({"user":null})", R"({"user":null,"stale":true})"),
      Row<FetchSaleParams>(R"({"gameId":0})", R"({"gameId":7})"),
      Row<FetchSaleResult>(R"({"sale":null})", R"({"sale":null})"),
      Row<FetchCollectionParams>(R"({"profileId":0,"collectionId":0,"fresh":false})",
                                 R"({"profileId":7,"collectionId":7,"fresh":true})"),
      Row<FetchCollectionResult>(R"({"collection":null})", R"({"collection":null,"stale":true})"),
      Row<FetchCollectionGamesParams>(
          R"({"profileId":0,"collectionId":0,"limit":0,"search":"","sortBy":"","filters":{"installed":false,"classification":""},"reverse":false,"cursor":"","fresh":false})",
          R"({"profileId":7,"collectionId":7,"limit":7,"search":"search","sortBy":"sortBy","filters":{"installed":true,"classification":"classification"},"reverse":true,"cursor":"cursor","fresh":true})"),
      Row<FetchCollectionGamesResult>(R"({"items":null})",
                                      R"({"items":[null],"nextCursor":"nextCursor","stale":true})"),
      Row<FetchProfileCollectionsParams>(
          R"({"profileId":0,"limit":0,"search":"","sortBy":"","reverse":false,"cursor":"","fresh":false})",
          R"({"profileId":7,"limit":7,"search":"search","sortBy":"sortBy","reverse":true,"cursor":"cursor","fresh":true})"),
      Row<FetchProfileCollectionsResult>(R"({"items":null})",
                                         R"({"items":[null],"nextCursor":"nextCursor","stale":true})"),
      Row<FetchProfileGamesParams>(
          R"({"profileId":0,"limit":0,"search":"","sortBy":"","filters":{"visibility":"","paidStatus":""},"reverse":false,"cursor":"","fresh":false})",
          R"({"profileId":7,"limit":7,"search":"search","sortBy":"sortBy","filters":{"visibility":"visibility","paidStatus":"paidStatus"},"reverse":true,"cursor":"cursor","fresh":true})"),
      Row<FetchProfileGamesResult>(
          R"({"items":null})",
          R"({"items":[{"game":null,"viewsCount":7,"downloadsCount":7,"purchasesCount":7,"published":true}],"nextCursor":"nextCursor","stale":true})"),
      Row<FetchProfileOwnedKeysParams>(
          R"({"profileId":0,"limit":0,"search":"","sortBy":"","filters":{"installed":false,"classification":""},"reverse":false,"cursor":"","fresh":false})",
          R"({"profileId":7,"limit":7,"search":"search","sortBy":"sortBy","filters":{"installed":true,"classification":"classification"},"reverse":true,"cursor":"cursor","fresh":true})"),
      Row<FetchProfileOwnedKeysResult>(R"({"items":null})",
                                       R"({"items":[null],"nextCursor":"nextCursor","stale":true})"),
      Row<FetchCommonsParams>(R"({})", R"({})"),
      Row<FetchCommonsResult>(
          R"({"downloadKeys":null,"caves":null,"installLocations":null})",
          R"({"downloadKeys":[{"id":7,"gameId":7,"createdAt":"2024-05-06T07:08:09.5Z"}],"caves":[{"id":"id","gameId":7,"lastTouchedAt":"2024-05-06T07:08:09.5Z","secondsRun":7,"installedSize":7}],"installLocations":[{"id":"id","path":"path","sizeInfo":{"installedSize":7,"freeSize":7,"totalSize":7}}]})"),
      Row<FetchCavesParams>(
          R"({"limit":0,"search":"","sortBy":"","filters":{"classification":"","gameId":0,"installLocationId":""},"reverse":false,"cursor":""})",
          R"({"limit":7,"search":"search","sortBy":"sortBy","filters":{"classification":"classification","gameId":7,"installLocationId":"installLocationId"},"reverse":true,"cursor":"cursor"})"),
      Row<FetchCavesResult>(
          R"({"items":null})",
          R"({"items":[{"id":"id","game":null,"upload":null,"build":null,"stats":{"installedAt":"2024-05-06T07:08:09.5Z","lastTouchedAt":"2024-05-06T07:08:09.5Z","secondsRun":7},"installInfo":{"installedSize":7,"installLocation":"installLocation","installFolder":"installFolder","pinned":true}}],"nextCursor":"nextCursor"})"),
      Row<FetchCaveParams>(R"({"caveId":""})", R"({"caveId":"caveId"})"),
      Row<FetchCaveResult>(R"({"cave":null})", R"({"cave":{"id":"id","game":null,"upload":null,"build":null,"stats":{"installedAt":"2024-05-06T07:08:09.5Z","lastTouchedAt":"2024-05-06T07:08:09.5Z","secondsRun":7},"installInfo":{"installedSize":7,"installLocation":"installLocation","installFolder":"installFolder","pinned":true}}})"),
      Row<FetchExpireAllParams>(R"({})", R"({})"),
      Row<FetchExpireAllResult>(R"({})", R"({})"),
      Row<InstallLocationSizeInfo>(R"({"installedSize":0,"freeSize":0,"totalSize":0})",
                                   R"({"installedSize":7,"freeSize":7,"totalSize":7})"),
      Row<InstallLocationSummary>(
          R"({"id":"","path":""})",
          R"({"id":"id","path":"path","sizeInfo":{"installedSize":7,"freeSize":7,"totalSize":7}})"),
      Row<InstallLocationsListParams>(R"({})", R"({})"),
      Row<InstallLocationsListResult>(
          R"({"installLocations":null})",
          R"({"installLocations":[{"id":"id","path":"path","sizeInfo":{"installedSize":7,"freeSize":7,"totalSize":7}}]})"),
      Row<InstallLocationsAddParams>(R"({"id":"","path":""})", R"({"id":"id","path":"path"})"),
      Row<InstallLocationsAddResult>(
          R"({"installLocation":null})",
          R"({"installLocation":{"id":"id","path":"path","sizeInfo":{"installedSize":7,"freeSize":7,"totalSize":7}}})"),
      Row<InstallLocationsRemoveParams>(R"({"id":""})", R"({"id":"id"})"),
      Row<InstallLocationsRemoveResult>(R"({})", R"({})"),
      Row<InstallLocationsGetByIDParams>(R"({"id":""})", R"({"id":"id"})"),
      Row<InstallLocationsGetByIDResult>(
          R"({"installLocation":null})",
          R"({"installLocation":{"id":"id","path":"path","sizeInfo":{"installedSize":7,"freeSize":7,"totalSize":7}}})"),
      Row<InstallLocationsScanParams>(R"({"legacyMarketPath":""})", R"({"legacyMarketPath":"legacyMarketPath"})"),
      Row<InstallLocationsScanResult>(R"({"numFoundItems":0,"numImportedItems":0})",
                                      R"({"numFoundItems":7,"numImportedItems":7})"),
      Row<InstallLocationsScanConfirmImportParams>(R"({"numItems":0})", R"({"numItems":7})"),
      Row<InstallLocationsScanConfirmImportResult>(R"({"confirm":false})", R"({"confirm":true})"),
      Row<InstallLocationsScanYieldNotification>(R"({"game":null})", R"({"game":null})"),
      Row<InstallQueueResult>(
          R"({"id":"","reason":"","caveId":"","game":null,"upload":null,"build":null,"installFolder":"","stagingFolder":"","installLocationId":""})",
          R"({"id":"id","reason":"reason","caveId":"caveId","game":null,"upload":null,"build":null,"installFolder":"installFolder","stagingFolder":"stagingFolder","installLocationId":"installLocationId"})"),
      Row<DiskUsageInfo>(R"({"finalDiskUsage":0,"neededFreeSpace":0,"accuracy":""})",
                         R"({"finalDiskUsage":7,"neededFreeSpace":7,"accuracy":"accuracy"})"),
      Row<InstallPlanInfo>(
          R"({"upload":null,"build":null,"type":"","diskUsage":null})",
          R"({"upload":null,"build":null,"type":"type","diskUsage":{"finalDiskUsage":7,"neededFreeSpace":7,"accuracy":"accuracy"},"error":"error","errorMessage":"errorMessage","errorCode":7})"),
      Row<InstallResult>(R"({"game":null,"upload":null,"build":null})", R"({"game":null,"upload":null,"build":null})"),
      Row<GameFindUploadsParams>(R"({"game":null})", R"({"game":null})"),
      Row<GameFindUploadsResult>(R"({"uploads":null})", R"({"uploads":[null]})"),
      Row<InstallPlanParams>(R"({"gameId":"","downloadSessionId":"","uploadId":0})",
                             R"({"gameId":"gameId","downloadSessionId":"downloadSessionId","uploadId":7})"),
      Row<InstallPlanResult>(
          R"({"game":null,"uploads":null,"info":null})",
          R"({"game":null,"uploads":[null],"info":{"upload":null,"build":null,"type":"type","diskUsage":{"finalDiskUsage":7,"neededFreeSpace":7,"accuracy":"accuracy"},"error":"error","errorMessage":"errorMessage","errorCode":7}})"),
      Row<InstallQueueParams>(
          R"({"caveId":"","reason":"","installLocationId":"","noCave":false,"installFolder":"","game":null,"upload":null,"build":null,"stagingFolder":"","queueDownload":false})",
          R"({"caveId":"caveId","reason":"reason","installLocationId":"installLocationId","noCave":true,"installFolder":"installFolder","game":null,"upload":null,"build":null,"ignoreInstallers":true,"stagingFolder":"stagingFolder","queueDownload":true})"),
      Row<CavesSetPinnedParams>(R"({"caveId":"","pinned":false})", R"({"caveId":"caveId","pinned":true})"),
      Row<CavesSetPinnedResult>(R"({})", R"({})"),
      Row<InstallPerformParams>(R"({"id":"","stagingFolder":""})", R"({"id":"id","stagingFolder":"stagingFolder"})"),
      Row<InstallPerformResult>(R"({})", R"({})"),
      Row<InstallCancelParams>(R"({"id":""})", R"({"id":"id"})"),
      Row<InstallCancelResult>(R"({"didCancel":false})", R"({"didCancel":true})"),
      Row<UninstallPerformParams>(R"({"caveId":"","hard":false})", R"({"caveId":"caveId","hard":true})"),
      Row<UninstallPerformResult>(R"({})", R"({})"),
      Row<InstallVersionSwitchQueueParams>(R"({"caveId":""})", R"({"caveId":"caveId"})"),
      Row<InstallVersionSwitchQueueResult>(R"({})", R"({})"),
      Row<PickUploadParams>(R"({"uploads":null})", R"({"uploads":[null]})"),
      Row<PickUploadResult>(R"({"index":0})", R"({"index":7})"),
      Row<InstallVersionSwitchPickParams>(
          R"({"cave":null,"upload":null,"builds":null})",
          R"({"cave":{"id":"id","game":null,"upload":null,"build":null,"stats":{"installedAt":"2024-05-06T07:08:09.5Z","lastTouchedAt":"2024-05-06T07:08:09.5Z","secondsRun":7},"installInfo":{"installedSize":7,"installLocation":"installLocation","installFolder":"installFolder","pinned":true}},"upload":null,"builds":[null]})"),
      Row<InstallVersionSwitchPickResult>(R"({"index":0})", R"({"index":7})"),
      Row<ProgressNotification>(R"({"progress":0,"eta":0,"bps":0})", R"({"progress":0.5,"eta":0.5,"bps":0.5})"),
      Row<TaskStartedNotification>(R"({"reason":"","type":"","game":null,"upload":null})",
                                   R"({"reason":"reason","type":"type","game":null,"upload":null,"totalSize":7})"),
      Row<TaskSucceededNotification>(R"({"type":""})",
                                     R"({"type":"type","installResult":{"game":null,"upload":null,"build":null}})"),
      Row<Download>(
          R"({"id":"","error":null,"errorMessage":null,"errorCode":null,"reason":"","position":0,"caveId":"","game":null,"upload":null,"build":null,"startedAt":null,"finishedAt":null,"stagingFolder":""})",
          R"({"id":"id","error":"error","errorMessage":"errorMessage","errorCode":7,"reason":"reason","position":7,"caveId":"caveId","game":null,"upload":null,"build":null,"startedAt":"2024-05-06T07:08:09.5Z","finishedAt":"2024-05-06T07:08:09.5Z","stagingFolder":"stagingFolder"})"),
      Row<DownloadProgress>(R"({"stage":"","progress":0,"eta":0,"bps":0})",
                            R"({"stage":"stage","progress":0.5,"eta":0.5,"bps":0.5})"),
      Row<GameUpdateChoice>(R"({"upload":null,"build":null,"confidence":0})",
                            R"({"upload":null,"build":null,"confidence":0.5})"),
      Row<GameUpdate>(
          R"({"caveId":"","game":null,"direct":false,"choices":null})",
          R"({"caveId":"caveId","game":null,"direct":true,"choices":[{"upload":null,"build":null,"confidence":0.5}]})"),
      Row<CleanDownloadsEntry>(R"({"path":"","size":0})", R"({"path":"path","size":7})"),
      Row<DownloadsQueueParams>(
          R"({"item":null})",
          R"({"item":{"id":"id","reason":"reason","caveId":"caveId","game":null,"upload":null,"build":null,"installFolder":"installFolder","stagingFolder":"stagingFolder","installLocationId":"installLocationId"}})"),
      Row<DownloadsQueueResult>(R"({})", R"({})"),
      Row<DownloadsPrioritizeParams>(R"({"downloadId":""})", R"({"downloadId":"downloadId"})"),
      Row<DownloadsPrioritizeResult>(R"({})", R"({})"),
      Row<DownloadsListParams>(R"({})", R"({})"),
      Row<DownloadsListResult>(
          R"({"downloads":null})",
          R"({"downloads":[{"id":"id","error":"error","errorMessage":"errorMessage","errorCode":7,"reason":"reason","position":7,"caveId":"caveId","game":null,"upload":null,"build":null,"startedAt":"2024-05-06T07:08:09.5Z","finishedAt":"2024-05-06T07:08:09.5Z","stagingFolder":"stagingFolder"}]})"),
      Row<DownloadsClearFinishedParams>(R"({})", R"({})"),
      Row<DownloadsClearFinishedResult>(R"({})", R"({})"),
      Row<DownloadsDriveParams>(R"({})", R"({})"),
      Row<DownloadsDriveResult>(R"({})", R"({})"),
      Row<DownloadsDriveCancelParams>(R"({})", R"({})"),
      Row<DownloadsDriveCancelResult>(R"({"didCancel":false})", R"({"didCancel":true})"),
      Row<DownloadsRetryParams>(R"({"downloadId":""})", R"({"downloadId":"downloadId"})"),
      Row<DownloadsRetryResult>(R"({})", R"({})"),
      Row<DownloadsDiscardParams>(R"({"downloadId":""})", R"({"downloadId":"downloadId"})"),
      Row<DownloadsDiscardResult>(R"({})", R"({})"),
      Row<DownloadsDriveStartedNotification>(
          R"({"download":null})", R"({"download":{"id":"id","error":"error","errorMessage":"errorMessage","errorCode":7,"reason":"reason","position":7,"caveId":"caveId","game":null,"upload":null,"build":null,"startedAt":"2024-05-06T07:08:09.5Z","finishedAt":"2024-05-06T07:08:09.5Z","stagingFolder":"stagingFolder"}})"),
      Row<DownloadsDriveProgressNotification>(
          R"({"download":null,"progress":null,"speedHistory":[]})",
          R"({"download":{"id":"id","error":"error","errorMessage":"errorMessage","errorCode":7,"reason":"reason","position":7,"caveId":"caveId","game":null,"upload":null,"build":null,"startedAt":"2024-05-06T07:08:09.5Z","finishedAt":"2024-05-06T07:08:09.5Z","stagingFolder":"stagingFolder"},"progress":{"stage":"stage","progress":0.5,"eta":0.5,"bps":0.5},"speedHistory":[0.5]})"),
      Row<DownloadsDriveFinishedNotification>(
          R"({"download":null})",
          R"({"download":{"id":"id","error":"error","errorMessage":"errorMessage","errorCode":7,"reason":"reason","position":7,"caveId":"caveId","game":null,"upload":null,"build":null,"startedAt":"2024-05-06T07:08:09.5Z","finishedAt":"2024-05-06T07:08:09.5Z","stagingFolder":"stagingFolder"}})"),
      Row<DownloadsDriveErroredNotification>(
          R"({"download":null})",
          R"({"download":{"id":"id","error":"error","errorMessage":"errorMessage","errorCode":7,"reason":"reason","position":7,"caveId":"caveId","game":null,"upload":null,"build":null,"startedAt":"2024-05-06T07:08:09.5Z","finishedAt":"2024-05-06T07:08:09.5Z","stagingFolder":"stagingFolder"}})"),
      Row<DownloadsDriveDiscardedNotification>(
          R"({"download":null})",
          R"({"download":{"id":"id","error":"error","errorMessage":"errorMessage","errorCode":7,"reason":"reason","position":7,"caveId":"caveId","game":null,"upload":null,"build":null,"startedAt":"2024-05-06T07:08:09.5Z","finishedAt":"2024-05-06T07:08:09.5Z","stagingFolder":"stagingFolder"}})"),
      Row<DownloadsDriveNetworkStatusNotification>(R"({"status":""})", R"({"status":"status"})"),
      Row<CleanDownloadsSearchParams>(R"({"roots":null,"whitelist":null})",
                                      R"({"roots":["roots"],"whitelist":["whitelist"]})"),
      Row<CleanDownloadsSearchResult>(R"({"entries":null})", R"({"entries":[{"path":"path","size":7}]})"),
      Row<CleanDownloadsApplyParams>(R"({"entries":null})", R"({"entries":[{"path":"path","size":7}]})"),
      Row<CleanDownloadsApplyResult>(R"({})", R"({})"),
      Row<CheckUpdateParams>(R"({"caveIds":null,"verbose":false})", R"({"caveIds":["caveIds"],"verbose":true})"),
      Row<CheckUpdateResult>(
          R"({"updates":null,"warnings":null})",
          R"({"updates":[{"caveId":"caveId","game":null,"direct":true,"choices":[{"upload":null,"build":null,"confidence":0.5}]}],"warnings":["warnings"]})"),
      Row<GameUpdateAvailableNotification>(
          R"({"update":null})",
          R"({"update":{"caveId":"caveId","game":null,"direct":true,"choices":[{"upload":null,"build":null,"confidence":0.5}]}})"),
      Row<SnoozeCaveParams>(R"({"caveId":""})", R"({"caveId":"caveId"})"),
      Row<SnoozeCaveResult>(R"({})", R"({})"),
  };
}

// Takes each row through the same steps: create the record, write it, fill it, write it again,
// compare both texts. Only writing is exercised; no JSON is parsed back into a record.
TEST(RecordsTest, GoldenJSON) {
  // Goldens returns a temporary vector, which the range-based loop keeps alive until it ends, so
  // the references to the rows stay valid.
  for (const Golden& g : Goldens()) {
    // Adds the record's name to each failure reported during this pass, including those raised
    // inside Fill. Many rows share the same texts, so the texts alone would not tell which record
    // failed.
    SCOPED_TRACE(g.desc->Name());
    // New creates the record from the descriptor, without naming its C++ type. The pointer to void
    // still owns it and frees it at the end of the pass, so no row sees values from the one
    // before.
    std::shared_ptr<void> rec = g.desc->New();
    // AppendJSON adds to the end of its string, so each of the two texts gets a string of its own;
    // sharing one would join them.
    std::string empty;
    // Has to run before FillRecord: both texts come from the same record, and filling it is not
    // undone.
    core::record::AppendJSON(&empty, *g.desc, rec.get());
    FillRecord(*g.desc, rec.get());
    std::string filled;
    // Same descriptor and same address as the first time, so a difference between the two texts
    // comes from FillRecord alone.
    core::record::AppendJSON(&filled, *g.desc, rec.get());
    // EXPECT instead of ASSERT lets the loop go on after a mismatch, so one run lists each record
    // whose text changed. The pair also narrows down the cause: renaming a key that is written
    // even when empty fails both comparisons, while a change in whether an empty member is left
    // out fails only this one.
    EXPECT_EQ(empty, g.empty);
    EXPECT_EQ(filled, g.filled);
  }
}

// Foreign records that may be absent: the filled golden leaves them out, so
// their keys are shown here.
TEST(RecordsTest, OptionalForeignRecords) {
  // Reason, Game and Upload keep their defaults, and the expected text shows them as an empty text
  // and two nulls. They are written although unset, unlike the build key, which appears only when
  // its pointer is set.
  TaskStartedNotification started;
  started.Type = "install";
  // A default Build is enough, since it is the pointer being set that counts, not the contents:
  // the object is written even though its id is 0.
  started.Build = std::make_shared<vestapi::Build>();
  // ToJSON needs only the typed record, where the table test has to pass the descriptor and an
  // untyped address.
  std::string json = core::record::ToJSON(started);
  // rfind with position 0 can match only at the start, so it gives 0 when json begins with the
  // expected text and npos otherwise. The expected text stops after the build's id, because the
  // members behind it belong to another package's record. It also fixes the order, with build
  // directly after upload. A mismatch would print only the two positions, so the whole text is
  // added to the message.
  EXPECT_EQ(json.rfind(R"({"reason":"","type":"install","game":null,"upload":null,"build":{"id":0,)", 0), 0u) << json;
}

}  // namespace
}  // namespace bolvind
