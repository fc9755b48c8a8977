/*
 * Builds a compile-time table of message names, each with its kind, and checks a set of handlers
 * against it. Overloads of Row take the name from a wrapper's type and the kind from which wrapper
 * template it is. Directory hands out the whole table, while EnsureAllRequests walks it and looks
 * only at client requests.
 */
#include "bolvind/messages/directory.h"

#include <string>

#include "bolvind/messages/downloads.h"
#include "bolvind/messages/fetch.h"
#include "bolvind/messages/install.h"
#include "bolvind/messages/launch.h"
#include "bolvind/messages/locations.h"
#include "bolvind/messages/meta.h"
#include "bolvind/messages/p2p.h"
#include "bolvind/messages/profile.h"
#include "core/error.h"

namespace bolvind::messages {

namespace {

// Rows take their names from the wrappers, so the two cannot disagree.
template <WireName W, class P, class R>
constexpr MethodEntry Row(const ClientRequest<W, P, R>&) {
  // The argument serves only to deduce W; its value is never read. W is a template argument with
  // static storage, so a view into it outlasts the call.
  return {W.View(), MethodKind::kClientRequest};
}
template <WireName W, class P, class R>
constexpr MethodEntry Row(const ServerRequest<W, P, R>&) {
  // Rows of this kind are skipped by EnsureAllRequests.
  return {W.View(), MethodKind::kServerRequest};
}
template <WireName W, class N>
constexpr MethodEntry Row(const Notification<W, N>&) {
  return {W.View(), MethodKind::kNotification};
}

// Rows are listed by hand: a client request left out here is not checked by EnsureAllRequests.
// "Log" is spelled out as a literal, without a wrapper.
constexpr MethodEntry kDirectory[] = {
    Row(MetaAuthenticate),
    Row(MetaFlow),
    Row(MetaShutdown),
    Row(MetaFlowEstablished),
    Row(VersionGet),
    Row(NetworkSetSimulateOffline),
    Row(NetworkSetBandwidthThrottle),
    Row(ProfileList),
    Row(ProfileLoginWithAPIKey),
    Row(ProfileForget),
    Row(ProfileDataPut),
    Row(ProfileDataGet),
    Row(SearchGames),
    Row(SearchUsers),
    Row(FetchGame),
    Row(FetchShards),
    Row(FetchDownloadKey),
    Row(FetchGameUploads),
    Row(FetchUser),
    Row(FetchSale),
    Row(FetchCollection),
    Row(FetchCollectionGames),
    Row(FetchProfileCollections),
    Row(FetchProfileGames),
    Row(FetchProfileOwnedKeys),
    Row(FetchCommons),
    Row(FetchCaves),
    Row(FetchCave),
    Row(FetchExpireAll),
    Row(GameFindUploads),
    Row(InstallQueue),
    Row(InstallPlan),
    Row(CavesSetPinned),
    Row(InstallPerform),
    Row(InstallCancel),
    Row(UninstallPerform),
    Row(InstallVersionSwitchQueue),
    Row(InstallVersionSwitchPick),
    Row(PickUpload),
    Row(Progress),
    Row(TaskStarted),
    Row(TaskSucceeded),
    Row(InstallLocationsList),
    Row(InstallLocationsAdd),
    Row(InstallLocationsRemove),
    Row(InstallLocationsGetByID),
    Row(InstallLocationsScan),
    Row(InstallLocationsScanYield),
    Row(InstallLocationsScanConfirmImport),
    Row(DownloadsQueue),
    Row(DownloadsPrioritize),
    Row(DownloadsList),
    Row(DownloadsClearFinished),
    Row(DownloadsDrive),
    Row(DownloadsDriveCancel),
    Row(DownloadsRetry),
    Row(DownloadsDiscard),
    Row(CheckUpdate),
    Row(GameUpdateAvailable),
    Row(SnoozeCave),
    Row(Launch),
    Row(LaunchRunning),
    Row(LaunchExited),
    Row(AcceptLicense),
    Row(PickManifestAction),
    Row(ShellLaunch),
    Row(HTMLLaunch),
    Row(URLLaunch),
    Row(AllowSandboxSetup),
    Row(DownloadsDriveStarted),
    Row(DownloadsDriveProgress),
    Row(DownloadsDriveFinished),
    Row(DownloadsDriveErrored),
    Row(DownloadsDriveDiscarded),
    Row(DownloadsDriveNetworkStatus),
    Row(CleanDownloadsSearch),
    Row(CleanDownloadsApply),
    Row(SystemStatFS),
    Row(P2PEnable),
    Row(P2PDisable),
    Row(P2PEnableTransfers),
    Row(P2PDisableTransfers),
    Row(P2PPing),
    Row(OculusRegisterDevice),
    Row(OculusGetCaves),
    Row(OculusSetCave),
    Row(TestDoubleTwice),
    Row(TestDouble),
    {"Log", MethodKind::kNotification},
};

}  // namespace

// The span views the static table without copying it, so it stays valid for the whole run.
std::span<const MethodEntry> Directory() { return kDirectory; }

// Throws at the first gap in table order: with ProfileList and FetchCave both lacking a handler,
// only the first is named. Returning normally means has_handler said yes to each client request.
// An empty function throws std::bad_function_call when first called.
void EnsureAllRequests(const std::function<bool(std::string_view method)>& has_handler) {
  for (const MethodEntry& e : kDirectory) {
    if (e.Kind != MethodKind::kClientRequest) continue;
    if (!has_handler(e.Method)) {
      throw core::Error("missing request handler for (" + std::string(e.Method) + ")");
    }
  }
}

}  // namespace bolvind::messages
