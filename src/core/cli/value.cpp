/*
 * Checks the text of flag and argument values and writes it to the caller's fields in two separate
 * passes. CheckValue parses a text to find a reason to refuse it and stores nothing; ApplyValues
 * parses it again later and ignores the parse result, so it relies on CheckValue having accepted
 * the text. The declaration's kind picks the switch branch and with it the type that the untyped
 * target is cast to, so the two must agree.
 */
#include "core/cli/value.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>

namespace core::cli::detail {
namespace {

// Malformed and out of range are kept apart so that the message can say which it was.
enum class IntStatus { kOk, kSyntax, kRange };

// Decimal only, with an optional sign: "010" is ten, not eight.
IntStatus ParseInt64(std::string_view text, std::int64_t* out) {
  // std::from_chars takes a leading minus but no plus, so the plus is removed here; the second
  // test keeps "+-5" from passing as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return IntStatus::kSyntax;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // For a number too large, end still lies behind its last digit. So "99999999999999999999" goes
  // on to kRange, while the same digits followed by "x" are a syntax error.
  if (end != text.data() + text.size()) return IntStatus::kSyntax;
  if (ec == std::errc::result_out_of_range) return IntStatus::kRange;
  if (ec != std::errc()) return IntStatus::kSyntax;
  *out = v;
  return IntStatus::kOk;
}

// Finite numbers only: an interval of "nan" seconds is a typo, not a value.
bool ParseFloat64(std::string_view text, double* out) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // std::from_chars reads "inf" and "nan" as numbers, hence the isfinite test; the end test
  // refuses "1.5s".
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

std::string JoinAllowed(const std::vector<std::string>& allowed) {
  std::string out;
  for (const std::string& a : allowed) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

}  // namespace

bool ParseBool(std::string_view text, bool* out) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    *out = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    *out = false;
    return true;
  }
  return false;
}

std::string CheckValue(const ValueDecl& decl, std::string_view value, bool check_enum) {
  // Membership comes on top of the kind's own check: a listed value must still parse below.
  if (check_enum && !decl.allowed.empty()) {
    bool found = false;
    for (const std::string& a : decl.allowed) found = found || a == value;
    if (!found) return fmt::format("expected one of {} but got '{}'", JoinAllowed(decl.allowed), value);
  }
  switch (decl.kind) {
    case Kind::kBool: {
      bool b = false;
      if (!ParseBool(value, &b)) return fmt::format("expected true or false but got '{}'", value);
      return {};
    }
    case Kind::kInt:
    case Kind::kInt64:
    case Kind::kInt64s: {
      std::int64_t v = 0;
      IntStatus status = ParseInt64(value, &v);
      // With a 32-bit int, 3000000000 parses as 64 bits but is refused here; otherwise the cast in
      // ApplyValues would change it.
      if (status == IntStatus::kOk && decl.kind == Kind::kInt &&
          (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())) {
        status = IntStatus::kRange;
      }
      if (status == IntStatus::kSyntax) return fmt::format("expected an integer but got '{}'", value);
      if (status == IntStatus::kRange) return fmt::format("integer '{}' is out of range", value);
      return {};
    }
    case Kind::kFloat64: {
      double v = 0;
      if (!ParseFloat64(value, &v)) return fmt::format("expected a number but got '{}'", value);
      return {};
    }
    case Kind::kExistingDir: {
      struct stat st {};
      // stat needs a terminated string, which a string_view does not promise. It follows symbolic
      // links, so a link to a directory passes.
      std::string path(value);
      if (::stat(path.c_str(), &st) != 0) return fmt::format("path '{}' does not exist", value);
      if (!S_ISDIR(st.st_mode)) return fmt::format("'{}' is not a directory", value);
      return {};
    }
    case Kind::kUnbound:
    case Kind::kString:
    case Kind::kStrings:
    case Kind::kHelp:
    case Kind::kVersion:
      return {};
  }
  return {};
}

void ApplyValues(const ValueDecl& decl, std::span<const std::string> values, bool replace) {
  assert(!values.empty());
  // back() is undefined on an empty list and the assert is gone under NDEBUG, so callers must keep
  // to the precondition.
  const std::string& last = values.back();
  switch (decl.kind) {
    case Kind::kBool: {
      bool b = false;
      ParseBool(last, &b);
      *static_cast<bool*>(decl.target) = b;
      return;
    }
    case Kind::kString:
    case Kind::kExistingDir:
      *static_cast<std::string*>(decl.target) = last;
      return;
    case Kind::kStrings: {
      auto* v = static_cast<std::vector<std::string>*>(decl.target);
      // With {a} in the field and {b, c} given, replacing leaves {b, c} and appending leaves {a,
      // b, c}.
      if (replace) v->clear();
      v->insert(v->end(), values.begin(), values.end());
      return;
    }
    case Kind::kInt: {
      std::int64_t i = 0;
      ParseInt64(last, &i);
      *static_cast<int*>(decl.target) = static_cast<int>(i);
      return;
    }
    case Kind::kInt64: {
      std::int64_t i = 0;
      ParseInt64(last, &i);
      *static_cast<std::int64_t*>(decl.target) = i;
      return;
    }
    case Kind::kInt64s: {
      auto* v = static_cast<std::vector<std::int64_t>*>(decl.target);
      if (replace) v->clear();
      for (const std::string& s : values) {
        std::int64_t i = 0;
        ParseInt64(s, &i);
        v->push_back(i);
      }
      return;
    }
    case Kind::kFloat64: {
      double d = 0;
      ParseFloat64(last, &d);
      *static_cast<double*>(decl.target) = d;
      return;
    }
    case Kind::kUnbound:
    case Kind::kHelp:
    case Kind::kVersion:
      return;
  }
}

void ClearValue(const ValueDecl& decl) {
  switch (decl.kind) {
    case Kind::kBool:
      *static_cast<bool*>(decl.target) = false;
      return;
    case Kind::kString:
    case Kind::kExistingDir:
      static_cast<std::string*>(decl.target)->clear();
      return;
    case Kind::kStrings:
      static_cast<std::vector<std::string>*>(decl.target)->clear();
      return;
    case Kind::kInt:
      *static_cast<int*>(decl.target) = 0;
      return;
    case Kind::kInt64:
      *static_cast<std::int64_t*>(decl.target) = 0;
      return;
    case Kind::kInt64s:
      static_cast<std::vector<std::int64_t>*>(decl.target)->clear();
      return;
    case Kind::kFloat64:
      *static_cast<double*>(decl.target) = 0;
      return;
    // These kinds have no field to reset, so target, null by default, is not touched.
    case Kind::kUnbound:
    case Kind::kHelp:
    case Kind::kVersion:
      return;
  }
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would compare below 0x20 and be escaped; as
    // unsigned it is copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Padded to two digits, so byte 7 becomes \x07.
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace core::cli::detail
