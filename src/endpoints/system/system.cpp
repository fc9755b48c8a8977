/*
 * Reads the free and total size of a file system through statfs. The handler refuses an empty
 * path, lets StatFS do the work and logs the sizes in readable form.
 */
#include "endpoints/system/system.h"

#include <sys/statfs.h>

#include "bolvind/request_context.h"
#include "core/error.h"
#include "webrig/progress/format.h"

namespace endpoints::system {

FSStats StatFS(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) throw core::ErrnoError("statfs", path);
  // Both factors are widened before the multiplication, so the product is computed in 64 bits:
  // 1000 blocks of 4096 bytes give 4096000.
  return FSStats{int64_t(st.f_bavail) * int64_t(st.f_bsize), int64_t(st.f_blocks) * int64_t(st.f_bsize)};
}

bolvind::SystemStatFSResult StatFSHandler(bolvind::RequestContext& rc, const bolvind::SystemStatFSParams& params) {
  if (params.Path.empty()) throw core::New("path must be set");
  FSStats stats = StatFS(params.Path);
  rc.Consumer.Statf("({}): {} free out of {} total", params.Path, webrig::progress::FormatBytes(stats.FreeSize),
                    webrig::progress::FormatBytes(stats.TotalSize));
  return {stats.FreeSize, stats.TotalSize};
}

}  // namespace endpoints::system
