/*
 * Maps objects onto the C handles of libdrevko and routes the library's callbacks back to those
 * objects. NewLib comes first, because it loads the library that the other forwarders need.
 * Creating a stream or an extract callback draws an id, puts the object in a registry and writes
 * id and function pointers into the library's definition. During an open or extraction the library
 * calls Callbacks, which look the object up by id and keep exceptions in it instead of letting
 * them escape. Once the library call has returned, OpenArchive and Archive::Failure turn a failed
 * result into a throw, preferring such a kept error to the library's own.
 */
#include "trund/sz/sz.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "trund/sz/loader.h"

namespace trund::sz {

// Each sentinel is a function-local static: built on first use, safely from several threads, and
// the same object on every call, so core::Is has one identity to compare with.
const core::Error& ErrUnknownError() {
  static const core::Error e = core::Sentinel("Unknown 7-zip error");
  return e;
}
const core::Error& ErrNotInitialize() {
  static const core::Error e = core::Sentinel("7-zip not initialized");
  return e;
}
const core::Error& ErrNeedPassword() {
  static const core::Error e = core::Sentinel("Password required to extract archive with 7-zip");
  return e;
}
const core::Error& ErrNotSupportedArchive() {
  static const core::Error e = core::Sentinel("Archive type not supported by 7-zip");
  return e;
}

const core::Error& ErrCorruptArchive() {
  static const core::Error e = core::Sentinel("7-zip: archive is damaged");
  return e;
}

const core::Error& ErrOutOfMemory() {
  static const core::Error e = core::Sentinel("7-zip: not enough memory");
  return e;
}

namespace {

// The reason becomes the message and the sentinel the cause, so a caller can show "CRC error" and
// still match ErrCorruptArchive with core::Is.
core::Error Corrupt(const char* reason) { return core::WithCause(reason, ErrCorruptArchive()); }

}  // namespace

std::optional<core::Error> ErrorForCode(int32_t code) {
  // ErrorCode has a fixed underlying type, so casting a number without an enumerator is well
  // defined; 99, like code 1, ends in the default branch.
  switch (static_cast<ErrorCode>(code)) {
    case ErrorCode::ErrCodeNoError: return std::nullopt;
    case ErrorCode::ErrCodeNotInitialize: return ErrNotInitialize();
    case ErrorCode::ErrCodeNeedPassword: return ErrNeedPassword();
    case ErrorCode::ErrCodeNotSupportedArchive: return ErrNotSupportedArchive();
    case ErrorCode::ErrCodeDataError: return Corrupt("Data error");
    case ErrorCode::ErrCodeCrcError: return Corrupt("CRC error");
    case ErrorCode::ErrCodeUnexpectedEnd: return Corrupt("Unexpected end of archive");
    case ErrorCode::ErrCodeDataAfterEnd: return Corrupt("Data after the end of the payload");
    case ErrorCode::ErrCodeIsNotArchive: return Corrupt("Is not an archive");
    case ErrorCode::ErrCodeHeadersError: return Corrupt("Headers error");
    case ErrorCode::ErrCodeUnavailableData: return Corrupt("Unavailable data");
    case ErrorCode::ErrCodeUnsupportedMethod: return Corrupt("Unsupported compression method");
    case ErrorCode::ErrCodeOutOfMemory: return ErrOutOfMemory();
    default: return ErrUnknownError();
  }
}

// The order of the arguments is the order of preference. A caller that puts ErrUnknownError() last
// always gets a value and may dereference the result at once.
std::optional<core::Error> coalesceErrors(std::initializer_list<std::optional<core::Error>> errs) {
  for (const auto& e : errs) {
    if (e) return e;
  }
  return std::nullopt;
}

namespace {

// One counter serves all three registries. It is incremented before use, so the first id is 2 and
// 0 stays free to mean "not registered", which the `id_ > 0` tests rely on.
std::atomic<int64_t> seed{1};

int64_t NextId() { return ++seed; }

// A concurrent map from id to object: read by every callback, written when
// objects come and go.
template <class T>
class Registry {
 public:
  // The map holds plain pointers and owns nothing: an object must remove its id before it dies.
  void Put(int64_t id, T* obj) {
    std::unique_lock hold(mu_);
    map_[id] = obj;
  }
  void Remove(int64_t id) {
    std::unique_lock hold(mu_);
    map_.erase(id);
  }
  // The lock covers the look-up only and is released on return. The object itself must stay alive
  // until the callback that asked for it has finished.
  T* Get(int64_t id) {
    std::shared_lock hold(mu_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<int64_t, T*> map_;
};

Registry<InStream>& inStreams() {
  static Registry<InStream> r;
  return r;
}
Registry<OutStream>& outStreams() {
  static Registry<OutStream> r;
  return r;
}
Registry<ExtractCallback>& extractCallbacks() {
  static Registry<ExtractCallback> r;
  return r;
}

bool lazyInitDone = false;

// A string_view need not end in a zero byte, so the text is copied with one added: "7z" takes
// three bytes.
std::unique_ptr<char[]> CString(std::string_view s) {
  auto out = std::make_unique<char[]>(s.size() + 1);
  std::memcpy(out.get(), s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

std::string ExecutableFolder() {
  char buf[4096];
  // readlink writes no terminator, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) throw core::ErrnoError("readlink", "/proc/self/exe");
  if (n == 0) throw core::New("cannot find executable path");
  std::string path(buf, static_cast<size_t>(n));
  // "/opt/app/tool" gives "/opt/app". For "/tool" the result is empty, and the "/libdrevko.so"
  // appended by lazyInit still names the root folder.
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void lazyInit() {
  if (lazyInitDone) return;
  std::string folder = ExecutableFolder();
  auto path = CString(folder + "/libdrevko.so");
  if (libdrevko_initialize(path.get()) != 0) {
    throw core::Error("could not initialize libdrevko", core::Error::NoStackTag{});
  }
  // Set only after a successful load. A throw above leaves it false, which is what lets the next
  // NewLib try again.
  lazyInitDone = true;
}

}  // namespace

// The seven callbacks the library calls, and the friends they need.
struct Callbacks {
  // As in Read and Write, the result is a status: 0 for success, 1 for failure. An unknown id
  // fails and leaves *new_position untouched.
  static int32_t Seek(int64_t id, int64_t offset, int32_t whence, int64_t* new_position) {
    InStream* s = inStreams().Get(id);
    if (s == nullptr) return 1;
    *new_position = s->Seek(offset, whence);
    s->err_.reset();
    return 0;
  }

  static int32_t Read(int64_t id, void* buffer, int64_t wanted, int64_t* processed) {
    InStream* s = inStreams().Get(id);
    if (s == nullptr) return 1;
    // The request is cut first to ChunkSize, then to what is left of the stream. With size 10,
    // offset 6 and 64 bytes wanted, n is 4, or 2 when ChunkSize is 2; at offset 20 it is 0.
    int64_t n = wanted;
    if (s->ChunkSize > 0 && s->ChunkSize < n) n = s->ChunkSize;
    if (s->offset_ + n > s->size_) n = std::max<int64_t>(0, s->size_ - s->offset_);
    // Recorded before the read, with the size already cut, so a read that then fails is in the
    // list too.
    if (s->Stats != nullptr) s->Stats->RecordRead(s->offset_, n);
    try {
      core::io::ByteSpan view(static_cast<std::byte*>(buffer), static_cast<size_t>(n));
      // At or past the end the reader is not asked at all; the library gets success with 0 bytes
      // processed.
      size_t got = n == 0 ? 0 : s->reader_->ReadAt(view, s->offset_);
      // ReaderAt gives fewer bytes only at the end of its data: the stream
      // promised `size`, so that is a failure like any other.
      if (static_cast<int64_t>(got) < n) throw core::ErrEOF();
      // Reached only after a full read, so a failed one leaves the position where it was.
      s->offset_ += static_cast<int64_t>(got);
      *processed = static_cast<int64_t>(got);
      s->err_.reset();
      return 0;
    } catch (...) {
      // The library learns only the status 1. The exception stays here for OpenArchive or Failure
      // to throw after the library call has returned.
      s->err_ = core::FromCurrentException();
      return 1;
    }
  }

  static int32_t Write(int64_t id, const void* buffer, int64_t size, int64_t* processed) {
    OutStream* s = outStreams().Get(id);
    if (s == nullptr) return 1;
    int64_t n = size;
    // With ChunkSize 32 a request of 100 bytes writes 32 and reports 32 as processed, which leaves
    // the remaining 68 to further calls.
    if (s->ChunkSize > 0 && s->ChunkSize < n) n = s->ChunkSize;
    try {
      s->writer_->Write(core::io::ConstByteSpan(static_cast<const std::byte*>(buffer), static_cast<size_t>(n)));
      *processed = n;
      s->err_.reset();
      return 0;
    } catch (...) {
      s->err_ = core::FromCurrentException();
      return 1;
    }
  }

  // Only stores the total; SetCompleted hands it to SetProgress together with each completed
  // count. Until it arrives, that total is 0 or the one of an earlier extraction.
  static void SetTotal(int64_t id, int64_t total) {
    if (ExtractCallback* cb = extractCallbacks().Get(id)) cb->total_ = total;
  }

  static void SetCompleted(int64_t id, int64_t completed) {
    ExtractCallback* cb = extractCallbacks().Get(id);
    if (cb == nullptr) return;
    try {
      cb->funcs_->SetProgress(completed, cb->total_);
    } catch (...) {
      // Nothing may unwind through the library's frames.
      cb->errors_.push_back(core::FromCurrentException());
    }
  }

  // Opens the output for one item; a null handle means there is none. The item stays in the
  // callback even then, and SetOperationResult releases it.
  static drevko_out_stream* GetStream(int64_t id, int64_t index) {
    ExtractCallback* cb = extractCallbacks().Get(id);
    // archive_ is set only while ExtractSeveral runs, so a call outside of it gets no stream.
    if (cb == nullptr || cb->archive_ == nullptr) return nullptr;
    cb->item_ = cb->archive_->GetItem(index);
    if (!cb->item_) {
      cb->errors_.push_back(core::Errorf("sz: no Item for index {}", index));
      return nullptr;
    }
    try {
      std::unique_ptr<OutStream> out = cb->funcs_->GetStream(*cb->item_);
      if (!out) return nullptr;
      // The callback must own the stream before its handle goes out: the library writes to it
      // after this function has returned, and destroying it here would unregister its id.
      cb->out_ = std::move(out);
      return cb->out_->handle();
    } catch (...) {
      cb->errors_.push_back(core::FromCurrentException());
      return nullptr;
    }
  }

  // Ends what GetStream began for one item: releases the item, closes its writer and collects what
  // went wrong. Both parts are optional, since a skipped item has no stream.
  static void SetOperationResult(int64_t id, int32_t result) {
    ExtractCallback* cb = extractCallbacks().Get(id);
    if (cb == nullptr) return;
    if (cb->item_) {
      cb->item_->Free();
      cb->item_.reset();
    }
    // A write that failed (a full disk, say) is why the item failed: the
    // library only reports it as its own "Data error".
    std::optional<core::Error> write_err;
    if (cb->out_) {
      // Read before reset() below destroys the stream that holds the error.
      write_err = cb->out_->Error();
      // A close error counts even when the library reports success. If the item failed as well,
      // two errors are added, the close error first.
      if (auto err = cb->out_->Close()) cb->errors_.push_back(*err);
      cb->out_->Free();
      cb->out_.reset();
    }
    if (result != 0) {
      std::optional<core::Error> lib_err;
      if (cb->archive_ != nullptr) lib_err = cb->archive_->lib()->Error();
      // The number in `result` only says that the item failed; the reason comes from the writer,
      // else from the library's last error. The final sentinel keeps the dereference valid.
      cb->errors_.push_back(*coalesceErrors({write_err, lib_err, ErrUnknownError()}));
    }
  }
};

// ---------------------------------------------------------------- Lib

std::unique_ptr<Lib> NewLib() {
  lazyInit();
  drevko_lib* l = libdrevko_lib_new();
  if (l == nullptr) throw core::Error("could not create new lib", core::Error::NoStackTag{});
  return std::make_unique<Lib>(l);
}

Lib::~Lib() { Free(); }

std::optional<core::Error> Lib::Error() const { return ErrorForCode(libdrevko_lib_get_last_error(lib_)); }

std::string Lib::GetVersion() const {
  const char* v = libdrevko_lib_get_version(lib_);
  return v == nullptr ? std::string() : std::string(v);
}

// The null handle marks the instance as released, so the destructor may call this again after an
// explicit Free.
void Lib::Free() {
  if (lib_ == nullptr) return;
  libdrevko_lib_free(lib_);
  lib_ = nullptr;
}

std::unique_ptr<Archive> Lib::OpenArchive(InStream& in, bool by_signature) {
  drevko_archive* a = libdrevko_archive_open(lib_, in.handle(), by_signature ? 1 : 0);
  // The stream's error comes first because a failed read is the cause, while the library's own
  // code only describes the consequence.
  if (a == nullptr) throw *coalesceErrors({in.Error(), Error(), ErrUnknownError()});
  return std::make_unique<Archive>(a, &in, this);
}

// ---------------------------------------------------------------- streams

std::unique_ptr<InStream> NewInStream(ReaderAtCloser* reader, std::string_view ext, int64_t size) {
  drevko_in_stream* strm = libdrevko_in_stream_new();
  if (strm == nullptr) throw core::Error("could not create new InStream", core::Error::NoStackTag{});
  std::unique_ptr<InStream> s(new InStream());
  s->reader_ = reader;
  s->size_ = size;
  s->strm_ = strm;
  s->id_ = NextId();
  // Registered before the definition carries the id, so a callback made with that id finds the
  // stream.
  inStreams().Put(s->id_, s.get());
  in_stream_def* def = libdrevko_in_stream_get_def(strm);
  def->size = size;
  // Growing exts_ moves the owning pointers but not the character arrays, so the address given to
  // the library stays valid until the stream object is destroyed.
  s->exts_.push_back(CString(ext));
  def->ext = s->exts_.back().get();
  def->id = s->id_;
  def->read_cb = &Callbacks::Read;
  def->seek_cb = &Callbacks::Seek;
  libdrevko_in_stream_commit_def(strm);
  return s;
}

InStream::~InStream() { Free(); }

void InStream::SetExt(std::string_view ext) {
  // After Free there is no definition left to change, and the hint is ignored.
  if (strm_ == nullptr) return;
  exts_.push_back(CString(ext));
  libdrevko_in_stream_get_def(strm_)->ext = exts_.back().get();
  libdrevko_in_stream_commit_def(strm_);
}

// With size 10, Seek(0, 2) gives 10 and Seek(-4, 1) then gives 6. The result is not limited to the
// stream: a position past the end is kept, and Read answers it with 0 bytes.
int64_t InStream::Seek(int64_t offset, int whence) {
  switch (whence) {
    case 0: offset_ = offset; break;
    case 1: offset_ += offset; break;
    case 2: offset_ = size_ + offset; break;
    default: break;
  }
  return offset_;
}

void InStream::Free() {
  // Leaves the registry before the handle is released, so a callback made from here on gets status
  // 1 instead of this object.
  if (id_ > 0) {
    inStreams().Remove(id_);
    id_ = 0;
  }
  if (strm_ != nullptr) {
    libdrevko_in_stream_free(strm_);
    strm_ = nullptr;
  }
}

// The writer is shared: a caller that keeps its own pointer can still look at the result after the
// stream is gone.
std::unique_ptr<OutStream> NewOutStream(std::shared_ptr<core::io::WriteCloser> writer) {
  drevko_out_stream* strm = libdrevko_out_stream_new();
  if (strm == nullptr) throw core::Error("could not create new OutStream", core::Error::NoStackTag{});
  std::unique_ptr<OutStream> s(new OutStream());
  s->writer_ = std::move(writer);
  s->strm_ = strm;
  s->id_ = NextId();
  outStreams().Put(s->id_, s.get());
  out_stream_def* def = libdrevko_out_stream_get_def(strm);
  def->id = s->id_;
  def->write_cb = &Callbacks::Write;
  return s;
}

// The writer is closed only by Close. Destroying a stream that was not closed just drops this
// reference to the writer.
OutStream::~OutStream() {
  // Dropped without Close: unregister so no callback finds a dead object.
  if (id_ > 0) outStreams().Remove(id_);
  Free();
}

std::optional<core::Error> OutStream::Close() {
  if (id_ <= 0) return std::nullopt;
  outStreams().Remove(id_);
  // The id doubles as the "still open" mark. It is cleared before the writer is closed, so a close
  // that throws is not tried a second time.
  id_ = 0;
  try {
    writer_->Close();
  } catch (...) {
    return core::FromCurrentException();
  }
  return std::nullopt;
}

void OutStream::Free() {
  if (strm_ == nullptr) return;
  libdrevko_out_stream_free(strm_);
  strm_ = nullptr;
}

// ---------------------------------------------------------------- items

Item::~Item() { Free(); }

int64_t Item::GetArchiveIndex() const { return libdrevko_item_get_archive_index(item_); }

std::pair<std::string, bool> Item::GetStringProperty(PropertyIndex id) const {
  int32_t success = 0;
  // The library hands over a string that must go back through libdrevko_string_free, whatever
  // `success` says; hence the copy first. A null text counts as absent.
  char* text = libdrevko_item_get_string_property(item_, static_cast<int32_t>(id), &success);
  if (text == nullptr) return {std::string(), false};
  std::string out(text);
  libdrevko_string_free(text);
  return {out, success == 1};
}

std::pair<uint64_t, bool> Item::GetUInt64Property(PropertyIndex id) const {
  int32_t success = 0;
  uint64_t v = libdrevko_item_get_uint64_property(item_, static_cast<int32_t>(id), &success);
  // The value is passed on even when the property is absent, so callers must look at the second
  // member before trusting a 0.
  return {v, success == 1};
}

std::pair<bool, bool> Item::GetBoolProperty(PropertyIndex id) const {
  int32_t success = 0;
  int32_t v = libdrevko_item_get_bool_property(item_, static_cast<int32_t>(id), &success);
  return {v != 0, success == 1};
}

void Item::Free() {
  if (item_ == nullptr) return;
  libdrevko_item_free(item_);
  item_ = nullptr;
}

// ---------------------------------------------------------------- extract callback

std::unique_ptr<ExtractCallback> NewExtractCallback(ExtractCallbackFuncs* funcs) {
  drevko_extract_callback* h = libdrevko_extract_callback_new();
  if (h == nullptr) throw core::Error("could not create new ExtractCallback", core::Error::NoStackTag{});
  std::unique_ptr<ExtractCallback> cb(new ExtractCallback());
  cb->cb_ = h;
  cb->funcs_ = funcs;
  cb->id_ = NextId();
  // The same order as for input streams: registered first, then the id is given to the library.
  extractCallbacks().Put(cb->id_, cb.get());
  extract_callback_def* def = libdrevko_extract_callback_get_def(h);
  def->id = cb->id_;
  def->set_total_cb = &Callbacks::SetTotal;
  def->set_completed_cb = &Callbacks::SetCompleted;
  def->get_stream_cb = &Callbacks::GetStream;
  def->set_operation_result_cb = &Callbacks::SetOperationResult;
  return cb;
}

ExtractCallback::~ExtractCallback() { Free(); }

void ExtractCallback::Free() {
  // Also leaves the registry: no callback can arrive for the id afterwards.
  if (id_ > 0) {
    extractCallbacks().Remove(id_);
    id_ = 0;
  }
  if (cb_ != nullptr) {
    libdrevko_extract_callback_free(cb_);
    cb_ = nullptr;
  }
}

// ---------------------------------------------------------------- archive

Archive::~Archive() {
  // Closing needs the handle that Free releases, so it goes first.
  if (!closed_) Close();
  Free();
}

// Must be called before Free. The flag is set before the library call, so later calls do nothing.
void Archive::Close() {
  if (closed_) return;
  closed_ = true;
  libdrevko_archive_close(arch_);
}

void Archive::Free() {
  if (freed_) return;
  freed_ = true;
  libdrevko_archive_free(arch_);
}

// Prefers a failed read, then a failed write, then the library's own code. `out` is null where no
// single output belongs to the call; per-item write errors are then already in the
// ExtractCallback.
core::Error Archive::Failure(const OutStream* out) const {
  return *coalesceErrors({in_->Error(), out != nullptr ? out->Error() : std::nullopt, lib_->Error(),
                          ErrUnknownError()});
}

std::string Archive::GetArchiveFormat() const {
  char* f = libdrevko_archive_get_archive_format(arch_);
  if (f == nullptr) return {};
  std::string out(f);
  libdrevko_string_free(f);
  return out;
}

int64_t Archive::GetItemCount() const {
  int64_t n = libdrevko_archive_get_item_count(arch_);
  // A negative count is how the library reports failure; 0 is a valid empty archive.
  if (n < 0) throw Failure(nullptr);
  return n;
}

std::unique_ptr<Item> Archive::GetItem(int64_t index) const {
  drevko_item* i = libdrevko_archive_get_item(arch_, index);
  if (i == nullptr) return nullptr;
  return std::make_unique<Item>(i);
}

void Archive::Extract(Item& item, OutStream& out) {
  // The library returns 0 for failure here. The stream is left open, so the caller still has to
  // Close it and check that error.
  if (libdrevko_archive_extract_item(arch_, item.handle(), out.handle()) == 0) throw Failure(&out);
}

void Archive::ExtractSeveral(std::span<const int64_t> indices, ExtractCallback& cb) {
  std::vector<int64_t> list(indices.begin(), indices.end());
  // Lets GetStream find items and SetOperationResult find the library's error during the call. It
  // is cleared again before the result is checked, so the throwing path leaves no stale pointer
  // either.
  cb.archive_ = this;
  int32_t ok = libdrevko_archive_extract_several(arch_, list.data(), static_cast<int32_t>(list.size()), cb.cb_);
  cb.archive_ = nullptr;
  if (ok == 0) throw Failure(nullptr);
}

}  // namespace trund::sz
