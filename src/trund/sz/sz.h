// The 7-Zip binding: objects over the handles of libdrevko.so.
//
// libdrevko.so is loaded at run time from the folder of the running
// executable (the provisioning in trund/szextractor puts it there). Streams
// and extract callbacks are registered under process-unique 64-bit ids; the
// library passes the id back to every callback, which finds the object in
// its registry. Archive bytes are pulled through the caller's ReaderAt and
// pushed to the caller's writers without copies at the boundary.
//
// Errors are thrown as core::Error. Thread safety: the registries are safe
// from any thread; one object is driven by one library call at a time (the
// library never calls the callbacks of one object concurrently), and the
// first NewLib of the process must not race another.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/io/io.h"
#include "trund/sz/streams.h"

struct drevko_lib;
struct drevko_archive;
struct drevko_item;
struct drevko_extract_callback;

namespace trund::sz {

enum class ErrorCode : int32_t {
  ErrCodeNoError = 0,
  ErrCodeUnknownError = 1,
  ErrCodeNotInitialize = 2,
  ErrCodeNeedPassword = 3,
  ErrCodeNotSupportedArchive = 4,
  // What the library found wrong with the archive's data.
  ErrCodeDataError = 5,
  ErrCodeCrcError = 6,
  ErrCodeUnexpectedEnd = 7,
  ErrCodeDataAfterEnd = 8,
  ErrCodeIsNotArchive = 9,
  ErrCodeHeadersError = 10,
  ErrCodeUnavailableData = 11,
  ErrCodeUnsupportedMethod = 12,
  // A coder could not have the memory it asked for (its dictionary).
  ErrCodeOutOfMemory = 13,
};

enum class PropertyIndex : int32_t {
  PidPackSize = 0,
  PidAttrib = 1,
  PidPath = 19,
  PidIsDir = 20,
  PidSize = 21,
  PidSymLink = 22,
  PidPosixAttrib = 23,
  PidHardLink = 24,
  PidMethod = 25,  // the coders and their parameters, as 7-Zip writes them ("LZMA:24 BCJ")
};

// Sentinels, compared with core::Is.
const core::Error& ErrUnknownError();         // "Unknown 7-zip error"
const core::Error& ErrNotInitialize();        // "7-zip not initialized"
const core::Error& ErrNeedPassword();         // "Password required to extract archive with 7-zip"
const core::Error& ErrNotSupportedArchive();  // "Archive type not supported by 7-zip"
// The archive is damaged: "Data error", "CRC error", "Unexpected end of
// archive", "Data after the end of the payload", "Is not an archive",
// "Headers error", "Unavailable data", "Unsupported compression method".
const core::Error& ErrCorruptArchive();       // "7-zip: archive is damaged"
const core::Error& ErrOutOfMemory();          // "7-zip: not enough memory"

// The binding error for a library error code; nullopt for ErrCodeNoError.
std::optional<core::Error> ErrorForCode(int32_t code);

// The first present error of `errs`, or nullopt.
std::optional<core::Error> coalesceErrors(std::initializer_list<std::optional<core::Error>> errs);

class Archive;

// One library instance. Not copyable; Free releases it (the destructor
// does when Free was not called).
class Lib {
 public:
  explicit Lib(drevko_lib* lib) : lib_(lib) {}
  Lib(const Lib&) = delete;
  Lib& operator=(const Lib&) = delete;
  ~Lib();
  // The library's error for its most recent failure; nullopt when none.
  std::optional<core::Error> Error() const;
  // The library's version text (empty when it has none).
  std::string GetVersion() const;
  void Free();
  // Opens the archive read through `in`, recognised from its content
  // (by_signature) or by the stream's extension. Throws the stream's read
  // error, else the library's error, else ErrUnknownError. The archive
  // keeps a reference to `in` and to this Lib: both must outlive it.
  std::unique_ptr<Archive> OpenArchive(InStream& in, bool by_signature);
  drevko_lib* handle() const { return lib_; }

 private:
  drevko_lib* lib_;
};

// Loads libdrevko.so from the executable's folder on first use, then makes
// a library instance. Throws "could not initialize libdrevko" (a later call
// tries the load again) or "could not create new lib".
std::unique_ptr<Lib> NewLib();

class Item {
 public:
  explicit Item(drevko_item* item) : item_(item) {}
  ~Item();
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  int64_t GetArchiveIndex() const;
  // (value, present) pairs; a text is copied out of the library.
  std::pair<std::string, bool> GetStringProperty(PropertyIndex id) const;
  std::pair<uint64_t, bool> GetUInt64Property(PropertyIndex id) const;
  std::pair<bool, bool> GetBoolProperty(PropertyIndex id) const;
  void Free();
  drevko_item* handle() const { return item_; }

 private:
  drevko_item* item_;
};

// Implemented by the caller of ExtractSeveral.
class ExtractCallbackFuncs {
 public:
  virtual ~ExtractCallbackFuncs() = default;
  // The stream to write `item` into, or null to skip its content. A throw
  // is collected in the callback's Errors and skips the item.
  virtual std::unique_ptr<OutStream> GetStream(Item& item) = 0;
  virtual void SetProgress(int64_t completed, int64_t total) = 0;
};

class ExtractCallback {
 public:
  ~ExtractCallback();
  ExtractCallback(const ExtractCallback&) = delete;
  ExtractCallback& operator=(const ExtractCallback&) = delete;
  // Every error collected during extractions through this callback, in order.
  const std::vector<core::Error>& Errors() const { return errors_; }
  // Unregisters and releases the library's callback (once).
  void Free();
  int64_t id() const { return id_; }

 private:
  friend std::unique_ptr<ExtractCallback> NewExtractCallback(ExtractCallbackFuncs* funcs);
  friend struct Callbacks;
  friend class Archive;
  ExtractCallback() = default;
  int64_t id_ = 0;
  drevko_extract_callback* cb_ = nullptr;
  ExtractCallbackFuncs* funcs_ = nullptr;
  int64_t total_ = 0;
  Archive* archive_ = nullptr;
  std::unique_ptr<Item> item_;
  std::unique_ptr<OutStream> out_;
  std::vector<core::Error> errors_;
};

// `funcs` must outlive the callback. Throws "could not create new ExtractCallback".
std::unique_ptr<ExtractCallback> NewExtractCallback(ExtractCallbackFuncs* funcs);

class Archive {
 public:
  Archive(drevko_archive* arch, InStream* in, Lib* lib) : arch_(arch), in_(in), lib_(lib) {}
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  void Close();
  void Free();
  // The format name that opened the archive ("7z", "xz", "zip", ...).
  std::string GetArchiveFormat() const;
  // Throws the error of a failed library call.
  int64_t GetItemCount() const;
  // nullptr when the archive has no item at `index`.
  std::unique_ptr<Item> GetItem(int64_t index) const;
  // Writes one item into `out`. Throws the input's, the output's or the
  // library's error.
  void Extract(Item& item, OutStream& out);
  // Lets the library extract `indices` (at least one) through `cb`. Throws
  // only when the call as a whole failed; per-item errors go to cb.Errors().
  void ExtractSeveral(std::span<const int64_t> indices, ExtractCallback& cb);
  Lib* lib() const { return lib_; }

 private:
  core::Error Failure(const OutStream* out) const;
  drevko_archive* arch_;
  InStream* in_;
  Lib* lib_;
  bool closed_ = false;
  bool freed_ = false;
};

}  // namespace trund::sz
