/*
 * Carries typed records over the untyped router and connection. The templates of wrapper.h pass
 * record descriptors and void pointers here; incoming params are decoded into a fresh record
 * before the typed function runs, and outgoing ones leave as owned copies. A descriptor must
 * describe the record behind the pointer passed with it, since nothing here can check that.
 */
#include "bolvind/messages/wrapper.h"

#include <string>

#include "bolvind/errors.h"
#include "bolvind/request_context.h"
#include "core/error.h"
#include "core/record/json.h"
#include "core/record/validate.h"

namespace bolvind::messages::detail {

namespace {

using core::record::RecordDesc;
using core::record::RecordRef;
using core::record::Value;

// A copy owned by the value: transports may hold a message after the call
// that handed it over has returned.
Value OwnedCopy(const RecordDesc& desc, const void* record) {
  std::shared_ptr<void> copy = desc.New();
  desc.Copy(copy.get(), record);
  return Value(RecordRef{&desc, std::move(copy)});
}

// Strict decoding that also takes a record held by the value (in-process
// peers hand those over without writing JSON).
void DecodeInto(const Value& value, const RecordDesc& desc, void* record) {
  if (value.IsRecord()) {
    const RecordRef& held = value.AsRecord();
    // The same descriptor object means the same record type, so a field copy is enough.
    if (held.desc == &desc) {
      desc.Copy(record, held.ptr.get());
      return;
    }
    // A record of another type goes through a plain value, so it meets the same strict decoding as
    // a message from outside.
    core::record::Decode(core::record::ToValue(*held.desc, held.ptr.get()), desc, record);
    return;
  }
  core::record::Decode(value, desc, record);
}

}  // namespace

void RegisterRequest(router& r, std::string_view method, const RecordDesc& params, const RecordDesc& result,
                     TypedRequestFn fn) {
  // The method name and both descriptors are held by reference, not copied, and must outlive the
  // router.
  r.Register(method, [method, &params, &result, fn = std::move(fn)](RequestContext& rc) -> Value {
    if (!rc.Params) throw core::Error("missing params");
    auto p = params.Make();
    try {
      DecodeInto(*rc.Params, params, p.get());
    } catch (const core::Error& e) {
      // Only decoding errors become -32700; what Validate or the handler throws passes through
      // unchanged.
      throw NewRpcError(kCodeParseError, e.Message());
    }
    core::record::Validate(params, p.get());
    std::shared_ptr<void> out = result.New();
    if (!fn(rc, p.get(), out.get())) {
      throw core::Error("internal error: nil result for " + std::string(method));
    }
    return Value(RecordRef{&result, std::move(out)});
  });
}

void RegisterNotification(router& r, std::string_view method, const RecordDesc& desc, TypedNotificationFn fn) {
  r.RegisterNotification(method, [&desc, fn = std::move(fn)](RequestContext& rc) {
    auto n = desc.Make();
    // Unlike a request, a notification may come without params; the handler then gets the record
    // as freshly made.
    if (rc.Params) {
      try {
        DecodeInto(*rc.Params, desc, n.get());
      } catch (const core::Error&) {
        return;
      }
    }
    fn(rc, n.get());
  });
}

void Call(RequestContext& rc, std::string_view method, const RecordDesc& params_desc, const void* params,
          const RecordDesc& result_desc, void* result) {
  // The answer is decoded but not validated, so callers must check its rules themselves.
  Value answer = rc.Call(method, OwnedCopy(params_desc, params));
  DecodeInto(answer, result_desc, result);
}

void Notify(RequestContext& rc, std::string_view method, const RecordDesc& desc, const void* notification) {
  rc.Notify(method, OwnedCopy(desc, notification));
}

}  // namespace bolvind::messages::detail
