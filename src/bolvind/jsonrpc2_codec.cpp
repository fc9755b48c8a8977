// The JSON-RPC 2.0 messages: reading what a peer sent (ids, batches, what is
// no message at all) and writing answers.
#include <fmt/core.h>

#include <cstdint>
#include <cstring>

#include "bolvind/errors.h"
#include "bolvind/jsonrpc2.h"
#include "core/record/json.h"

namespace bolvind::jsonrpc2 {

using core::record::Value;

namespace {

// Bytes of an invalid id that its error message shows.
constexpr size_t kShownID = 64;

// A number id that is no int64, in the writer's form; nullopt for an
// infinity, which has none.
std::optional<std::string> NumberText(const Value& v) {
  if (v.IsUint()) return std::to_string(v.AsUint());
  try {
    return core::record::ToJSON(v);
  } catch (const core::Error&) {
    return std::nullopt;
  }
}

ID ParseRequestID(const Value& v) {
  if (v.IsString()) return ID::Text(v.AsString());
  if (v.IsInt()) return ID::Number(v.AsInt());
  if (v.IsUint() && v.AsUint() <= uint64_t(INT64_MAX)) return ID::Number(int64_t(v.AsUint()));
  if (v.IsNumber()) {
    // 1e400 read from text keeps its text (DecodeIncoming); a value built
    // in memory holding an infinity has no JSON to echo.
    if (std::optional<std::string> text = NumberText(v)) return ID::RawNumber(std::move(*text));
    return ID::RawNumber("null");
  }
  // Cut short: the answer to a stranger stays about as small as its line.
  std::string shown = core::record::ToJSON(v);
  if (shown.size() > kShownID) shown = shown.substr(0, kShownID) + "...";
  throw core::Errorf("jsonrpc2: invalid id {}", shown);
}

// --- a light walk over JSON text that has parsed already ---
// It finds where the members are, to take an id's number exactly as it was
// written; it never reads past the text, whatever the text holds.

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipBlanks(std::string_view t, size_t i) {
  while (i < t.size() && IsBlank(t[i])) ++i;
  return i;
}

// Past the string that starts at t[i] (a double quote).
size_t SkipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Past the value that starts at t[i]; t.size() for a container that nests
// deeper than `max_depth`.
size_t SkipValue(std::string_view t, size_t i, size_t max_depth = SIZE_MAX) {
  if (i >= t.size()) return t.size();
  if (t[i] == '"') return SkipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    size_t depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = SkipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') {
        if (++depth > max_depth) return t.size();
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return t.size();
  }
  while (i < t.size() && !IsBlank(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
  return i;
}

bool KeyIs(std::string_view token, std::string_view key) {
  if (token.find('\\') == std::string_view::npos) {
    return token.size() == key.size() + 2 && token.substr(1, key.size()) == key;
  }
  try {
    Value v = core::record::ParseJSON(token);
    return v.IsString() && v.AsString() == key;
  } catch (const core::Error&) {
    return false;
  }
}

// The text of the last member `key` of the object that starts at t[i]
// (as the parser keeps the last of repeated members); empty when none.
std::string_view MemberText(std::string_view t, size_t i, std::string_view key) {
  std::string_view found;
  if (i >= t.size() || t[i] != '{') return found;
  i = SkipBlanks(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    size_t key_end = SkipString(t, i);
    std::string_view token = t.substr(i, key_end - i);
    i = SkipBlanks(t, key_end);
    if (i >= t.size() || t[i] != ':') break;
    i = SkipBlanks(t, i + 1);
    size_t end = SkipValue(t, i);
    if (KeyIs(token, key)) found = t.substr(i, end - i);
    i = SkipBlanks(t, end);
    if (i >= t.size() || t[i] != ',') break;
    i = SkipBlanks(t, i + 1);
  }
  return found;
}

// Whether `s` is one JSON number (RFC 8259's grammar).
bool IsJSONNumber(std::string_view s) {
  size_t i = 0;
  const auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Puts the id's own text back into a request whose id is a raw number;
// `object` starts at the message's '{'.
void KeepIDText(Message& m, std::string_view text, size_t object) {
  if (!m.Request || m.Request->ID.Type != ID::Kind::kRawNumber) return;  // the common case: nothing to do
  std::string_view raw = MemberText(text, object, "id");
  if (IsJSONNumber(raw)) m.Request->ID.Str = std::string(raw);
}

// --- the common request, read straight from its text ---
// Most lines are one request of "jsonrpc", "id", "method" and "params" with
// a small id and a plain method: read at once, they skip the document tree.
// Whatever else a line holds is left to the full reader, which settles it.

// Params nested deeper than this go to the full reader, which keeps the
// parser's own limit on the whole line.
constexpr size_t kMaxPlainDepth = 64;

// A cursor over the line; each read moves past what it took, or fails.
struct PlainCursor {
  const char* p;
  const char* end;

  void Blanks() {
    while (p < end && IsBlank(*p)) ++p;
  }
  // After blanks, `c`.
  bool Take(char c) {
    Blanks();
    if (p == end || *p != c) return false;
    ++p;
    return true;
  }
  bool Literal(std::string_view s) {
    if (size_t(end - p) < s.size() || std::memcmp(p, s.data(), s.size()) != 0) return false;
    p += s.size();
    return true;
  }
  // A string of printable ASCII without escapes: its text is its value.
  bool String(std::string_view* out) {
    if (p == end || *p != '"') return false;
    const char* from = ++p;
    for (; p < end; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        *out = {from, size_t(p - from)};
        ++p;
        return true;
      }
      if (c == '\\' || c < 0x20 || c > 0x7e) return false;
    }
    return false;
  }
  // An integer of at most 18 digits, an int64 to every reader; not "-0",
  // "1.5" or "1e3".
  bool SmallInt(int64_t* out) {
    const bool negative = p < end && *p == '-';
    const char* first = negative ? p + 1 : p;
    const char* q = first;
    int64_t v = 0;  // 18 digits at most: no overflow
    while (q < end && *q >= '0' && *q <= '9' && q - first < 18) v = v * 10 + (*q++ - '0');
    const size_t digits = size_t(q - first);
    if (digits == 0 || (*first == '0' && (digits > 1 || negative))) return false;
    // A 19th digit, a fraction or an exponent: some other number.
    if (q < end && (*q == '.' || *q == 'e' || *q == 'E' || (*q >= '0' && *q <= '9'))) return false;
    *out = negative ? -v : v;
    p = q;
    return true;
  }
  // Params: an object, an array or null. The part is parsed alone: when the
  // rest of the line is plain, the line is valid JSON exactly when the part
  // is, and the part reads as it would inside the line.
  bool Params(std::optional<Value>* out) {
    if (Literal("null")) {
      out->emplace();
      return true;
    }
    if (p == end || (*p != '{' && *p != '[')) return false;
    // Params never end a message: one that reaches the end of the line is cut
    // short, or nests too deep.
    const std::string_view rest(p, size_t(end - p));
    const size_t n = SkipValue(rest, 0, kMaxPlainDepth);
    if (n >= rest.size()) return false;
    const std::string_view part = rest.substr(0, n);
    p += n;
    if (part == "{}") {
      out->emplace(Value::MakeObject());
      return true;
    }
    try {
      out->emplace(core::record::ParseJSON(part));
    } catch (const core::Error&) {
      return false;  // the full reader words the error, placed in the line
    }
    return true;
  }
};

bool IsName(std::string_view key, std::string_view name) {
  return key.size() == name.size() && std::memcmp(key.data(), name.data(), name.size()) == 0;
}

Message InvalidMessage(int64_t code, std::string message) {
  Message m;
  m.Invalid = ErrorObject{code, std::move(message), std::nullopt};
  return m;
}

Message ReadOne(const Value& value) {
  try {
    return ParseMessage(value);
  } catch (const core::Error& e) {
    return InvalidMessage(kCodeInvalidRequest, e.Message());
  }
}

}  // namespace

std::string ID::String() const {
  switch (Type) {
    case Kind::kNumber:
      return std::to_string(Num);
    case Kind::kRawNumber:
      return Str;
    case Kind::kNull:
      return "null";
    case Kind::kText:
      break;
  }
  std::string out;
  core::record::AppendQuoted(&out, Str);
  return out;
}

Value ID::ToValue() const {
  switch (Type) {
    case Kind::kNumber:
      return Value(Num);
    case Kind::kText:
      return Value(Str);
    case Kind::kNull:
      return Value();
    case Kind::kRawNumber:
      break;
  }
  try {
    return core::record::ParseJSON(Str);
  } catch (const core::Error&) {
    return Value();
  }
}

Value Request::ToValue() const {
  Value v = Value::MakeObject();
  v["jsonrpc"] = "2.0";
  v["method"] = Method;
  if (Params) v["params"] = *Params;
  if (!Notif) v["id"] = ID.ToValue();
  return v;
}

Value ErrorObject::ToValue() const {
  Value v = Value::MakeObject();
  v["code"] = Code;
  v["message"] = Message;
  if (Data) v["data"] = *Data;
  return v;
}

Value Response::ToValue() const {
  Value v = Value::MakeObject();
  v["jsonrpc"] = "2.0";
  v["id"] = ID.ToValue();
  if (Error) {
    v["error"] = Error->ToValue();
  } else {
    v["result"] = Result ? *Result : Value();
  }
  return v;
}

std::string Response::ToJSON() const {
  // The members in the writer's (sorted) order: error, id, jsonrpc, result.
  std::string out = "{";
  if (Error) {
    out += "\"error\":";
    core::record::AppendJSON(&out, Error->ToValue());
    out += ',';
  }
  out += "\"id\":";
  out += ID.String();
  out += ",\"jsonrpc\":\"2.0\"";
  if (!Error) {
    out += ",\"result\":";
    core::record::AppendJSON(&out, Result ? *Result : Value());
  }
  out += '}';
  return out;
}

Message ParseMessage(const Value& value) {
  if (!value.IsObject()) throw core::Errorf("jsonrpc2: message is a JSON {}, not an object", value.TypeName());
  const core::record::Object& o = value.AsObject();
  Message m;
  const Value* id = o.Find("id");
  if (const Value* method = o.Find("method")) {
    if (!method->IsString()) throw core::New("jsonrpc2: \"method\" is not a string");
    Request r;
    r.Method = method->AsString();
    // A "params": null is kept: it decodes as an empty record, while a
    // missing member is refused by the wrappers.
    if (const Value* params = o.Find("params")) r.Params = *params;
    if (id == nullptr || id->IsNull()) {
      r.Notif = true;
    } else {
      r.ID = ParseRequestID(*id);
    }
    m.Request = std::move(r);
    return m;
  }
  const Value* result = o.Find("result");
  const Value* error = o.Find("error");
  if (id == nullptr || (result == nullptr && error == nullptr)) {
    throw core::New("jsonrpc2: message is neither a request nor a response");
  }
  Response r;
  // A client that could not read the daemon's request answers with id null.
  r.ID = id->IsNull() ? ID::Null() : ParseRequestID(*id);
  if (error != nullptr && !error->IsNull()) {
    if (!error->IsObject()) throw core::New("jsonrpc2: \"error\" is not an object");
    ErrorObject e;
    if (const Value* c = error->Find("code"); c != nullptr && c->IsInt()) e.Code = c->AsInt();
    if (const Value* msg = error->Find("message"); msg != nullptr && msg->IsString()) e.Message = msg->AsString();
    if (const Value* d = error->Find("data"); d != nullptr && !d->IsNull()) e.Data = *d;
    r.Error = std::move(e);
  } else {
    r.Result = result != nullptr ? *result : Value();
  }
  m.Response = std::move(r);
  return m;
}

namespace {

// Reads the plain request of `text` into *r; false when it is none.
bool ReadPlain(std::string_view text, Request& r) {
  PlainCursor in{text.data(), text.data() + text.size()};
  if (!in.Take('{')) return false;
  r.Notif = true;  // until an id says otherwise
  enum : unsigned { kJSONRPC = 1, kMethod = 2, kID = 4, kParams = 8 };
  unsigned seen = 0;
  for (;;) {
    in.Blanks();
    std::string_view key;
    if (!in.String(&key) || !in.Take(':')) return false;
    in.Blanks();
    unsigned member = 0;
    bool ok = false;
    if (IsName(key, "jsonrpc")) {
      member = kJSONRPC;
      ok = in.Literal("\"2.0\"");
    } else if (IsName(key, "method")) {
      member = kMethod;
      std::string_view method;
      ok = in.String(&method);
      r.Method.assign(method);
    } else if (IsName(key, "id")) {
      member = kID;
      std::string_view id;
      int64_t n = 0;
      if (in.Literal("null")) {
        ok = true;
      } else if (in.String(&id)) {
        ok = true;
        r.ID = ID::Text(std::string(id));
        r.Notif = false;
      } else if (in.SmallInt(&n)) {
        ok = true;
        r.ID = ID::Number(n);
        r.Notif = false;
      }
    } else if (IsName(key, "params")) {
      member = kParams;
      ok = in.Params(&r.Params);
    }
    if (!ok || (seen & member) != 0) return false;
    seen |= member;
    if (in.Take(',')) continue;
    if (in.Take('}')) break;
    return false;
  }
  in.Blanks();
  return (seen & kMethod) != 0 && in.p == in.end;
}

}  // namespace

std::optional<Message> ReadPlainRequest(std::string_view text) {
  // Built in place: a message is large to move.
  std::optional<Message> out(std::in_place);
  if (!ReadPlain(text, out->Request.emplace())) out.reset();
  return out;
}

Message ReadMessage(const Value& value, std::string_view text) {
  Message m = ReadOne(value);
  if (!text.empty()) KeepIDText(m, text, SkipBlanks(text, 0));
  return m;
}

Incoming DecodeParsed(const Value& value, std::string_view text) {
  Incoming in;
  if (!value.IsArray()) {
    in.Messages.push_back(ReadMessage(value, text));
    return in;
  }
  const core::record::Array& members = value.AsArray();
  if (members.empty()) {
    in.Messages.push_back(InvalidMessage(kCodeInvalidRequest, "jsonrpc2: empty batch"));
    return in;
  }
  in.Batch = true;
  in.Messages.reserve(members.size());
  for (const Value& member : members) in.Messages.push_back(ReadOne(member));
  bool raw = false;
  for (const Message& m : in.Messages) raw = raw || (m.Request && m.Request->ID.Type == ID::Kind::kRawNumber);
  if (!raw || text.empty()) return in;
  // One member of the array per message, in order.
  size_t i = SkipBlanks(text, SkipBlanks(text, 0) + 1);
  for (Message& m : in.Messages) {
    if (i >= text.size()) break;
    KeepIDText(m, text, i);
    i = SkipBlanks(text, SkipValue(text, i));
    if (i < text.size() && text[i] == ',') i = SkipBlanks(text, i + 1);
  }
  return in;
}

Incoming DecodeIncoming(std::string_view text) {
  if (std::optional<Message> m = ReadPlainRequest(text)) {
    Incoming in;
    in.Messages.push_back(std::move(*m));
    return in;
  }
  Value value;
  try {
    value = core::record::ParseJSON(text);
  } catch (const core::Error& e) {
    Incoming in;
    in.Messages.push_back(NotJSON(e));
    return in;
  }
  return DecodeParsed(value, text);
}

Message NotJSON(const core::Error& parse_error) { return InvalidMessage(kCodeParseError, parse_error.Message()); }

}  // namespace bolvind::jsonrpc2
