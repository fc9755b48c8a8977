// The install requests of the family (private to the package): queue,
// plan, upload finding, perform, cancel, uninstall, version switch and
// pinning. Each takes the request's context and its params, returns its
// result and throws the request's error (the router maps it).
//
// Thread safety: handlers keep no state of their own but the table of
// running performs (perform.cpp), which is guarded; any number of request
// threads.
#pragma once

#include "bolvind/types_install.h"

namespace bolvind {
struct RequestContext;
}  // namespace bolvind

namespace endpoints::install {

bolvind::InstallQueueResult InstallQueue(bolvind::RequestContext& rc, const bolvind::InstallQueueParams& params);
bolvind::InstallPlanResult InstallPlan(bolvind::RequestContext& rc, const bolvind::InstallPlanParams& params);
bolvind::GameFindUploadsResult GameFindUploads(bolvind::RequestContext& rc,
                                               const bolvind::GameFindUploadsParams& params);
bolvind::InstallPerformResult InstallPerform(bolvind::RequestContext& rc, const bolvind::InstallPerformParams& params);
bolvind::InstallCancelResult InstallCancel(bolvind::RequestContext& rc, const bolvind::InstallCancelParams& params);
bolvind::UninstallPerformResult UninstallPerform(bolvind::RequestContext& rc,
                                                 const bolvind::UninstallPerformParams& params);
bolvind::InstallVersionSwitchQueueResult InstallVersionSwitchQueue(
    bolvind::RequestContext& rc, const bolvind::InstallVersionSwitchQueueParams& params);
bolvind::CavesSetPinnedResult CavesSetPinned(bolvind::RequestContext& rc, const bolvind::CavesSetPinnedParams& params);

}  // namespace endpoints::install
