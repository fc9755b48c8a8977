// Wrappers of the download-queue, clean-up and update methods.
#pragma once

#include "bolvind/messages/wrapper.h"
#include "bolvind/types_downloads.h"

namespace bolvind::messages {

using DownloadsQueueType = ClientRequest<"Downloads.Queue", DownloadsQueueParams, DownloadsQueueResult>;
// The string is the key the handler is registered under, and EnsureAllRequests looks the
// directory's spelling up among those keys. Change it here and in the directory together, or
// start-up fails with "missing request handler for (Downloads.Queue)".
inline constexpr DownloadsQueueType DownloadsQueue{};
using DownloadsPrioritizeType =
    ClientRequest<"Downloads.Prioritize", DownloadsPrioritizeParams, DownloadsPrioritizeResult>;
inline constexpr DownloadsPrioritizeType DownloadsPrioritize{};
using DownloadsListType = ClientRequest<"Downloads.List", DownloadsListParams, DownloadsListResult>;
inline constexpr DownloadsListType DownloadsList{};
using DownloadsClearFinishedType =
    ClientRequest<"Downloads.ClearFinished", DownloadsClearFinishedParams, DownloadsClearFinishedResult>;
inline constexpr DownloadsClearFinishedType DownloadsClearFinished{};
using DownloadsDriveType = ClientRequest<"Downloads.Drive", DownloadsDriveParams, DownloadsDriveResult>;
// "Downloads.Drive" also begins the name of one more request and six notifications below. They are
// separate methods: a handler registered here receives none of them.
inline constexpr DownloadsDriveType DownloadsDrive{};
using DownloadsDriveCancelType =
    ClientRequest<"Downloads.Drive.Cancel", DownloadsDriveCancelParams, DownloadsDriveCancelResult>;
// A request rather than a notification, so the sender gets a result or an error, and the start-up
// check insists on a handler.
inline constexpr DownloadsDriveCancelType DownloadsDriveCancel{};
using DownloadsRetryType = ClientRequest<"Downloads.Retry", DownloadsRetryParams, DownloadsRetryResult>;
inline constexpr DownloadsRetryType DownloadsRetry{};
using DownloadsDiscardType = ClientRequest<"Downloads.Discard", DownloadsDiscardParams, DownloadsDiscardResult>;
inline constexpr DownloadsDiscardType DownloadsDiscard{};
using CheckUpdateType = ClientRequest<"CheckUpdate", CheckUpdateParams, CheckUpdateResult>;
// The name has no family prefix, yet the start-up check treats it like any other client request.
inline constexpr CheckUpdateType CheckUpdate{};
using GameUpdateAvailableType = Notification<"GameUpdateAvailable", GameUpdateAvailableNotification>;
// Notifications have no result type, and EnsureAllRequests skips them, so the daemon starts
// without a handler for this one.
inline constexpr GameUpdateAvailableType GameUpdateAvailable{};
using SnoozeCaveType = ClientRequest<"SnoozeCave", SnoozeCaveParams, SnoozeCaveResult>;
inline constexpr SnoozeCaveType SnoozeCave{};
using DownloadsDriveStartedType = Notification<"Downloads.Drive.Started", DownloadsDriveStartedNotification>;
inline constexpr DownloadsDriveStartedType DownloadsDriveStarted{};
using DownloadsDriveProgressType = Notification<"Downloads.Drive.Progress", DownloadsDriveProgressNotification>;
// Notify sends a copy, so a caller may reuse one record and change it between two reports.
inline constexpr DownloadsDriveProgressType DownloadsDriveProgress{};
using DownloadsDriveFinishedType = Notification<"Downloads.Drive.Finished", DownloadsDriveFinishedNotification>;
inline constexpr DownloadsDriveFinishedType DownloadsDriveFinished{};
using DownloadsDriveErroredType = Notification<"Downloads.Drive.Errored", DownloadsDriveErroredNotification>;
// The failure travels as plain data. Notify itself throws only when sending or an interceptor
// fails, which is a different error.
inline constexpr DownloadsDriveErroredType DownloadsDriveErrored{};
using DownloadsDriveDiscardedType = Notification<"Downloads.Drive.Discarded", DownloadsDriveDiscardedNotification>;
inline constexpr DownloadsDriveDiscardedType DownloadsDriveDiscarded{};
using DownloadsDriveNetworkStatusType =
    Notification<"Downloads.Drive.NetworkStatus", DownloadsDriveNetworkStatusNotification>;
// With GameUpdateAvailable and the other five Drive notifications this makes seven, half of the 14
// notification wrappers in the area headers.
inline constexpr DownloadsDriveNetworkStatusType DownloadsDriveNetworkStatus{};
using CleanDownloadsSearchType =
    ClientRequest<"CleanDownloads.Search", CleanDownloadsSearchParams, CleanDownloadsSearchResult>;
inline constexpr CleanDownloadsSearchType CleanDownloadsSearch{};
using CleanDownloadsApplyType =
    ClientRequest<"CleanDownloads.Apply", CleanDownloadsApplyParams, CleanDownloadsApplyResult>;
// Wrappers hold no state, so nothing passes from CleanDownloads.Search to this request through
// them; what the handler needs from the client has to be in the params.
inline constexpr CleanDownloadsApplyType CleanDownloadsApply{};

}  // namespace bolvind::messages
