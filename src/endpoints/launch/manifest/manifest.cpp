#include "endpoints/launch/manifest/manifest.h"

// toml++ stays in this file: it is a large header-only library.
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <vector>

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

// toml++ and the conversion below recurse once per level of the tree, and
// a dotted key or a table header of n parts is n levels: this scan over the
// text, before toml++ sees it, refuses a key or header of more than
// kMaxKeyParts parts and keys and values nested deeper than kMaxDepth
// levels in all. It knows just enough TOML for that: strings and comments
// are skipped, a run of parts joined by dots outside them is a key (a
// number or a date-time has two parts at most), and brackets and braces
// open values. It errs on the generous side (a header counts two levels a
// part, for arrays of tables); whatever passes is still checked by toml++.
constexpr int kMaxKeyParts = 128;
constexpr int kMaxDepth = 1024;

class DepthScan {
 public:
  DepthScan(std::string_view text, std::string_view name) : text_(text), name_(name) {}

  void Run() {
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c == '\n') {
        NewLine(i_ + 1);
        ++i_;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
        continue;
      }
      const bool line_start = at_line_start_;
      at_line_start_ = false;
      if (c == '#') {
        while (i_ < text_.size() && text_[i_] != '\n') ++i_;
      } else if (c == '[' && line_start && open_.empty()) {
        Header();
      } else if (StartsPart(c)) {
        const Mark start = Here();
        const int parts = Parts();
        if (parts > kMaxKeyParts) Fail(start, fmt::format("key with more than {} parts", kMaxKeyParts));
        if (table_levels_ + open_levels_ + parts > kMaxDepth) Fail(start, DepthText());
        last_parts_ = parts;
      } else if (c == '[' || c == '{') {
        // An array adds a level for its elements; a table's keys add theirs.
        const int levels = last_parts_ + (c == '[' ? 1 : 0);
        if (table_levels_ + open_levels_ + levels > kMaxDepth) Fail(Here(), DepthText());
        open_.push_back(levels);
        open_levels_ += levels;
        last_parts_ = 0;
        ++i_;
      } else if (c == ']' || c == '}') {
        if (!open_.empty()) {
          open_levels_ -= open_.back();
          open_.pop_back();
        }
        last_parts_ = 0;
        ++i_;
      } else {
        if (c != '=') last_parts_ = 0;
        ++i_;
      }
    }
  }

 private:
  // A place in the text: its line, where that line starts, and the byte.
  struct Mark {
    size_t line;
    size_t line_start;
    size_t at;
  };

  Mark Here() const { return {line_, line_start_, i_}; }

  static bool StartsPart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '"' || c == '\'' || static_cast<unsigned char>(c) >= 0x80;
  }

  static std::string DepthText() {
    return fmt::format("keys and values nested more than {} levels deep", kMaxDepth);
  }

  void NewLine(size_t next) {
    ++line_;
    line_start_ = next;
    at_line_start_ = true;
  }

  // "[a.b]" or "[[a.b]]" at the start of a line: the table's levels.
  void Header() {
    ++i_;
    if (i_ < text_.size() && text_[i_] == '[') ++i_;
    SkipBlanks();
    const Mark start = Here();
    const int parts = i_ < text_.size() && StartsPart(text_[i_]) ? Parts() : 0;
    if (parts > kMaxKeyParts) Fail(start, fmt::format("table header with more than {} parts", kMaxKeyParts));
    table_levels_ = 2 * parts;
    last_parts_ = 0;
  }

  // Parts joined by dots from i_, which starts one; i_ ends after the last.
  int Parts() {
    int parts = 0;
    for (;;) {
      Part();
      ++parts;
      const size_t after = i_;
      SkipBlanks();
      if (i_ >= text_.size() || text_[i_] != '.') {
        i_ = after;
        return parts;
      }
      ++i_;
      SkipBlanks();
      if (i_ >= text_.size() || !StartsPart(text_[i_])) return parts;
    }
  }

  void Part() {
    const char c = text_[i_];
    if (c == '"' || c == '\'') return String(c);
    while (i_ < text_.size() && StartsPart(text_[i_]) && text_[i_] != '"' && text_[i_] != '\'') ++i_;
  }

  // A string opened by `quote` at i_, on one line or, opened by three
  // quotes, on several; i_ ends after its closing quotes, or at the end of
  // its line or of the text when it is not closed.
  void String(char quote) {
    const std::string three(3, quote);
    const bool multi = text_.substr(i_, 3) == three;
    i_ += multi ? 3 : 1;
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c == '\n') {
        if (!multi) return;
        NewLine(i_ + 1);
        at_line_start_ = false;
      } else if (c == '\\' && quote == '"') {
        ++i_;
        if (i_ < text_.size() && text_[i_] == '\n') {
          NewLine(i_ + 1);
          at_line_start_ = false;
        }
      } else if (c == quote) {
        if (!multi) {
          ++i_;
          return;
        }
        if (text_.substr(i_, 3) == three) {
          i_ += 3;
          // Up to two more quotes belong to the content.
          for (int k = 0; k < 2 && i_ < text_.size() && text_[i_] == quote; ++k) ++i_;
          return;
        }
      }
      ++i_;
    }
  }

  void SkipBlanks() {
    while (i_ < text_.size() && (text_[i_] == ' ' || text_[i_] == '\t')) ++i_;
  }

  // Throws a syntax error at `where`, its column counted in characters as
  // toml++ counts them.
  [[noreturn]] void Fail(const Mark& where, const std::string& what) const {
    size_t column = 1;
    for (size_t k = where.line_start; k < where.at; ++k) {
      if ((static_cast<unsigned char>(text_[k]) & 0xC0) != 0x80) ++column;
    }
    throw core::Errorf("{}: line {}, column {}: {}", name_, where.line, column, what);
  }

  std::string_view text_;
  std::string_view name_;
  size_t i_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
  bool at_line_start_ = true;
  int table_levels_ = 0;   // of the last table header
  std::vector<int> open_;  // the levels each open array or inline table adds
  int open_levels_ = 0;    // their sum
  int last_parts_ = 0;     // of the key just read, for the value that may follow
};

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
  DepthScan(text, name).Run();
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

std::string ReadFile(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw core::ErrnoError("open", path);
  core::io::OsFile f(core::io::UniqueFd(fd), path);
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) throw core::ErrnoError("stat", path);
  if (!S_ISREG(st.st_mode)) throw core::Errorf("{}: not a regular file", path);
  // Reading one byte past the size (or past the bound) tells the end, also
  // of a file that grows meanwhile.
  const size_t most = size_t(kMaxManifestSize) + 1;
  std::string text(std::min(size_t(std::max<off_t>(st.st_size, 0)), most - 1) + 1, '\0');
  size_t got = 0;
  for (;;) {
    const size_t n = f.Read(std::as_writable_bytes(std::span(text.data() + got, text.size() - got)));
    if (n == 0) break;
    got += n;
    if (got == text.size()) {
      if (got == most) break;
      text.resize(std::min(most, 2 * got));
    }
  }
  if (got > size_t(kMaxManifestSize)) throw core::Errorf("{}: larger than 1 MiB, more than any manifest needs", path);
  text.resize(got);
  f.Close();
  return text;
}

std::shared_ptr<bolvind::Manifest> Read(const std::string& folder) {
  const std::string path = Path(folder);
  std::string text;
  try {
    text = ReadFile(path);
  } catch (const core::Error& e) {
    if (core::IsNotExist(e)) return nullptr;
    throw;
  }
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
