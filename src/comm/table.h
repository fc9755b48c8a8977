// The text-table printer of the command line: bordered tables ("+" at the
// corners, "-" for rules, "|" between columns) whose cells are wrapped at
// blanks to a given width.
//
//   comm::Table t({"Channel", "Upload", "Build", "Version"});
//   t.Append({"beta", "#12", "✓ #7", "1.2"});
//   comm::PrintTable(t);                        // standard output, any mode
//
// Thread safety: a Table belongs to one thread; PrintTable may be called
// from any thread (the table goes out whole).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace comm {

struct TableOptions {
  // Header labels in capitals (the look of the command tables), else as given.
  bool upper_headers = true;
  // Header labels centred in their column, else left-aligned like the cells.
  bool center_headers = false;
  // Cells (and headers) wrap at blanks to at most this many characters; a
  // longer word stands alone on its line.
  size_t cell_width = 30;
};

class Table {
 public:
  explicit Table(std::vector<std::string> headers, TableOptions options = {});

  // Adds a row; a row with fewer cells than headers leaves the rest empty,
  // one with more widens the table.
  void Append(std::vector<std::string> row);
  size_t Rows() const { return rows_.size(); }

  // The table, every line ending in "\n": a rule, the header lines, a rule,
  // the rows' lines and a closing rule (none after the header when there are
  // no rows). Columns are as wide as their widest line.
  std::string Render() const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
  TableOptions options_;
};

// Writes the rendered table straight to standard output, whatever the
// output mode: tables stay plain text under --json and --quiet.
void PrintTable(const Table& table);

}  // namespace comm
