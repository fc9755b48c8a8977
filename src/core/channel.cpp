/*
 * Defines the two channel errors as function-local statics, each built once on first use.
 */
#include "core/channel.h"

namespace core {

const Error& ErrSendOnClosed() {
  static const Error e = Sentinel("send on closed channel");
  return e;
}

const Error& ErrCloseOfClosed() {
  static const Error e = Sentinel("close of closed channel");
  return e;
}

}  // namespace core
