/*
 * Splits a size text by hand into a number and a unit, looks the unit up in a fixed table and
 * multiplies the two. Text without a number, an unknown unit and a result past int64 each end in a
 * core::Error that quotes the input or the unit. Nothing is kept between calls.
 */
#include "cmd/daemon/bytesize.h"

#include <cctype>
#include <cmath>
#include <string>

#include "core/error.h"

namespace cmd::daemon {

namespace {

struct Unit {
  const char* name;
  double factor;
};

constexpr double kKi = 1024.0;
constexpr double kK = 1000.0;

// Names are in lower case because the unit is lowered before the lookup. The empty name serves a
// plain number, and "ki" counts 1024 just as "kib" does.
constexpr Unit kUnits[] = {
    {"", 1},
    {"b", 1},
    {"k", kK},
    {"kb", kK},
    {"kib", kKi},
    {"ki", kKi},
    {"m", kK * kK},
    {"mb", kK * kK},
    {"mib", kKi * kKi},
    {"mi", kKi * kKi},
    {"g", kK * kK * kK},
    {"gb", kK * kK * kK},
    {"gib", kKi * kKi * kKi},
    {"gi", kKi * kKi * kKi},
    {"t", kK * kK * kK * kK},
    {"tb", kK * kK * kK * kK},
    {"tib", kKi * kKi * kKi * kKi},
    {"ti", kKi * kKi * kKi * kKi},
    {"p", kK * kK * kK * kK * kK},
    {"pb", kK * kK * kK * kK * kK},
    {"pib", kKi * kKi * kKi * kKi * kKi},
    {"pi", kKi * kKi * kKi * kKi * kKi},
    {"e", kK * kK * kK * kK * kK * kK},
    {"eb", kK * kK * kK * kK * kK * kK},
    {"eib", kKi * kKi * kKi * kKi * kKi * kKi},
    {"ei", kKi * kKi * kKi * kKi * kKi * kKi},
};

}  // namespace

int64_t ParseByteSize(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  std::string number;
  bool dot = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      number.push_back(c);
    } else if (c == '.' && !dot) {
      dot = true;
      number.push_back(c);
    } else if (c == ',') {
      continue;  // thousands separators
    } else {
      // A second dot lands here too: "1.2.3" leaves ".3" as the unit, which the table does not
      // know.
      break;
    }
  }
  if (number.empty() || number == ".") throw core::Errorf("invalid byte size \"{}\"", text);
  while (i < text.size() && text[i] == ' ') ++i;
  std::string unit;
  for (; i < text.size(); ++i) unit.push_back(char(std::tolower(static_cast<unsigned char>(text[i]))));
  while (!unit.empty() && unit.back() == ' ') unit.pop_back();
  for (const Unit& u : kUnits) {
    if (unit != u.name) continue;
    double value = std::stod(number) * u.factor;
    // The bound is 2^63, and it is tested before the cast because converting a larger double is
    // undefined. The cast drops fractions, so "1.5" gives 1.
    if (!(value < 9223372036854775808.0)) throw core::Errorf("byte size \"{}\" is too large", text);
    return int64_t(value);
  }
  throw core::Errorf("unhandled size name: {}", unit);
}

}  // namespace cmd::daemon
