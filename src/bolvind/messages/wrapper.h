// The three wrapper kinds of the protocol catalogue. A method's wrapper is a
// type without state named after its wire name, with one shared instance:
//
//   using VersionGetType = ClientRequest<"Version.Get", VersionGetParams, VersionGetResult>;
//   inline constexpr VersionGetType VersionGet{};
//
//   VersionGet.Register(r, [](RequestContext& rc, const VersionGetParams&) {
//     return VersionGetResult{std::string(rc.BolvinVersion), std::string(rc.BolvinVersionString)};
//   });
//   auto answer = TestDouble.Call(rc, TestDoubleParams{3});   // daemon asks the client
//   MetaFlowEstablished.Notify(rc, {getpid()});
//
// The decoding, validation and encoding behind them are type-erased in
// wrapper.cpp, so each wrapper costs little more than its name.
// Thread safety: wrappers hold no state; registration runs at start-up, the
// adaptors it installs run for any number of concurrent requests.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "bolvind/messages/router.h"
#include "core/record/record.h"

namespace bolvind::messages {

// A wire name as a template argument.
template <size_t N>
struct WireName {
  char text[N]{};
  constexpr WireName(const char (&s)[N]) {  // NOLINT: implicit on purpose
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view View() const { return {text, N - 1}; }
};

namespace detail {

// Fills *result from the params; false means the handler gave no result.
using TypedRequestFn = std::function<bool(RequestContext&, const void* params, void* result)>;
using TypedNotificationFn = std::function<void(RequestContext&, const void* notification)>;

// Registers under `method` the request adaptor: a missing "params" fails
// with "missing params"; params that do not decode into a fresh record fail
// with RpcError -32700 and the decoder's message; a broken rule fails with
// the validation error itself (answered -32603 with its text); then `fn`
// runs, and no result fails with "internal error: nil result for <method>".
void RegisterRequest(router& r, std::string_view method, const core::record::RecordDesc& params,
                     const core::record::RecordDesc& result, TypedRequestFn fn);
// Registers a notification adaptor: params that do not decode are dropped.
void RegisterNotification(router& r, std::string_view method, const core::record::RecordDesc& desc,
                          TypedNotificationFn fn);
// Sends a copy of *params with rc.Call and strictly decodes the answer into
// *result. Throws the call's error, or the decoder's.
void Call(RequestContext& rc, std::string_view method, const core::record::RecordDesc& params_desc, const void* params,
          const core::record::RecordDesc& result_desc, void* result);
// Hands a copy of *notification to rc.Notify. Throws its error.
void Notify(RequestContext& rc, std::string_view method, const core::record::RecordDesc& desc,
            const void* notification);

template <class T>
inline constexpr bool kAlwaysFalse = false;

// Runs a handler returning R, std::optional<R> or std::shared_ptr<R>.
template <class R, class P, class F>
bool RunHandler(const F& f, RequestContext& rc, const P& params, R* out) {
  using Ret = std::invoke_result_t<const F&, RequestContext&, const P&>;
  if constexpr (std::is_same_v<Ret, R>) {
    *out = f(rc, params);
    return true;
  } else if constexpr (std::is_same_v<Ret, std::optional<R>> || std::is_same_v<Ret, std::shared_ptr<R>>) {
    auto r = f(rc, params);
    if (!r) return false;
    *out = std::move(*r);
    return true;
  } else {
    static_assert(kAlwaysFalse<Ret>, "a handler returns the result record, or an optional or shared_ptr of it");
  }
}

template <class P, class R, class F>
TypedRequestFn Typed(F handler) {
  return [h = std::move(handler)](RequestContext& rc, const void* params, void* result) {
    return RunHandler<R>(h, rc, *static_cast<const P*>(params), static_cast<R*>(result));
  };
}

}  // namespace detail

// A request the client sends and a handler of the daemon answers.
template <WireName W, class P, class R>
struct ClientRequest {
  using Params = P;
  using Result = R;
  static constexpr std::string_view Method() { return W.View(); }

  // Enters `handler`, a callable (RequestContext&, const P&) returning R (or
  // an optional/shared_ptr of R, where none is the nil-result error), behind
  // the request adaptor. Throws what the router's Register throws.
  template <class F>
  void Register(router& r, F handler) const {
    detail::RegisterRequest(r, Method(), core::record::Describe<P>(), core::record::Describe<R>(),
                            detail::Typed<P, R>(std::move(handler)));
  }
  // The client half, for programs that drive a daemon: sends the request
  // over rc's connection and decodes the answer. Throws its error.
  R TestCall(RequestContext& rc, const P& params) const {
    R result{};
    detail::Call(rc, Method(), core::record::Describe<P>(), &params, core::record::Describe<R>(), &result);
    return result;
  }
};

// A request the daemon sends to the client while it handles one.
template <WireName W, class P, class R>
struct ServerRequest {
  using Params = P;
  using Result = R;
  static constexpr std::string_view Method() { return W.View(); }

  // Sends params (not validated) over the connection of the request being
  // handled and waits for the answer. Throws the client's error reply, the
  // end of rc.Ctx, a lost connection, or an answer that does not decode.
  R Call(RequestContext& rc, const P& params) const {
    R result{};
    detail::Call(rc, Method(), core::record::Describe<P>(), &params, core::record::Describe<R>(), &result);
    return result;
  }
  // The client half: the same adaptor as ClientRequest::Register.
  template <class F>
  void TestRegister(router& r, F handler) const {
    detail::RegisterRequest(r, Method(), core::record::Describe<P>(), core::record::Describe<R>(),
                            detail::Typed<P, R>(std::move(handler)));
  }
};

// A notification the daemon sends to the client.
template <WireName W, class N>
struct Notification {
  using Params = N;
  static constexpr std::string_view Method() { return W.View(); }

  // Through RequestContext::Notify (an interceptor for the method gets it
  // instead of the client). Throws the interceptor's or the transport's error.
  void Notify(RequestContext& rc, const N& notification) const {
    detail::Notify(rc, Method(), core::record::Describe<N>(), &notification);
  }
  // The client half: `handler` (RequestContext&, const N&) gets each
  // notification that decodes; others are dropped without a word.
  template <class F>
  void Register(router& r, F handler) const {
    detail::RegisterNotification(
        r, Method(), core::record::Describe<N>(),
        [h = std::move(handler)](RequestContext& rc, const void* n) { h(rc, *static_cast<const N*>(n)); });
  }
};

}  // namespace bolvind::messages
