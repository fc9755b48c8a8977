#include "endpoints/downloads/queue.h"

#include "bolvind/request_context.h"
#include "cmd/operate/access.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/io/os_file.h"
#include "database/models/caves.h"
#include "database/models/models.h"
#include "endpoints/downloads/downloads_impl.h"

namespace endpoints::downloads {

using orvane::SqlValue;

bolvind::DownloadsQueueResult Queue(bolvind::RequestContext& rc, const bolvind::DownloadsQueueParams& params) {
  const auto& item = params.Item;
  if (!item) throw core::New("item cannot be nil");
  if (!item->Upload) throw core::New("item.upload cannot be nil");

  database::Conn conn = rc.GetConn();
  core::Time started = core::SystemClock()->Now().UTC();

  bool fresh = false;
  try {
    core::io::Stat(item->InstallFolder);
    rc.Consumer.Infof("Downloading over existing folder");
  } catch (const core::Error& e) {
    if (!core::IsNotExist(e)) throw;
    fresh = true;
    rc.Consumer.Infof("Downloading over fresh folder");
  }

  if (!item->CaveID.empty()) {
    int64_t unfinished = models::MustCount<models::Download>(
        conn, orvane::And({orvane::Eq({{"cave_id", SqlValue(item->CaveID)}}), orvane::Expr("finished_at IS NULL")}));
    if (unfinished > 0) {
      throw core::Errorf("Already have downloads in progress for {}, refusing to queue another one",
                         cmd::operate::GameToString(item->Game.get()));
    }
  }

  // Items without a cave all carry the empty cave id: matching on it would
  // take every other cave-less row.
  std::vector<orvane::Cond> older_conds{orvane::Eq({{"upload_id", SqlValue(item->Upload->ID)}})};
  if (!item->CaveID.empty()) older_conds.push_back(orvane::Eq({{"cave_id", SqlValue(item->CaveID)}}));
  std::vector<std::shared_ptr<models::Download>> older;
  models::MustSelect(conn, &older, orvane::Or(std::move(older_conds)));
  // An earlier row that has not ended is discarded rather than deleted, so
  // the driver stops it and cleans up after it (and says so); one that can
  // no longer be discarded refuses this item. Ended rows go.
  for (const auto& row : older) {
    if (row->Discarded || row->FinishedAt) continue;
    {
      UnsavedLock held;
      if (held.Find(row->ID)) continue;  // ended; its row could not say so yet
    }
    DiscardDownload(*row, [&] {
      row->Discarded = true;
      row->Save(conn);
    });
    rc.Consumer.Infof("Discarded the earlier download {} of the same upload", row->ID);
  }
  for (const auto& row : older) {
    if (row->Discarded) continue;
    models::MustDelete<models::Download>(conn, orvane::Eq({{"id", SqlValue(row->ID)}}));
    UnsavedLock held;
    held.Drop(row->ID);
  }

  models::Download download;
  download.ID = item->ID;
  download.Reason = item->Reason;
  download.CaveID = item->CaveID;
  download.Game = item->Game;
  download.Upload = item->Upload;
  download.Build = item->Build;
  download.InstallFolder = item->InstallFolder;
  download.StagingFolder = item->StagingFolder;
  download.InstallLocationID = item->InstallLocationID;
  download.Position = models::DownloadMaxPosition(conn) + 1;
  download.StartedAt = started;
  download.Fresh = fresh;
  models::MustSave(conn, &download, orvane::Assoc("Game"), orvane::Assoc("Upload"), orvane::Assoc("Build"));

  if (!item->CaveID.empty()) {
    models::MustDelete<models::Download>(
        conn, orvane::And({orvane::Eq({{"cave_id", SqlValue(item->CaveID)}}), orvane::Expr("id != ?", download.ID)}));
    if (item->Reason == bolvind::kDownloadReasonVersionSwitch) {
      if (auto cave = models::CaveByID(conn, item->CaveID)) {
        cave->Pinned = true;
        cave->Save(conn);
      }
    }
  }
  return {};
}

}  // namespace endpoints::downloads
