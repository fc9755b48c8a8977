// Placeholder handlers for request families that are not built yet: the
// method is entered through its wrapper (so decoding and validation run and
// the start-up check passes) and answers -32601 "Method '<name>' not found".
#pragma once

#include <string_view>

#include "bolvind/messages/wrapper.h"

namespace bolvind::messages {

namespace detail {
// Throws RpcError -32601 "Method '<method>' not found".
[[noreturn]] void ThrowMethodNotFound(std::string_view method);
}  // namespace detail

// REQUIRES: W is a ClientRequest wrapper.
template <class W>
void RegisterNotFound(router& r, const W& wrapper) {
  wrapper.Register(r, [](RequestContext&, const typename W::Params&) -> typename W::Result {
    detail::ThrowMethodNotFound(W::Method());
  });
}

}  // namespace bolvind::messages
