/*
 * Takes one verdict through detection, optional removal of the spell fragments, the permission fix
 * and the platform filter, changing it in place before returning it. The consumer may be null, so
 * every report made here is guarded.
 */
#include "cmd/configure/configure.h"

#include <chrono>

#include "core/time.h"
#include "fennic/fennic.h"
#include "filtering/filtering.h"
#include "quarn/state/consumer.h"

namespace cmd::configure {

namespace {

// Milliseconds are enough for a human; shorter runs keep their precision.
core::Duration Rounded(std::chrono::steady_clock::duration d) {
  // For example, 1.6 ms becomes 2 ms, while 0.4 ms is returned as it is instead of rounding to
  // zero.
  if (d >= std::chrono::milliseconds(1)) return std::chrono::round<std::chrono::milliseconds>(d);
  return d;
}

}  // namespace

fennic::Verdict Do(const Params& params) {
  const auto start = std::chrono::steady_clock::now();
  fennic::Verdict verdict =
      fennic::Configure(params.Path, fennic::ConfigureParams{.Consumer = params.Consumer, .Filter = filtering::FilterPaths});
  // Candidates can be absent, so it is tested before being dereferenced.
  if (!params.ShowSpell && verdict.Candidates) {
    for (const auto& c : *verdict.Candidates) c->Spell.clear();
  }
  // Runs before the platform filter, so the fix sees the candidates for other platforms too.
  const std::vector<std::string> fixed =
      fennic::FixPermissions(verdict, fennic::FixPermissionsParams{.Consumer = params.Consumer, .DryRun = false});
  if (params.Consumer != nullptr && !fixed.empty()) {
    params.Consumer->Statf("Fixed permissions of {} executables:", fixed.size());
    for (const std::string& p : fixed) params.Consumer->Infof("  - {}", p);
  }
  if (params.NoFilter) {
    if (params.Consumer != nullptr) params.Consumer->Opf("Not filtering, by request");
  } else {
    fennic::FilterPlatform(verdict, params.OsFilter, params.ArchFilter);
  }
  if (params.Consumer != nullptr) {
    params.Consumer->Statf("Configured in {}", Rounded(std::chrono::steady_clock::now() - start).String());
  }
  return verdict;
}

}  // namespace cmd::configure
