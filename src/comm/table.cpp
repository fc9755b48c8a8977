/*
 * Lays out rows of text as a bordered table and prints it in one locked write. Render works in
 * passes: it wraps each cell into lines, measures the widest line of each column, then emits the
 * lines padded to those widths. Measuring has to follow wrapping, since the wrapped lines set the
 * widths.
 */
#include "comm/table.h"

#include <algorithm>

#include "comm/interact.h"
#include "comm/state_impl.h"
#include "webrig/progress/bar.h"

namespace comm {
namespace {

// Counts display columns, not bytes, so multi-byte characters keep the borders aligned.
size_t Width(std::string_view text) { return size_t(webrig::progress::DisplayWidth(text)); }

// When centring, an odd blank goes to the right: a 4-column text in width 7 gets 1 blank before
// and 2 after. Text wider than `width` is returned uncut.
std::string Pad(std::string_view text, size_t width, bool center) {
  size_t w = Width(text);
  size_t gap = width > w ? width - w : 0;
  size_t left = center ? gap / 2 : 0;
  std::string out(left, ' ');
  out.append(text);
  out.append(gap - left, ' ');
  return out;
}

// ASCII upper case: labels are our own words.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

Table::Table(std::vector<std::string> headers, TableOptions options)
    : headers_(std::move(headers)), options_(options) {
  if (options_.upper_headers) {
    for (std::string& h : headers_) h = Upper(std::move(h));
  }
}

void Table::Append(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

std::string Table::Render() const {
  size_t columns = headers_.size();
  for (const auto& row : rows_) columns = std::max(columns, row.size());
  if (columns == 0) return "";

  // Each cell as its wrapped lines.
  using Cells = std::vector<std::vector<std::string>>;
  auto wrap = [&](const std::vector<std::string>& row) {
    Cells cells(columns);
    for (size_t c = 0; c < columns; ++c) {
      // A missing cell becomes one empty line, so later passes can index every column of every
      // row.
      cells[c] = c < row.size() ? WrapLine(row[c], options_.cell_width) : std::vector<std::string>{""};
    }
    return cells;
  };
  Cells header = wrap(headers_);
  std::vector<Cells> body;
  body.reserve(rows_.size());
  for (const auto& row : rows_) body.push_back(wrap(row));

  std::vector<size_t> widths(columns, 0);
  auto measure = [&](const Cells& cells) {
    for (size_t c = 0; c < columns; ++c) {
      for (const std::string& line : cells[c]) widths[c] = std::max(widths[c], Width(line));
    }
  };
  measure(header);
  for (const Cells& cells : body) measure(cells);

  std::string rule = "+";
  // The extra 2 covers the blank on each side of a cell: widths 4 and 2 give "+------+----+".
  for (size_t w : widths) rule += std::string(w + 2, '-') + "+";
  rule += "\n";

  std::string out = rule;
  auto emit = [&](const Cells& cells, bool center) {
    size_t height = 0;
    for (const auto& lines : cells) height = std::max(height, lines.size());
    for (size_t l = 0; l < height; ++l) {
      out += "|";
      for (size_t c = 0; c < columns; ++c) {
        // Cells with fewer lines than the tallest one in the row are filled with blanks.
        std::string_view text = l < cells[c].size() ? std::string_view(cells[c][l]) : std::string_view();
        out += " " + Pad(text, widths[c], center) + " |";
      }
      out += "\n";
    }
  };
  emit(header, options_.center_headers);
  out += rule;
  for (const Cells& cells : body) emit(cells, false);
  // Without rows, the rule under the header already closes the table.
  if (!body.empty()) out += rule;
  return out;
}

void PrintTable(const Table& table) { detail::WriteOut(table.Render()); }

}  // namespace comm
