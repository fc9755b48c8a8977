// The record types that travel as variants ({kind, value} in checkpoint
// files): each package registers its own, once, before any checkpoint is
// read or written.
#include "entry.h"
#include "keplin/keplin.h"
#include "keplin/tarextractor/tarextractor.h"
#include "keplin/zipextractor/zipextractor.h"
#include "quarn/pwr/patcher/patcher.h"
#include "quarn/wire/read_context.h"
#include "tessel/tar/tar.h"

namespace entry {

void RegisterTypes() {
  keplin::RegisterTypes();  // the sources and every decoder beneath them
  tessel::tar::RegisterTypes();
  quarn::wire::RegisterTypes();
  keplin::zipextractor::RegisterTypes();
  keplin::tarextractor::RegisterTypes();
  quarn::pwr::patcher::RegisterTypes();  // with the bowls' records
}

}  // namespace entry
