#include "endpoints/launch/manifest/manifest.h"

// toml++ stays in this file: it is a large header-only library.
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <fmt/format.h>

#include "core/error.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/record/describe.h"
#include "endpoints/launch/manifest/decode.h"

namespace endpoints::launch::manifest {

namespace {

using core::record::Value;

// A TOML date or time in a decoding tree: no field takes it.
struct TomlDateTime {
  std::string Text;
};
VESTORIA_RECORD_DECL(TomlDateTime);
VESTORIA_RECORD(TomlDateTime) { FIELD(Text); }

std::string DateText(const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::string TimeText(const toml::time& t) {
  std::string s = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (frac.ends_with('0')) frac.pop_back();
    s += "." + frac;
  }
  return s;
}

std::string DateTimeText(const toml::date_time& dt) {
  std::string s = DateText(dt.date) + "T" + TimeText(dt.time);
  if (dt.offset) {
    const int m = dt.offset->minutes;
    if (m == 0) {
      s += "Z";
    } else {
      s += fmt::format("{}{:02}:{:02}", m < 0 ? '-' : '+', std::abs(m) / 60, std::abs(m) % 60);
    }
  }
  return s;
}

Value DateValue(std::string text, bool as_text) {
  if (as_text) return Value(std::move(text));
  return Value::FromRecord(TomlDateTime{std::move(text)});
}

Value Convert(const toml::node& node, bool dates_as_text) {
  if (const toml::table* t = node.as_table()) {
    core::record::Object obj;
    obj.Reserve(t->size());
    for (const auto& [key, child] : *t) obj.AppendUnique(std::string(key.str()), Convert(child, dates_as_text));
    return Value(std::move(obj));
  }
  if (const toml::array* a = node.as_array()) {
    core::record::Array arr;
    arr.reserve(a->size());
    for (const toml::node& child : *a) arr.push_back(Convert(child, dates_as_text));
    return Value(std::move(arr));
  }
  if (const auto* s = node.as_string()) return Value(s->get());
  if (const auto* i = node.as_integer()) return Value(i->get());
  if (const auto* f = node.as_floating_point()) return Value(f->get());
  if (const auto* b = node.as_boolean()) return Value(b->get());
  if (const auto* d = node.as_date()) return DateValue(DateText(d->get()), dates_as_text);
  if (const auto* t = node.as_time()) return DateValue(TimeText(t->get()), dates_as_text);
  if (const auto* dt = node.as_date_time()) return DateValue(DateTimeText(dt->get()), dates_as_text);
  return Value();
}

}  // namespace

std::string Path(const std::string& folder) { return core::io::JoinPath(folder, kManifestName); }

Value ParseTOML(std::string_view text, std::string_view name, bool dates_as_text) {
  toml::table table;
  try {
    table = toml::parse(text, name);
  } catch (const toml::parse_error& e) {
    throw core::Errorf("{}: line {}, column {}: {}", name, e.source().begin.line, e.source().begin.column,
                       e.description());
  }
  return Convert(table, dates_as_text);
}

bolvind::Manifest Decode(std::string_view text, std::string_view name) {
  bolvind::Manifest m;
  DecodeTree(ParseTOML(text, name), &m);
  return m;
}

std::shared_ptr<bolvind::Manifest> Read(const std::string& folder) {
  const std::string path = Path(folder);
  std::vector<std::byte> bytes;
  try {
    bytes = core::io::ReadFile(path);
  } catch (const core::Error& e) {
    if (core::IsNotExist(e)) return nullptr;
    throw;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return std::make_shared<bolvind::Manifest>(Decode(text, path));
}

std::vector<std::shared_ptr<bolvind::Action>> ListActions(const bolvind::Manifest& manifest,
                                                          const vaska::Runtime& runtime) {
  std::vector<std::shared_ptr<bolvind::Action>> out;
  if (!manifest.Actions) return out;
  for (const auto& a : *manifest.Actions) {
    if (a && (a->Platform.empty() || a->Platform == runtime.Platform)) out.push_back(a);
  }
  return out;
}

std::string ExpandPath(const bolvind::Action& action, const vaska::Runtime& runtime, const std::string& folder) {
  if (action.Path.starts_with('/')) return action.Path;
  std::string path = action.Path;
  if (const size_t at = path.find("{{EXT}}"); at != std::string::npos) {
    std::string ext;
    if (runtime.Platform == vaska::kPlatformOSX) {
      ext = ".app";
    } else if (runtime.Platform == vaska::kPlatformWindows) {
      ext = ".exe";
    }
    path.replace(at, 7, ext);
  }
  return core::io::JoinPath(folder, path);
}

namespace {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string GoString(const bolvind::Action& a) {
  std::string args = "[]string(nil)";
  if (a.Args) {
    std::vector<std::string> quoted;
    for (const std::string& s : *a.Args) quoted.push_back(Quote(s));
    args = fmt::format("[]string{{{}}}", fmt::join(quoted, ", "));
  }
  std::string locales = "map[string]bolvind.ActionLocale(nil)";
  if (!a.Locales.empty()) {
    std::vector<std::string> entries;
    for (const auto& [lang, l] : a.Locales) entries.push_back(fmt::format("{}:bolvind.ActionLocale{{Name:{}}}", Quote(lang), Quote(l.Name)));
    locales = fmt::format("map[string]bolvind.ActionLocale{{{}}}", fmt::join(entries, ", "));
  }
  return fmt::format(
      "&bolvind.Action{{Name:{}, Path:{}, Icon:{}, Args:{}, Sandbox:{}, Scope:{}, Console:{}, Platform:{}, "
      "Locales:{}}}",
      Quote(a.Name), Quote(a.Path), Quote(a.Icon), args, a.Sandbox, Quote(a.Scope), a.Console, Quote(a.Platform),
      locales);
}

}  // namespace endpoints::launch::manifest
