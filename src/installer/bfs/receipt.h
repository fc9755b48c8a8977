// The install receipt: ".vestoria/receipt.json.gz" inside an install folder,
// one gzip member holding one JSON object and a line feed. It records which
// game, upload and build were installed, by which installer kind, and which
// paths the install put there (the only record, inside the folder, of what
// belongs to the install: everything else is the user's).
//
// Thread safety: Receipt is a value type; the functions may run on any
// thread (two writers of one folder race as two renames do: one wins whole).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.h"
#include "vestapi/records_builds.h"
#include "vestapi/records_catalog.h"

namespace installer::bfs {

// ".vestoria": the system's folder inside an install folder.
inline constexpr const char* kDotVestoria = ".vestoria";

struct Receipt {
  std::shared_ptr<vestapi::Game> Game;      // "game"
  std::shared_ptr<vestapi::Upload> Upload;  // "upload"
  std::shared_ptr<vestapi::Build> Build;    // "build": null for uploads without builds
  // "files": paths relative to the install folder, '/'-separated; written
  // as null when absent, [] when empty.
  std::optional<std::vector<std::string>> Files;
  std::string InstallerName;   // "installerName": "naked", "archive", ...
  std::string MSIProductCode;  // "msiProductCode", omitted when empty

  // True when Files holds at least one path.
  bool HasFiles() const { return Files && !Files->empty(); }

  // Writes the receipt into `install_folder`, making its ".vestoria" folder
  // (0755) when missing. The file is replaced whole (temporary file, sync,
  // rename; 0666 before the umask), so a crash leaves the old receipt or
  // the new one, never a torn one. Everything is resolved beneath the
  // install folder: a ".vestoria" link that leads out of it is refused
  // (cause core::io::ErrOutsideRoot()), and a link at the receipt's own
  // name is replaced, its target untouched. Throws "Refusing to write
  // receipt to non-existent directory: <stat error>" when the folder cannot
  // be stat'ed (nothing is created), "creating receipt parent directory:
  // ...", "creating receipt file: ..." or "encoding receipt: ...".
  void WriteReceipt(const std::string& install_folder) const;
};
VESTORIA_RECORD_DECL(Receipt);

// The receipt's path in `install_folder`.
std::string ReceiptPath(const std::string& install_folder);

// The most a receipt's JSON may hold once inflated: room for about a
// million paths, far below what would strain the daemon.
inline constexpr size_t kMaxReceiptSize = size_t(64) << 20;

// The receipt of `install_folder`; null (no error) when there is none.
// The file is opened beneath the install folder (links that lead out of it,
// ".vestoria" included, are refused; so is anything but a regular file,
// "reading receipt: <path>: not a regular file") and parsed as it is
// inflated, so a bad file fails at its first invalid byte. Throws "reading receipt: ..."
// when it cannot be opened, "creating decompressor for receipt: ..." for a
// bad or empty gzip stream and "decoding receipt: ..." when the content is
// not a receipt or inflates past kMaxReceiptSize.
std::shared_ptr<Receipt> ReadReceipt(const std::string& install_folder);

// False for null.
inline bool HasFiles(const Receipt* receipt) { return receipt != nullptr && receipt->HasFiles(); }

}  // namespace installer::bfs
