// What a flag or a positional argument holds: its name, help, defaults,
// allowed values and the caller-owned field its parsed value is written to.
//
// This is the shared part of FlagClause and ArgClause (flag.h). The parser
// checks each word as it reads it (CheckValue) and writes the fields only
// once the whole command line is known to be good (ApplyValues), so a
// failed parse leaves every bound field as it was.
//
// Thread safety: plain data; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::cli {

// The name or help of a declaration: a string literal, which the
// declaration keeps by reference, so start-up copies none of them. Text
// made at run time is kept by the App first (App::Keep).
class Literal {
 public:
  template <std::size_t N>
  consteval Literal(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: implicit on purpose

  constexpr std::string_view View() const { return text_; }

 private:
  friend class App;
  constexpr explicit Literal(std::string_view kept) : text_(kept) {}

  std::string_view text_;
};

}  // namespace core::cli

namespace core::cli::detail {

enum class Kind : std::uint8_t {
  kUnbound,      // declared without a binding: takes a text, stores nothing
  kBool,         // bool*
  kString,       // std::string*
  kStrings,      // std::vector<std::string>*, repeatable
  kInt,          // int*
  kInt64,        // std::int64_t*
  kInt64s,       // std::vector<std::int64_t>*, repeatable
  kFloat64,      // double*
  kExistingDir,  // std::string*, must name an existing directory
  kHelp,         // the built-in --help
  kVersion,      // the built-in --version
};

struct ValueDecl {
  std::string_view name;
  std::string_view help;
  // The default, as text. `has_default` tells Default("") from no default.
  // With `make_default` the text is made by it each time it is needed, so
  // that a default that asks the system costs nothing until then.
  std::string default_text;
  std::string (*make_default)() = nullptr;
  bool has_default = false;
  bool required = false;
  // Enumeration: when not empty, a given value must be one of these.
  std::vector<std::string> allowed;
  Kind kind = Kind::kUnbound;
  void* target = nullptr;

  // REQUIRES: has_default.
  std::string Default() const { return make_default != nullptr ? make_default() : default_text; }
  bool IsBool() const { return kind == Kind::kBool; }
  bool IsRepeatable() const { return kind == Kind::kStrings || kind == Kind::kInt64s; }
  bool IsNumeric() const {
    return kind == Kind::kInt || kind == Kind::kInt64 || kind == Kind::kInt64s ||
           kind == Kind::kFloat64;
  }
  // True when the value is taken from the word itself (switches, --help,
  // --version take none).
  bool TakesValue() const {
    return kind != Kind::kBool && kind != Kind::kHelp && kind != Kind::kVersion;
  }
};

// Empty when `value` is acceptable for `decl`; otherwise the reason, without
// context ("expected an integer but got 'abc'"). Enumerations are checked
// here; a default is checked with check_enum false, so that a default
// outside the enumeration (an empty "not given") is allowed.
std::string CheckValue(const ValueDecl& decl, std::string_view value, bool check_enum = true);

// Writes `values` (each one accepted by CheckValue) to the bound field. A
// scalar takes the last value. A repeatable field is assigned the values
// when `replace` is true, else they are appended to what it holds.
// REQUIRES: values is not empty.
void ApplyValues(const ValueDecl& decl, std::span<const std::string> values, bool replace);

// Sets the bound field to its empty value: false, "", 0, an empty list.
void ClearValue(const ValueDecl& decl);

// Parses the switch words Go's strconv.ParseBool accepts: 1 t T true TRUE
// True and 0 f F false FALSE False. Returns false when `text` is none of
// them (and leaves *out alone).
bool ParseBool(std::string_view text, bool* out);

// `text` in double quotes, with backslash escapes for quotes, backslashes
// and control bytes (as Go's %q shows plain text).
std::string Quote(std::string_view text);

}  // namespace core::cli::detail
