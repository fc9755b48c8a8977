// Fuzz entry: the JSON-RPC codec as the TCP transport reads a line (and the
// HTTP transport a reply body): ids, batches, params.
//
// Reading never throws; text that is no JSON, and only that, is -32700; a
// batch has one message per member; every request's answer encodes as JSON
// whose id is the request's own: a raw number id exactly as it was written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "bolvind/errors.h"
#include "bolvind/jsonrpc2.h"
#include "core/record/json.h"

namespace {

using bolvind::jsonrpc2::ID;
using core::record::Value;

void CheckAnswer(const ID& id) {
  bolvind::jsonrpc2::Response r;
  r.ID = id;
  r.Result = Value::MakeObject();
  std::string line = r.ToJSON();
  Value back;
  try {
    back = core::record::ParseJSON(line);
  } catch (const core::Error&) {
    abort();  // an answer that is no JSON
  }
  const Value* got = back.Find("id");
  if (got == nullptr) abort();
  switch (id.Type) {
    case ID::Kind::kNumber:
      if (!got->IsInt() && !got->IsUint()) abort();
      if (line != core::record::ToJSON(r.ToValue())) abort();
      break;
    case ID::Kind::kText:
      if (!got->IsString() || got->AsString() != id.Str) abort();
      if (line != core::record::ToJSON(r.ToValue())) abort();
      break;
    case ID::Kind::kRawNumber:
      if (!got->IsNumber() && !got->IsNull()) abort();
      if (line.find("\"id\":" + id.Str + ",") == std::string::npos) abort();
      break;
    case ID::Kind::kNull:
      if (!got->IsNull()) abort();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool parses = true;
  Value parsed;
  try {
    parsed = core::record::ParseJSON(text);
  } catch (const core::Error&) {
    parses = false;
  }
  bolvind::jsonrpc2::Incoming in;
  try {
    in = bolvind::jsonrpc2::DecodeIncoming(text);
  } catch (...) {
    abort();  // reading must answer, never throw
  }
  if (in.Messages.empty()) abort();
  // The plain road reads a request exactly as the full reader does.
  if (std::optional<bolvind::jsonrpc2::Message> plain = bolvind::jsonrpc2::ReadPlainRequest(text)) {
    if (!parses || parsed.IsArray() || !plain->Request) abort();
    bolvind::jsonrpc2::Message full = bolvind::jsonrpc2::ReadMessage(parsed, text);
    const bolvind::jsonrpc2::Request& a = *plain->Request;
    if (!full.Request) abort();
    const bolvind::jsonrpc2::Request& b = *full.Request;
    if (a.Method != b.Method || a.Notif != b.Notif || a.ID != b.ID || a.Params != b.Params) abort();
  }
  if (!parses) {
    if (in.Batch || in.Messages.size() != 1 || !in.Messages[0].Invalid ||
        in.Messages[0].Invalid->Code != bolvind::kCodeParseError) {
      abort();
    }
    return 0;
  }
  const bool batch = parsed.IsArray() && !parsed.AsArray().empty();
  if (in.Batch != batch) abort();
  if (batch && in.Messages.size() != parsed.AsArray().size()) abort();
  for (const auto& m : in.Messages) {
    if (int(m.Request.has_value()) + int(m.Response.has_value()) + int(m.Invalid.has_value()) != 1) abort();
    if (m.Invalid && m.Invalid->Code != bolvind::kCodeInvalidRequest) abort();
    if (m.Request && !m.Request->Notif) CheckAnswer(m.Request->ID);
    if (m.Invalid) CheckAnswer(ID::Null());
  }
  // The parsed value reads the same, raw number ids aside.
  bolvind::jsonrpc2::Incoming again = bolvind::jsonrpc2::DecodeParsed(parsed);
  if (again.Batch != in.Batch || again.Messages.size() != in.Messages.size()) abort();
  return 0;
}
