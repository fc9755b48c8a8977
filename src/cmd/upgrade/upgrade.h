// The `upgrade` command: replaces the running program by the version
// published on its self-update channel, after the user agrees and after the
// download verifies against the channel's signed digest list (verify.h).
//
// Thread safety: Do runs on the caller's thread and asks on standard input.
#pragma once

namespace ruruvud {
class Context;
struct VersionCheckResult;
}  // namespace ruruvud

namespace cmd::upgrade {

// Declares `upgrade` (aliases "ugprade", "update") with --head, --stable and
// --force; its handler runs Do and ends through ctx.Must on failure.
void Register(ruruvud::Context& ctx);

// Looks for the asked variant (--head, else --stable, else the running one)
// and offers any differing version. Throws "Version check failed: %s" when
// the channel cannot be asked, else what applyUpgrade throws. A self-built
// program without `force`, an up-to-date one, a declined question and
// --quiet (no version result) end with success.
void Do(ruruvud::Context& ctx, bool head, bool stable, bool force);

// Downloads and extracts the archive into ".vestoria-cli-self-upgrade"
// beside the executable, verifies it ("cannot verify upgrade: %s" before
// anything beside the executable changes), then swaps each file in with a
// ".old" backup; a failed swap is rolled back ("Self-upgrade failed: ...").
// The work folder and the backups are removed on every way out; a backup is
// kept (and named in the error) only when its file could not be put back.
void applyUpgrade(ruruvud::Context& ctx, const ruruvud::VersionCheckResult& result);

}  // namespace cmd::upgrade
