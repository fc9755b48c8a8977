/*
 * Declares four hidden MSI commands and maps each to its handler. Every command has its own static
 * argument struct, whose fields Register hands to the parser by address. The handlers of msi-info
 * and msi-install build a consumer and pass the parsed values on to Info and Install; those of
 * msi-product-info and msi-uninstall end in an error at once.
 */
#include <string>

#include "cmd/msi/msi.h"
#include "comm/consumer.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "ruruvud/context.h"

namespace cmd::msi {

namespace {

struct InfoArgs {
  std::string msi_path;
};
struct ProductInfoArgs {
  std::string product_code;
};
struct InstallArgs {
  std::string msi_path;
  std::string log_path;
  std::string target;
};
struct UninstallArgs {
  std::string product_code;
};

// A function-local static is built on first use and keeps its address for the whole run, which the
// pointers handed to the parser in Register rely on.
InfoArgs& ParsedInfoArgs() {
  static InfoArgs args;
  return args;
}
ProductInfoArgs& ParsedProductInfoArgs() {
  static ProductInfoArgs args;
  return args;
}
InstallArgs& ParsedInstallArgs() {
  static InstallArgs args;
  return args;
}
UninstallArgs& ParsedUninstallArgs() {
  static UninstallArgs args;
  return args;
}

void DoInfo(ruruvud::Context& ctx) {
  const quarn::state::Consumer consumer = comm::NewStateConsumer();
  ctx.Must([&] { Info(&consumer, ParsedInfoArgs().msi_path); });
}

// Must gets a ready-made error, so the command fails whatever code is given. It is still declared,
// so the parser knows it and the user reads this message.
void DoProductInfo(ruruvud::Context& ctx) { ctx.Must(core::New("msi-product-info is a windows-only command")); }

void DoInstall(ruruvud::Context& ctx) {
  const quarn::state::Consumer consumer = comm::NewStateConsumer();
  ctx.Must([&] { Install(&consumer, ParsedInstallArgs().msi_path, ParsedInstallArgs().log_path); });
}

void DoUninstall(ruruvud::Context& ctx) { ctx.Must(core::New("msi-uninstall is a windows-only command")); }

}  // namespace

void Register(ruruvud::Context& ctx) {
  {
    core::cli::CommandClause& cmd = ctx.App->Command("msi-info", "Show information about an MSI file").Hidden();
    cmd.Arg("msiPath", "Path to the MSI file").Required().String(&ParsedInfoArgs().msi_path);
    ctx.Register(cmd, &DoInfo);
  }
  {
    core::cli::CommandClause& cmd =
        ctx.App->Command("msi-product-info", "Show information an installed product").Hidden();
    cmd.Arg("productCode", "The product code to print info for").Required().String(&ParsedProductInfoArgs().product_code);
    ctx.Register(cmd, &DoProductInfo);
  }
  {
    InstallArgs& args = ParsedInstallArgs();
    core::cli::CommandClause& cmd = ctx.App->Command("msi-install", "Install or repair an MSI package").Hidden();
    cmd.Arg("msiPath", "Path to the MSI file").Required().String(&args.msi_path);
    cmd.Flag("logPath", "Where to write a (very verbose) install log").Default("").String(&args.log_path);
    cmd.Flag("target", "Where to install the MSI (does not work with all packages)").Default("").String(&args.target);
    ctx.Register(cmd, &DoInstall);
  }
  {
    core::cli::CommandClause& cmd = ctx.App->Command("msi-uninstall", "Uninstall an MSI package").Hidden();
    cmd.Arg("productCode", "Product code to uninstall").Required().String(&ParsedUninstallArgs().product_code);
    ctx.Register(cmd, &DoUninstall);
  }
}

}  // namespace cmd::msi
