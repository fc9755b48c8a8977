// ParseAPIResponse: refusals, status, camelCase names, trait hooks and the
// lenient record decoder.
#include "vestapi/response.h"

#include <fmt/format.h>

#include "core/io/io.h"
#include "core/record/describe.h"
#include "core/record/json.h"
#include "core/url.h"
#include "vestapi/dump_impl.h"
#include "vestapi/records.h"
#include "vestapi/redact.h"

namespace vestapi {

// A reply passes through fixed stages: the body is read and closed, parsed as JSON, checked for an
// "errors" list and then for its status, renamed to camelCase, and decoded into the caller's
// record. During decoding the two hooks turn "traits" lists into ordinary members, which works
// because renaming touches member names and not the trait strings. Each failure leaves as a
// core::Error; a refusal by the service also carries an APIError that AsAPIError can recover.
// Dumps and quoted bodies are masked before they are written.
VESTORIA_RECORD(APIError) {
  FIELD(Messages).Json("messages");
  FIELD(StatusCode).Json("statusCode");
  FIELD(Path).Json("path");
}

namespace {

// Bodies quoted in error texts are cut to this many bytes.
constexpr size_t kMaxQuotedBody = 4096;

std::string JoinMessages(const std::vector<std::string>& messages) {
  std::string out;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ", ";
    out += messages[i];
  }
  return out;
}

// The path of the request URL, without query (which may carry the key).
std::string RequestPath(const webrig::timeout::Response& resp) {
  if (resp.URL.empty()) return "";
  try {
    return core::ParseURL(resp.URL).Path;
  } catch (const core::Error&) {
    // A URL that cannot be parsed is cut at the first "?" or "#", so its query stays out of the
    // error text even then; without either mark the whole text is kept.
    std::string_view u = resp.URL;
    return std::string(u.substr(0, u.find_first_of("?#")));
  }
}

core::Error ServerError(const webrig::timeout::Response& resp, const std::string& path) {
  // Without a status line one is built from the code and reason, such as "404 Not Found".
  std::string status = resp.Status.empty() ? fmt::format("{} {}", resp.StatusCode, resp.Reason) : resp.Status;
  return core::Errorf("Server error: HTTP {} for {}", status, path);
}

bool Is2xx(int code) { return code >= 200 && code <= 299; }

// Closes the body on every way out.
struct BodyCloser {
  webrig::timeout::Response& resp;
  // A destructor is noexcept by default, so a core::Error escaping from Close would end the
  // program, also while a read error is already on its way to the caller.
  ~BodyCloser() {
    try {
      resp.Close();
    } catch (const core::Error&) {
      // Closing an exchange that already failed or was read.
    }
  }
};

std::string Indented(const core::record::Value& value, std::string_view prefix) {
  core::record::WriteOptions o = core::record::WriteOptions::Indented("  ", prefix);
  o.redact = true;
  // The writer asks the same name test as the text masks, so the dump of the rewritten map hides
  // the same members as the raw one.
  o.secret_member = &IsCredentialMember;
  return core::record::ToJSON(value, o);
}

std::string IndentedRecord(const core::record::RecordDesc& desc, const void* record, std::string_view prefix) {
  core::record::WriteOptions o = core::record::WriteOptions::Indented("  ", prefix);
  o.redact = true;
  o.secret_member = &IsCredentialMember;
  std::string out;
  core::record::AppendJSON(&out, desc, record, o);
  return out;
}

bool IsRecord(const core::record::HookTarget& target, const core::record::RecordDesc& desc) {
  // Record types are told apart by the address of their descriptor, not by name. The kind is
  // tested first, so Record() is called only on a record type.
  return target.type.kind == core::record::Kind::kRecord && &target.type.Record() == &desc;
}

// Shared part of the two trait hooks: `flags` maps a trait to the member it
// sets to true.
void ApplyTraits(core::record::Value& data,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> flags) {
  if (!data.IsObject()) return;
  core::record::Object& obj = data.AsObject();
  core::record::Value* traits = obj.Find("traits");
  if (traits == nullptr) return;
  core::record::Value platforms = core::record::Value::MakeObject();
  // Flags are gathered first and set after the loop, because adding members to the object while
  // its "traits" array is being read could invalidate that array. The views point at the callers'
  // string literals and outlive the erased member.
  std::vector<std::string_view> set_flags;
  // A "traits" value that is not an array still ends in an empty "platforms" object and the
  // removal of "traits".
  if (traits->IsArray()) {
    for (const core::record::Value& t : traits->AsArray()) {
      if (!t.IsString()) continue;
      const std::string& s = t.AsString();
      if (s == "p_windows") {
        platforms["windows"] = "all";
      } else if (s == "p_linux") {
        platforms["linux"] = "all";
      } else if (s == "p_osx") {
        platforms["osx"] = "all";
      } else {
        // A trait not listed for this kind of record is ignored: "demo" sets nothing on a Game.
        for (const auto& [trait, member] : flags) {
          if (s == trait) set_flags.push_back(member);
        }
      }
    }
  }
  obj.Erase("traits");
  obj.Set("platforms", std::move(platforms));
  for (std::string_view m : set_flags) obj.Set(m, true);
}

}  // namespace

core::Error NewAPIError(APIError api_error) {
  std::string text = fmt::format("Vestoria API error ({}): {}: {}", api_error.StatusCode, api_error.Path,
                                 JoinMessages(api_error.Messages));
  // The text is built before this move, which empties the messages it is made from.
  return core::New(std::move(text)).WithPayload(std::move(api_error));
}

const APIError* AsAPIError(const core::Error& err) noexcept { return core::As<APIError>(err); }

std::string camelcase(std::string_view name) {
  auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    char c = name[i];
    if (is_digit(c)) {
      while (i < name.size() && is_digit(name[i])) out += name[i++];
    } else if (is_lower(c)) {
      // Each word gets a capital here, even the first, which is put right at the end: "created_at"
      // becomes "CreatedAt" and then "createdAt".
      out += static_cast<char>(c - 'a' + 'A');
      ++i;
      while (i < name.size() && is_lower(name[i])) out += name[i++];
    } else if (is_upper(c)) {
      // A run of capitals and the small letters after it form one word, so "HTTPServer" gives
      // "Httpserver" before the final step, while "gameId" splits at the "I".
      out += c;
      ++i;
      while (i < name.size() && is_upper(name[i])) out += static_cast<char>(name[i++] - 'A' + 'a');
      while (i < name.size() && is_lower(name[i])) out += name[i++];
    } else {
      ++i;  // a separator: dropped
    }
  }
  // A leading digit is left alone, so "2fa_code" gives "2FaCode".
  if (!out.empty() && is_upper(out[0])) out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

core::record::Value camelify(const core::record::Value& value) {
  if (value.IsArray()) {
    core::record::Array out;
    out.reserve(value.AsArray().size());
    for (const auto& v : value.AsArray()) out.push_back(camelify(v));
    return core::record::Value(std::move(out));
  }
  // Strings, numbers and other plain values come back unchanged; this also ends the recursion.
  if (!value.IsObject()) return value;
  core::record::Object out;
  out.Reserve(value.AsObject().size());
  for (const auto& [name, v] : value.AsObject()) {
    // Header names and signed-upload parameters of an upload
    // specification must stay as sent.
    out.Set(camelcase(name), name == "upload_headers" || name == "upload_params" ? v : camelify(v));
  }
  return core::record::Value(std::move(out));
}

void GameHookFunc(const core::record::HookTarget& target, core::record::Value& data) {
  if (!IsRecord(target, core::record::Describe<Game>())) return;
  // The left names are traits as sent, the right ones are members in camelCase, since the hook
  // sees data that camelify has already rewritten.
  ApplyTraits(data, {{"has_demo", "hasDemo"}, {"can_be_bought", "canBeBought"}, {"in_press_system", "inPressSystem"}});
}

void UploadHookFunc(const core::record::HookTarget& target, core::record::Value& data) {
  if (!IsRecord(target, core::record::Describe<Upload>())) return;
  ApplyTraits(data, {{"demo", "demo"}, {"preorder", "preorder"}});
}

void ParseAPIResponse(const core::record::RecordDesc& desc, void* result, webrig::timeout::Response& resp) {
  if (!resp.Body) throw core::New("No response from server");
  std::string body;
  {
    // The inner scope closes the body as soon as it is read, before any parsing, and also when the
    // read throws.
    BodyCloser closer{resp};
    body = core::io::ReadAllString(*resp.Body);
  }
  const bool dump = detail::DumpAPICalls();
  if (dump) detail::WriteDump(fmt::format("[response] {}\n", MaskCredentialText(body)));

  const std::string path = RequestPath(resp);
  core::record::Value reply;
  try {
    core::record::ParseOptions po;
    // Text after the first JSON value does not make the reply fail.
    po.allow_trailing = true;
    reply = core::record::ParseJSON(body, po);
    if (!reply.IsObject()) {
      throw core::Errorf("json: cannot unmarshal {} into a map of members", reply.TypeName());
    }
  } catch (const core::Error& e) {
    // An error status with a body that is not a JSON object, such as an HTML page, is reported by
    // its status, which says more than a parse error would.
    if (!Is2xx(resp.StatusCode)) throw ServerError(resp, path);
    throw core::Errorf("JSON decode error: {}\n\nBody: {}\n\n", e.what(),
                       CapText(MaskCredentialText(body), kMaxQuotedBody));
  }

  // This comes before the status check so that the service's own messages win over a bare status,
  // and so that a list sent with status 200 still counts as a refusal.
  if (const core::record::Value* errors = reply.Find("errors"); errors != nullptr && errors->IsArray()) {
    APIError api;
    for (const auto& m : errors->AsArray()) {
      if (m.IsString()) api.Messages.push_back(m.AsString());
    }
    // A list that is empty or holds no strings is no refusal by itself; the status then decides.
    if (!api.Messages.empty()) {
      api.StatusCode = resp.StatusCode;
      api.Path = path;
      throw NewAPIError(std::move(api));
    }
  }
  if (!Is2xx(resp.StatusCode)) throw ServerError(resp, path);

  core::record::Value map = camelify(reply);
  if (dump) detail::WriteDump(fmt::format("[intermediate] {}\n", Indented(map, "[intermediate] ")));

  core::record::LenientOptions options;
  // Both hooks are installed for every result type, as each one returns at once for a target that
  // is not its own.
  options.hooks = {&GameHookFunc, &UploadHookFunc};
  try {
    core::record::DecodeLenient(map, desc, result, options);
  } catch (const core::Error& e) {
    core::record::WriteOptions o = core::record::WriteOptions::Redacted(&IsCredentialMember);
    throw core::Errorf("lenient decode error: {}\n\nBody: {}\n\n", e.what(),
                       CapText(core::record::ToJSON(map, o), kMaxQuotedBody));
  }
  if (dump) detail::WriteDump(fmt::format("[final] {}\n", IndentedRecord(desc, result, "[final] ")));
}

}  // namespace vestapi
