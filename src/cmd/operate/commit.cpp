/*
 * Finishes an install: narrows the launch candidates, writes the receipt and saves the cave.
 * CommitInstall passes the commit gate first, then configures the folder and sends the result
 * through FilterCandidates and FilterSetupExes before storing it in the cave. Both filters prefer
 * returning their input over guessing, so a doubtful case leaves the candidates as they were. The
 * gate travels in the context, put there by WithCommitGate.
 */
#include <fmt/format.h>

#include "bolvind/errors.h"
#include "bolvind/types_install.h"
#include "cmd/operate/engine_impl.h"
#include "cmd/operate/operate.h"
#include "cormil/cormil.h"
#include "core/io/confine.h"
#include "database/models/caves.h"
#include "fennic/verdict.h"
#include "installer/bfs/crashpoint.h"
#include "manager/manager.h"
#include "vaska/runtime.h"

namespace cmd::operate {

CandidateList FilterCandidates(const quarn::state::Consumer* consumer, const vaska::Runtime& runtime,
                               const std::string& /*folder*/, const CandidateList& candidates) {
  if (candidates.size() < 2) return candidates;
  std::string native_flavor;
  // On any other platform the name stays empty, so a candidate with a flavor counts as non-native
  // and the list is returned whole.
  if (runtime.Platform == vaska::kPlatformLinux) native_flavor = "linux";
  if (runtime.Platform == vaska::kPlatformWindows) native_flavor = "windows";
  std::string native_arch = runtime.Is64 ? "amd64" : "386";
  for (const auto& cand : candidates) {
    if (cand && cand->Flavor != native_flavor) {
      quarn::state::Infof(consumer, "Not filtering candidates, we found non-native ({}) flavor", cand->Flavor);
      return candidates;
    }
  }
  CandidateList kept;
  for (const auto& cand : candidates) {
    // With "386" and "amd64" candidates on 64-bit Windows, the "amd64" one stays. Null entries
    // pass the flavor loop but are dropped here.
    if (cand && cand->Arch == native_arch) kept.push_back(cand);
  }
  if (kept.empty()) {
    quarn::state::Infof(consumer, "Not filtering candidates, none of them are native arch ({})", native_arch);
    return candidates;
  }
  quarn::state::Infof(consumer, "Filtering {} candidates by preferring native arch ({})", candidates.size(),
                      native_arch);
  return kept;
}

CandidateList FilterSetupExes(const quarn::state::Consumer* consumer, const std::string& folder,
                              const CandidateList& candidates) {
  CandidateList kept;
  std::optional<core::io::Root> root;
  for (const auto& cand : candidates) {
    if (!cand || cand->Flavor != "windows") {
      kept.push_back(cand);
      continue;
    }
    try {
      // Opened at the first Windows candidate, so a list without one never touches the folder, and
      // reused for those that follow.
      if (!root) root.emplace(core::io::Root::Open(folder));
      auto file = root->OpenBeneath(cand->Path);
      cormil::ProbeParams pp;
      if (consumer) pp.Consumer = *consumer;
      auto info = cormil::Probe(file, &pp);
      // These two manifest levels ask for elevation; the candidate is dropped by not being added
      // to `kept`.
      if (info.AssemblyInfo && (info.AssemblyInfo->RequestedExecutionLevel == "highestAvailable" ||
                                info.AssemblyInfo->RequestedExecutionLevel == "requireAdministrator")) {
        continue;
      }
      kept.push_back(cand);
    } catch (const core::Error& e) {
      quarn::state::Warnf(consumer, "Could not filter elevated exes: {:+}", e);
      // Returns the input, not `kept`, so candidates already dropped come back too.
      return candidates;
    }
  }
  return kept;
}

namespace {
const core::ContextKey<CommitGate> kCommitGate("cmd/operate commit gate");
}  // namespace

core::Context WithCommitGate(const core::Context& parent, CommitGate gate) {
  return core::WithValue(parent, kCommitGate, std::make_shared<const CommitGate>(std::move(gate)));
}

void PassCommitGate(const core::Context& ctx) {
  auto gate = ctx.Value(kCommitGate);
  // No gate, or an empty function, lets the commit pass; a gate answering false turns into the
  // cancelled error.
  if (gate && *gate && !(*gate)()) throw bolvind::NewError(bolvind::CodeOperationCancelled);
}

void CommitInstall(OperationContext& oc, const CommitInstallParams& params) {
  // Must stay first: a refusal here leaves no notification, receipt or cave change behind.
  PassCommitGate(oc.Ctx());
  const auto& c = oc.Consumer();
  const auto& runtime = vaska::CurrentRuntime();
  auto verdict = manager::Configure(&c, params.InstallFolder, runtime);
  CandidateList candidates = verdict.Candidates.value_or(CandidateList{});
  verdict.Candidates = FilterSetupExes(nullptr, params.InstallFolder,
                                       FilterCandidates(nullptr, runtime, params.InstallFolder, candidates));

  NotifyTaskSucceeded(oc.RC(), "install", &params);

  c.Opf("Writing receipt...");
  installer::bfs::Receipt receipt;
  receipt.InstallerName = params.InstallerName;
  receipt.Game = params.Game;
  receipt.Upload = params.Upload;
  receipt.Build = params.Build;
  // Without an install result the receipt is still written, with its file list and product code
  // left at their defaults.
  if (params.InstallResult) {
    receipt.Files = params.InstallResult->Files;
    receipt.MSIProductCode = params.InstallResult->MSIProductCode;
  }
  receipt.WriteReceipt(params.InstallFolder);

  // An operation without a cave ends with the receipt.
  if (oc.cave) {
    c.Opf("Saving cave...");
    auto& cave = *oc.cave;
    cave.InstalledSize = verdict.TotalSize;
    cave.Game = params.Game;
    cave.Upload = params.Upload;
    cave.Build = params.Build;
    cave.UpdateInstallTime();
    // The stored verdict holds the filtered candidates, since they were put back into it above.
    models::MarshalVerdict(verdict, &cave.Verdict);  // "marshalling verdict: ..."
    installer::bfs::CrashPoint("cave");
    oc.RC().WithConn([&](database::Conn& conn) { cave.SaveWithAssocs(conn); });
  }
}

}  // namespace cmd::operate
