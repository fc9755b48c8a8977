// Private to the install engine: the steps that InstallPerform's task,
// heal and upgrade share.
#pragma once

#include <memory>
#include <string>

#include "bolvind/request_context.h"
#include "cmd/operate/context.h"
#include "cmd/operate/prepare.h"
#include "installer/bfs/receipt.h"
#include "installer/installer.h"

namespace cmd::operate {

// What the commit records.
struct CommitInstallParams {
  std::string InstallerName;
  std::string InstallFolder;
  std::shared_ptr<vestapi::Game> Game;
  std::shared_ptr<vestapi::Upload> Upload;
  std::shared_ptr<vestapi::Build> Build;
  std::shared_ptr<installer::InstallResult> InstallResult;
};

// Launch targets, TaskSucceeded, receipt, cave. Throws the first failure.
void CommitInstall(OperationContext& oc, const CommitInstallParams& params);

// Validates the install folder against the build's signature, healing from
// its archive, busts the ghosts `receipt` (may be null) names and commits.
// With install.Data.CopiedFromPeer, first removes whatever the build does
// not list, so that the folder ends as the exact build.
void Heal(OperationContext& oc, MetaSubcontext& meta, InstallSubcontext& install,
          std::shared_ptr<const installer::bfs::Receipt> receipt);
void Upgrade(OperationContext& oc, MetaSubcontext& meta, InstallSubcontext& install);

// The task InstallPerform hands to InstallPrepare.
InstallTask InstallWork(OperationContext& oc, MetaSubcontext& meta, InstallSubcontext& install,
                        const std::string& download_id, const std::string& staging_folder);

// The source copied whole into "install-source" (once: a saved copy is
// reused), opened.
std::shared_ptr<core::io::File> DoForceLocal(core::io::File& source, OperationContext& oc, MetaSubcontext& meta,
                                             InstallSubcontext& install);

// Removes every entry inside `folder`, keeping it; refuses a protected
// folder (safety.h) with a warning. Throws the first failure.
void CleanUp(bolvind::RequestContext& rc, const std::string& folder);

// Notifications to the requesting client; a send failure is thrown.
void NotifyTaskStarted(bolvind::RequestContext& rc, std::string_view reason, std::string_view type,
                       const InstallParams* params, int64_t total_size);
void NotifyTaskSucceeded(bolvind::RequestContext& rc, std::string_view type, const CommitInstallParams* result);

// Code 499 when the context has ended.
void ThrowIfCancelled(const core::Context& ctx);
// Sleeps on ctx's clock; code 499 when ctx ends first.
void SleepOrCancel(const core::Context& ctx, core::Duration d);

}  // namespace cmd::operate
