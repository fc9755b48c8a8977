// The record types that travel as variants ({kind, value} in checkpoint
// files): each package registers its own, once, before any checkpoint is
// read or written.
#include "entry.h"
#include "tessel/tar/tar.h"

namespace entry {

void RegisterTypes() {
  tessel::tar::RegisterTypes();
}

}  // namespace entry
