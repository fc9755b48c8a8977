// The command table: every command package declares its commands, in this
// order, which is also the order of the usage text. A new command adds its
// row here and its package's header above.
#include "cmd/apply/apply.h"
#include "cmd/apply2/apply2.h"
#include "cmd/auditzip/auditzip.h"
#include "cmd/clean/clean.h"
#include "cmd/configure/configure.h"
#include "cmd/cp/cp.h"
#include "cmd/credentials/credentials.h"
#include "cmd/daemon/daemon.h"
#include "cmd/diff/diff.h"
#include "cmd/ditto/ditto.h"
#include "cmd/dl/dl.h"
#include "cmd/elevate/elevate.h"
#include "cmd/elfprops/elfprops.h"
#include "cmd/exeprops/exeprops.h"
#include "cmd/extract/extract.h"
#include "cmd/fetch/fetch.h"
#include "cmd/file/file.h"
#include "cmd/heal/heal.h"
#include "cmd/launch/launch.h"
#include "cmd/login/login.h"
#include "cmd/logout/logout.h"
#include "cmd/ls/ls.h"
#include "cmd/mkdir/mkdir.h"
#include "cmd/mkzip/mkzip.h"
#include "cmd/msi/msi.h"
#include "cmd/pipe/pipe.h"
#include "cmd/prereqs/prereqs.h"
#include "cmd/probe/probe.h"
#include "cmd/push/push.h"
#include "cmd/pushoculus/pushoculus.h"
#include "cmd/rediff/rediff.h"
#include "cmd/repack/repack.h"
#include "cmd/run/run.h"
#include "cmd/sign/sign.h"
#include "cmd/singlediff/singlediff.h"
#include "cmd/sizeof/sizeof.h"
#include "cmd/status/status.h"
#include "cmd/unsz/unsz.h"
#include "cmd/untar/untar.h"
#include "cmd/upgrade/upgrade.h"
#include "cmd/validate/validate.h"
#include "cmd/unzip/unzip.h"
#include "cmd/verify/verify.h"
#include "cmd/version/version.h"
#include "cmd/walk/walk.h"
#include "cmd/which/which.h"
#include "cmd/wipe/wipe.h"
#include "entry.h"
#include "ruruvud/context.h"

namespace entry {

// Passes the same context to the Register function of each command package, one after another.
// Including a package's header only declares its function; the command joins the table through its
// row here. The order of the includes has no effect, so choose a new row's place by where the
// command should appear in the usage text. Moving a row changes that text.
void RegisterCommands(ruruvud::Context& ctx) {
  cmd::login::Register(ctx);
  cmd::logout::Register(ctx);
  cmd::push::Register(ctx);
  cmd::pushoculus::Register(ctx);
  cmd::fetch::Register(ctx);
  cmd::status::Register(ctx);
  cmd::launch::Register(ctx);
  cmd::file::Register(ctx);
  cmd::ls::Register(ctx);
  cmd::which::Register(ctx);
  cmd::version::Register(ctx);
  cmd::upgrade::Register(ctx);
  cmd::sign::Register(ctx);
  cmd::verify::Register(ctx);
  cmd::diff::Register(ctx);
  cmd::apply::Register(ctx);
  cmd::heal::Register(ctx);
  cmd::dl::Register(ctx);
  cmd::cp::Register(ctx);
  cmd::wipe::Register(ctx);
  // `sizeof` is a C++ keyword and cannot name a namespace, hence the trailing underscore here but
  // not in the header's path.
  cmd::sizeof_::Register(ctx);
  cmd::mkdir::Register(ctx);
  cmd::ditto::Register(ctx);
  cmd::probe::Register(ctx);
  cmd::clean::Register(ctx);
  cmd::walk::Register(ctx);
  cmd::msi::Register(ctx);
  cmd::prereqs::Register(ctx);
  cmd::extract::Register(ctx);
  cmd::unzip::Register(ctx);
  cmd::unsz::Register(ctx);
  cmd::untar::Register(ctx);
  cmd::auditzip::Register(ctx);
  cmd::repack::Register(ctx);
  cmd::pipe::Register(ctx);
  cmd::elevate::Register(ctx);
  cmd::run::Register(ctx);
  cmd::exeprops::Register(ctx);
  cmd::elfprops::Register(ctx);
  cmd::configure::Register(ctx);
  cmd::apply2::Register(ctx);
  cmd::daemon::Register(ctx);
  cmd::validate::Register(ctx);
  cmd::singlediff::Register(ctx);
  cmd::rediff::Register(ctx);
  cmd::mkzip::Register(ctx);
  cmd::credentials::Register(ctx);
}

}  // namespace entry
