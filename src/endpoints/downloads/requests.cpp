// The queue-editing requests: list, prioritize, discard, retry, clear.
#include "bolvind/request_context.h"
#include "cmd/operate/access.h"
#include "core/error.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "endpoints/downloads/downloads_impl.h"

namespace endpoints::downloads {

// Copies only what the reply carries: Discarded, Fresh, InstallFolder and InstallLocationID stay
// behind in the row. Nothing is loaded here, so Game, Upload and Build come out as the row holds
// them and callers preload first.
std::shared_ptr<bolvind::Download> formatDownload(const models::Download& row) {
  auto d = std::make_shared<bolvind::Download>();
  d->ID = row.ID;
  d->Error = row.Error;
  d->ErrorMessage = row.ErrorMessage;
  d->ErrorCode = row.ErrorCode;
  d->Reason = row.Reason;
  d->Position = row.Position;
  d->CaveID = row.CaveID;
  d->Game = row.Game;
  d->Upload = row.Upload;
  d->Build = row.Build;
  d->StartedAt = row.StartedAt;
  d->FinishedAt = row.FinishedAt;
  d->StagingFolder = row.StagingFolder;
  return d;
}

std::string GameText(const models::Download& row) { return cmd::operate::GameToString(row.Game.get()); }

// Returns a row that is never null, since an empty or unknown id throws, and preloads it so that
// GameText has the game to name. A discarded or finished row still passes; callers check for those
// states themselves.
std::shared_ptr<models::Download> ValidateDownload(orvane::Conn& conn, std::string_view id) {
  if (id.empty()) throw core::New("downloadId must be set");
  auto row = models::DownloadByID(conn, id);
  if (!row) throw core::Errorf("Download not found ({})", id);
  row->Preload(conn);
  return row;
}

bolvind::DownloadsPrioritizeResult Prioritize(bolvind::RequestContext& rc,
                                                       const bolvind::DownloadsPrioritizeParams& params) {
  rc.WithConn([&](database::Conn& conn) {
    auto row = ValidateDownload(conn, params.DownloadID);
    // Moves one row ahead without renumbering the others: with a lowest position of 1 this row
    // gets 0, and the next one prioritized gets -1. Positions can therefore be negative, while
    // Queue appends at the other end with largest + 1.
    row->Position = models::DownloadMinPosition(conn) - 1;
    row->Save(conn);
  });
  return {};
}

bolvind::DownloadsListResult List(bolvind::RequestContext& rc, const bolvind::DownloadsListParams&) {
  bolvind::DownloadsListResult result;
  rc.WithConn([&](database::Conn& conn) {
    auto rows = models::AllDownloads(conn);
    models::PreloadDownloads(conn, rows);
    for (const auto& row : rows) {
      // Must run before formatDownload, which copies the fields: a later change to the row would
      // not reach the reply. The row is not saved here.
      ApplyUnsaved(*row);
      // With no rows the list stays unset rather than becoming an empty one.
      if (!result.Downloads) result.Downloads.emplace();
      result.Downloads->push_back(formatDownload(*row));
    }
  });
  return result;
}

bolvind::DownloadsClearFinishedResult ClearFinished(bolvind::RequestContext& rc,
                                                             const bolvind::DownloadsClearFinishedParams&) {
  rc.WithConn([&](database::Conn& conn) { models::DiscardCompleteDownloads(conn); });
  return {};
}

bolvind::DownloadsDiscardResult Discard(bolvind::RequestContext& rc,
                                                 const bolvind::DownloadsDiscardParams& params) {
  rc.WithConn([&](database::Conn& conn) {
    auto row = ValidateDownload(conn, params.DownloadID);
    // A repeated discard only warns; the request still succeeds and the row is not written again.
    if (row->Discarded) {
      rc.Consumer.Warnf("Download already discarded");
      return;
    }
    // A running download stops now, or the discard is refused: never a
    // success for a download that then finishes anyway.
    DiscardDownload(*row, [&] {
      // Runs as a callback, so DiscardDownload decides whether and when the row is marked. If it
      // throws, the success line below is not reached.
      row->Discarded = true;
      row->Save(conn);
    });
    rc.Consumer.Statf("Discarded download for {}", GameText(*row));
  });
  return {};
}

bolvind::DownloadsRetryResult Retry(bolvind::RequestContext& rc, const bolvind::DownloadsRetryParams& params) {
  rc.WithConn([&](database::Conn& conn) {
    auto row = ValidateDownload(conn, params.DownloadID);
    // Held until the row is saved, so that the driver cannot write a kept
    // failure over the retry meanwhile.
    UnsavedLock held;
    const UnsavedOutcome* kept = held.Find(row->ID);
    // A failure may be recorded in the row or only in the kept outcome; either one makes the
    // download eligible for retry.
    const bool kept_error = kept && kept->Error;
    if (!row->Error && !kept_error) {
      rc.Consumer.Warnf("No error, can't retry download");
      return;
    }
    if (row->Error) {
      row->Error.reset();
      row->ErrorCode.reset();
      row->ErrorMessage.reset();
      row->FinishedAt.reset();
      row->Save(conn);
    }
    // Dropped after the save, so a save that throws leaves the kept outcome in place.
    held.Drop(row->ID);
    rc.Consumer.Statf("Queued a retry for download for {}", GameText(*row));
  });
  return {};
}

bolvind::DownloadsDriveCancelResult DriveCancel(bolvind::RequestContext& rc,
                                                         const bolvind::DownloadsDriveCancelParams&) {
  // Without CancelFuncs the call is skipped and DidCancel is false.
  return {.DidCancel = rc.CancelFuncs && rc.CancelFuncs->Call(std::string(downloadsDriveCancelID))};
}

}  // namespace endpoints::downloads
