/*
 * Replaces the installed program with the newest build of its channel. Do asks for the latest
 * version and for consent, and applyUpgrade then works in a fixed order: verify the signed digest
 * list, extract the archive into a work folder beside the executable, check the extracted files
 * against the list, move the old files aside and rename the new ones in. Installed files are
 * untouched until the check has passed. A failed rename makes it try to bring the old files back,
 * and the work folder is wiped on success and failure.
 */
#include "cmd/upgrade/upgrade.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "cmd/upgrade/verify.h"
#include "cmd/wipe/wipe.h"
#include "comm/consumer.h"
#include "comm/interact.h"
#include "comm/output.h"
#include "comm/progress.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "core/io/io.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "keplin/save_consumer.h"
#include "ruruvud/context.h"
#include "ruruvud/executable.h"
#include "trund/probe.h"
#include "vestapi/client.h"
#include "webrig/timeout/http.h"

namespace cmd::upgrade {

namespace {

// The folder sits beside the executable because std::rename cannot move a file between file
// systems.
constexpr std::string_view kWorkFolderName = ".vestoria-cli-self-upgrade";
constexpr int64_t kMaxSumsSize = 1 << 20;
constexpr int64_t kMaxSignatureSize = 4096;

struct Args {
  bool head = false;
  bool stable = false;
  bool force = false;
};

Args& Parsed() {
  static Args args;
  return args;
}

void DoCommand(ruruvud::Context& ctx) {
  const Args& a = Parsed();
  ctx.Must([&] { Do(ctx, a.head, a.stable, a.force); });
}

// The body of `url`, at most `limit` bytes; anything but 200 fails.
std::string Fetch(const std::string& url, int64_t limit) {
  std::shared_ptr<vestapi::Client> client = vestapi::ClientWithKey("x");
  webrig::timeout::Response resp = client->Get(url);
  if (resp.StatusCode != 200) {
    resp.Close();
    throw core::Errorf("HTTP {}: {}", resp.StatusCode, url);
  }
  // Reading one byte past the limit tells a full reply from an oversized one: with limit 4096, a
  // body of 4096 bytes passes, and a longer one is cut at 4097 and refused.
  core::io::LimitedReader limited = core::io::LimitReader(*resp.Body, limit + 1);
  std::string body = core::io::ReadAllString(limited);
  resp.Close();
  if (static_cast<int64_t>(body.size()) > limit) throw core::Errorf("{}: reply too long", url);
  return body;
}

std::string ReadText(const std::string& path) {
  std::vector<std::byte> bytes = core::io::ReadFile(path);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The signed digest list of the channel's archive.
Sums FetchVerifiedSums(const std::string& archive_dir, const std::string& keys_path) {
  std::string sums = Fetch(archive_dir + "/SHA256SUMS", kMaxSumsSize);
  std::string signature = Fetch(archive_dir + "/SHA256SUMS.sig", kMaxSignatureSize);
  std::string keys = core::Wrapped("reading the update keys", [&] { return ReadText(keys_path); });
  // The signature covers the raw text, so it is checked before ParseSums looks at any of it.
  if (!VerifySignature(sums, signature, keys)) throw core::New("the digest list's signature does not verify");
  return ParseSums(sums);
}

struct Item {
  std::string SourcePath;
  std::string DestPath;
  std::string BackupPath;
};

// lstat looks at the entry itself, so a dangling symbolic link still counts as existing.
bool Exists(const std::string& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void Do(ruruvud::Context& ctx, bool head, bool stable, bool force) {
  std::string variant(ctx.CurrentVariant());
  // head wins when both flags are given; with neither, the current variant is kept.
  if (head) {
    variant = std::string(ruruvud::kVariantHead);
  } else if (stable) {
    variant = std::string(ruruvud::kVariantStable);
  }
  comm::Opf("Looking for {} upgrades...", variant);
  std::optional<ruruvud::VersionCheckResult> result;
  try {
    result = ctx.QueryLatestVersion(variant);
  } catch (const core::Error& e) {
    throw core::Errorf("Version check failed: {}", e.Message());
  }
  // --quiet asks nothing, so there is nothing to offer.
  if (!result || !result->Current || !result->Latest) return;
  // An empty current Name is taken as a self-built program, which only force lets through to the
  // comparison.
  if (result->Current->Name.empty() && !force) {
    comm::Warnf("Refusing to upgrade self-built vestoria-cli without --force");
    return;
  }
  if (result->Latest->Equal(result->Current)) {
    comm::Statf("Your vestoria-cli is up-to-date. Have a nice day!");
    return;
  }
  comm::Statf("Current version: {}", result->Current->String());
  comm::Statf("Latest version : {}", result->Latest->String());
  if (!comm::YesNo("Do you want to upgrade now?")) {
    comm::Log("Okay, not upgrading. Bye!");
    return;
  }
  applyUpgrade(ctx, *result);
}

void applyUpgrade(ruruvud::Context& ctx, const ruruvud::VersionCheckResult& result) {
  auto consumer = std::make_shared<quarn::state::Consumer>(comm::NewStateConsumer());
  const std::string exe = ruruvud::ExecutablePath();
  const std::string exe_dir = core::io::DirName(exe);
  const std::string work = core::io::JoinPath(exe_dir, kWorkFolderName);
  // A work folder left by an interrupted run holds nothing we want.
  cmd::wipe::Do(nullptr, work);
  core::io::MkdirAll(work, 0755);

  // Empty until the digest check has passed, so cleanup after an earlier failure only removes the
  // work folder.
  std::vector<Item> items;
  auto cleanup = [&] {
    for (const Item& item : items) {
      // A backup whose file is not in place is the only copy left: keep it.
      if (Exists(item.DestPath)) std::remove(item.BackupPath.c_str());
    }
    // A core::Error here becomes a warning, so it neither replaces the error being rethrown nor
    // turns a finished upgrade into a failure.
    try {
      cmd::wipe::Do(nullptr, work);
    } catch (const core::Error& e) {
      comm::Warnf("Could not remove {}: {}", work, e.Message());
    }
  };
  try {
    // The address follows the variant of the version found, not the flags.
    const std::string base = ctx.UpdateBaseURL(result.Latest->Variant);
    const std::string archive_dir = base + "/LATEST/archive";
    const std::string archive = archive_dir + "/default";
    consumer->Opf("{}", archive);

    Sums sums;
    try {
      // Fetched and verified before the archive, so a bad signature stops the run before the
      // extraction begins.
      sums = FetchVerifiedSums(archive_dir, core::io::JoinPath(exe_dir, kKeysFileName));
    } catch (const core::Error& e) {
      throw core::Errorf("cannot verify upgrade: {}", e.Message());
    }

    comm::StartProgress();
    keplin::ExtractorResult extracted;
    try {
      trund::SimpleExtractParams params;
      params.ArchivePath = archive;
      params.DestinationFolder = work;
      params.Consumer = consumer;
      extracted = trund::SimpleExtract(params);
    } catch (...) {
      comm::EndProgress();
      throw;
    }
    comm::EndProgress();

    std::vector<std::string> files, others;
    // Folders are passed over because the swap creates the parents it needs. Entries that are
    // neither file nor folder go to CheckFiles in their own list and never become items to
    // install.
    for (const auto& e : extracted.Entries) {
      if (!e) continue;
      if (e->Kind == keplin::EntryKindFile) {
        files.push_back(e->CanonicalPath);
      } else if (e->Kind != keplin::EntryKindDir) {
        others.push_back(e->CanonicalPath);
      }
    }
    try {
      CheckFiles(work, files, others, sums);
    } catch (const core::Error& e) {
      throw core::Errorf("cannot verify upgrade: {}", e.Message());
    }

    // For a path bin/x the new file is bin/x in the work folder, the target is bin/x beside the
    // executable and the backup is bin/x.old.
    for (const std::string& path : files) {
      std::string dest = core::io::JoinPath(exe_dir, path);
      items.push_back({core::io::JoinPath(work, path), dest, dest + ".old"});
    }
    // Backups: an entry without an installed counterpart has none.
    for (const Item& item : items) std::rename(item.DestPath.c_str(), item.BackupPath.c_str());
    std::optional<core::Error> swap_failure;
    for (const Item& item : items) {
      try {
        core::io::MkdirAll(core::io::DirName(item.DestPath), 0755);
      } catch (const core::Error&) {
        // The rename below names the failure.
      }
      // Renaming swaps the directory entry, so a running executable keeps its old file while the
      // new one takes the name.
      if (std::rename(item.SourcePath.c_str(), item.DestPath.c_str()) != 0) {
        swap_failure = core::ErrnoError("rename", item.SourcePath);
        break;
      }
    }
    if (swap_failure) {
      std::vector<std::string> kept;
      // Say a and b were moved aside, a was replaced and b failed: a.old is renamed over the new
      // a, and b.old back to b. Items without a backup are skipped.
      for (const Item& item : items) {
        if (!Exists(item.BackupPath)) continue;
        if (std::rename(item.BackupPath.c_str(), item.DestPath.c_str()) != 0) kept.push_back(item.BackupPath);
      }
      if (!kept.empty()) {
        throw core::Wrap(*swap_failure, fmt::format("Self-upgrade failed (previous files kept as {})",
                                                    fmt::join(kept, ", ")));
      }
      throw core::Wrap(*swap_failure, "Self-upgrade failed");
    }
    consumer->Statf("Upgraded vestoria-cli from {} to {}. Have a nice day!", result.Current->String(),
                    result.Latest->String());
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
}

void Register(ruruvud::Context& ctx) {
  // The reference points to a static, so the flags may write through it after Register returns.
  Args& a = Parsed();
  auto& cmd = ctx.App->Command("upgrade", "Upgrades vestoria-cli to the latest version");
  cmd.Alias("ugprade").Alias("update");
  cmd.Flag("head", "Force bleeding-edge version").Bool(&a.head);
  cmd.Flag("stable", "Force stable version").Bool(&a.stable);
  cmd.Flag("force", "Force upgrade, even when using self-built vestoria-cli").Bool(&a.force);
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::upgrade
