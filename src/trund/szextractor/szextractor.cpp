#include "trund/szextractor/szextractor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/error.h"
#include "core/time.h"
#include "tessel/zip/reader.h"
#include "trund/sz/sz.h"
#include "trund/szextractor/deps.h"
#include "webrig/progress/format.h"

namespace trund::szextractor {

namespace {

using quarn::state::Consumer;
using trund::sz::PropertyIndex;

// The binding reads through a ReaderAtCloser; the file stays the caller's.
class FileAt final : public trund::sz::ReaderAtCloser {
 public:
  explicit FileAt(core::io::File& f) : f_(&f) {}
  size_t ReadAt(core::io::ByteSpan buf, int64_t offset) override { return f_->ReadAt(buf, offset); }
  void Close() override {}

 private:
  core::io::File* f_;
};

struct attempt {
  bool signature = false;
  std::string ext;
  std::string String() const { return signature ? "signature" : "." + ext; }
};

std::vector<attempt> attemptsFor(const std::string& ext) {
  if (ext.empty()) return {{true, ""}, {false, "exe"}, {false, "cab"}, {false, "dmg"}};
  if (ext == "exe") return {{false, "exe"}, {true, ""}, {false, "cab"}};
  return {{false, ext}, {true, ""}};
}

// The dictionary in bytes that one coder of 7-Zip's method text declares:
// "LZMA:24" and "LZMA2:24" (a power of two), or "LZMA:3000k",
// "LZMA:4294967295b" (a count and its unit); nullopt for other coders.
std::optional<uint64_t> dictionaryOf(std::string_view coder) {
  const size_t colon = coder.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = coder.substr(0, colon);
  if (name != "LZMA" && name != "LZMA2") return std::nullopt;
  std::string_view param = coder.substr(colon + 1);
  param = param.substr(0, param.find(':'));
  uint64_t v = 0;
  size_t i = 0;
  for (; i < param.size() && param[i] >= '0' && param[i] <= '9' && v < (uint64_t(1) << 40); ++i) {
    v = v * 10 + uint64_t(param[i] - '0');
  }
  if (i == 0) return std::nullopt;
  const std::string_view unit = param.substr(i);
  if (unit.empty()) return v < 64 ? std::optional(uint64_t(1) << v) : std::nullopt;
  if (unit == "b") return v;
  if (unit == "k") return v << 10;
  if (unit == "m") return v << 20;
  if (unit == "g") return v << 30;
  return std::nullopt;
}

// The largest dictionary that an item's method text declares, and the text.
std::pair<uint64_t, std::string> largestDictionary(const trund::sz::Item& item) {
  auto [method, ok] = item.GetStringProperty(trund::sz::PropertyIndex::PidMethod);
  uint64_t most = 0;
  if (!ok) return {0, ""};
  for (size_t at = 0; at < method.size();) {
    size_t end = method.find(' ', at);
    if (end == std::string::npos) end = method.size();
    if (auto d = dictionaryOf(std::string_view(method).substr(at, end - at))) most = std::max(most, *d);
    at = end + 1;
  }
  return {most, method};
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Items the sink cannot make (FIFOs, devices, sockets): their posix file
// type, or 0 for every other item.
uint32_t specialType(const trund::sz::Item& item) {
  auto [a, ok] = item.GetUInt64Property(PropertyIndex::PidPosixAttrib);
  if (!ok) return 0;
  const uint32_t type = static_cast<uint32_t>((a & 0xF000) >> 12);
  return type == 1 || type == 2 || type == 6 || type == 12 ? type : 0;
}

// The target of a hard link item, empty for every other item.
std::string hardlinkTarget(const trund::sz::Item& item) {
  auto [target, ok] = item.GetStringProperty(PropertyIndex::PidHardLink);
  return ok ? target : std::string();
}

// Formats that compress one stream: their one item has no name of its own
// (gzip's may).
bool isStreamFormat(const std::string& format) {
  static const char* const kStreams[] = {"xz", "gzip", "bzip2", "lzma", "lzma86", "z", "zstd", "lz4", "lzip"};
  for (const char* f : kStreams) {
    if (format == f) return true;
  }
  return false;
}

// The name other tools give the one unnamed item of a compressed stream
// (xz, gzip, bzip2, ...): the archive's file name without its last
// extension ("a.tar.xz" gives "a.tar", "a.tgz" gives "a.tar"). Empty when
// the name has no extension to drop.
std::string streamItemName(std::string_view archive) {
  size_t slash = archive.find_last_of('/');
  if (slash != std::string_view::npos) archive = archive.substr(slash + 1);
  size_t dot = archive.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string stem(archive.substr(0, dot));
  const std::string ext = lower(std::string(archive.substr(dot + 1)));
  if (ext == "tgz" || ext == "tbz" || ext == "tbz2" || ext == "txz" || ext == "tzst") stem += ".tar";
  return stem;
}

// A checkpoint owed for a file whose stream was closed; handed out only once
// the library reported the file's result good (no error came after it).
struct pendingSave {
  int64_t entryIndex = 0;
  double progress = 0;
  size_t errorsBefore = 0;
};

class szExtractor;

class szCallbacks final : public trund::sz::ExtractCallbackFuncs {
 public:
  szCallbacks(szExtractor* se, keplin::Sink* sink) : se_(se), sink_(sink) {}
  std::unique_ptr<trund::sz::OutStream> GetStream(trund::sz::Item& item) override;
  void SetProgress(int64_t completed, int64_t total) override;
  // Hands out the owed checkpoint when its file came out good.
  void SettlePending();

  trund::sz::ExtractCallback* cb = nullptr;
  bool stopped = false;
  // Errors collected before the stop; what the library reports for items
  // it was given no stream for afterwards is not a failure of ours.
  size_t errorsAtStop = 0;
  std::optional<pendingSave> pending;

 private:
  friend class fileCloser;
  szExtractor* se_;
  keplin::Sink* sink_;
};

// The writer handed to the library for a regular file.
class fileCloser final : public core::io::WriteCloser {
 public:
  fileCloser(szCallbacks* cbs, std::shared_ptr<keplin::EntryWriter> w, int64_t index)
      : cbs_(cbs), w_(std::move(w)), index_(index) {}
  void Write(core::io::ConstByteSpan data) override {
    w_->Write(data);
    totalBytes_ += static_cast<int64_t>(data.size());
  }
  void Close() override;

 private:
  szCallbacks* cbs_;
  std::shared_ptr<keplin::EntryWriter> w_;
  int64_t index_;
  int64_t totalBytes_ = 0;
};

// Takes whatever the library writes for an item already made from its
// properties: the tar handler writes a link's target as content and counts
// a missing stream as a data error.
class discardCloser final : public core::io::WriteCloser {
 public:
  void Write(core::io::ConstByteSpan) override {}
  void Close() override {}
};

// Collects a link target stored as the item's content.
class linkCloser final : public core::io::WriteCloser {
 public:
  linkCloser(keplin::Sink* sink, std::shared_ptr<keplin::Entry> entry) : sink_(sink), entry_(std::move(entry)) {}
  void Write(core::io::ConstByteSpan data) override { target_.append(core::io::AsString(data)); }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    core::Wrapped("creating symbolic link (contents)", [&] { sink_->Symlink(*entry_, target_); });
  }

 private:
  keplin::Sink* sink_;
  std::shared_ptr<keplin::Entry> entry_;
  std::string target_;
  bool closed_ = false;
};

class szExtractor final : public SzExtractor {
 public:
  szExtractor(core::io::File& file, std::shared_ptr<const Consumer> consumer)
      : file_(file), at_(file), consumer_(std::move(consumer)), saveConsumer_(keplin::NopSaveConsumer()) {}
  ~szExtractor() override { free(); }

  void Open();

  keplin::ExtractorFeatures Features() const override {
    keplin::ExtractorFeatures f;
    f.Name = "sz";
    f.ResumeSupport = resumeSupport_;
    f.Preallocate = true;
    f.RandomAccess = true;
    return f;
  }
  std::string GetFormat() const override { return format_; }
  keplin::ExtractorResult Resume(std::shared_ptr<keplin::ExtractorCheckpoint> checkpoint, keplin::Sink& sink) override;
  void SetConsumer(std::shared_ptr<const Consumer> consumer) override { consumer_ = std::move(consumer); }
  void SetSaveConsumer(std::shared_ptr<keplin::SaveConsumer> sc) override {
    saveConsumer_ = sc ? std::move(sc) : keplin::NopSaveConsumer();
  }
  std::vector<std::shared_ptr<keplin::Entry>> Entries() override;

 private:
  friend class szCallbacks;
  friend class fileCloser;
  void free();
  // Preallocates (fresh) and extracts `indices`; `total`: their declared size.
  void extract(bool fresh, const std::vector<int64_t>& indices, int64_t total, keplin::Sink& sink);
  // The entry of item `i`; throws when the library has none.
  std::shared_ptr<keplin::Entry> entryAt(int64_t i) const;

  // The item's entry, named when it is the one unnamed item of a stream.
  std::shared_ptr<keplin::Entry> named(std::shared_ptr<keplin::Entry> entry) const;

  // `err` (out of memory) with the largest dictionary that an item of
  // `indices` declares, when one does.
  core::Error outOfMemory(const core::Error& err, const std::vector<int64_t>& indices) const;

  core::io::File& file_;
  FileAt at_;
  std::string streamName_;  // for an unnamed single item; empty for none
  std::shared_ptr<const Consumer> consumer_;
  std::shared_ptr<keplin::SaveConsumer> saveConsumer_;
  std::unique_ptr<trund::sz::InStream> in_;
  std::unique_ptr<trund::sz::Archive> archive_;
  std::string format_;
  keplin::ResumeSupport resumeSupport_ = keplin::ResumeSupportEntry;
  double initialProgress_ = 0;
  double progress_ = 0;
  bool freed_ = false;
};

void szExtractor::Open() {
  trund::sz::Lib* lib = nullptr;
  core::Wrapped("opening 7-zip library", [&] { lib = &GetLib(consumer_.get()); });
  core::io::FileInfo info = core::Wrapped("stat'ing file", [&] { return file_.Stat(); });
  core::Wrapped("creating 7-zip input stream", [&] { in_ = trund::sz::NewInStream(&at_, "", info.Size()); });
  std::vector<attempt> attempts = attemptsFor(nameToExt(info.Name()));
  for (const attempt& a : attempts) {
    in_->Seek(0, 0);
    in_->SetExt(a.signature ? "" : a.ext);
    try {
      archive_ = lib->OpenArchive(*in_, a.signature);
      break;
    } catch (const core::Error& err) {
      // An archive the library recognised but cannot read without a
      // password says so, rather than "could not open".
      if (core::Is(err, trund::sz::ErrNeedPassword())) {
        in_->Free();
        in_.reset();
        throw;
      }
    }
  }
  if (!archive_) {
    in_->Free();
    in_.reset();
    std::vector<std::string> tried;
    for (const attempt& a : attempts) tried.push_back(a.String());
    throw core::Errorf("could not open with 7-zip, tried [{}]", fmt::join(tried, " "));
  }
  format_ = lower(archive_->GetArchiveFormat());
  if (format_ == "zip") {
    // The library extracts every record as it stands, shared bytes and
    // all: records that overlap are refused as the zip reader refuses them.
    try {
      auto zr = tessel::zip::NewReader(file_, info.Size());
      // Local headers too: their names and extra fields may claim more.
      for (const auto& f : zr->File) {
        try {
          f->DataOffset();
        } catch (const core::Error& err) {
          if (core::Is(err, tessel::zip::ErrOverlap())) throw;
        }
      }
    } catch (const core::Error& err) {
      if (core::Is(err, tessel::zip::ErrOverlap())) throw;
      // Any other complaint is the library's to judge.
    }
  }
  if (isStreamFormat(format_)) streamName_ = streamItemName(info.Name());
  if (format_ == "7z") resumeSupport_ = keplin::ResumeSupportNone;
}

void szExtractor::free() {
  if (freed_) return;
  if (archive_) {
    archive_->Close();
    archive_->Free();
    archive_.reset();
  }
  if (in_) {
    in_->Free();
    in_.reset();
  }
  freed_ = true;
}

core::Error szExtractor::outOfMemory(const core::Error& err, const std::vector<int64_t>& indices) const {
  uint64_t most = 0;
  std::string method, path;
  for (int64_t i : indices) {
    std::unique_ptr<trund::sz::Item> item = archive_->GetItem(i);
    if (!item) continue;
    auto [d, m] = largestDictionary(*item);
    if (d > most) {
      most = d;
      method = m;
      path = named(szEntry(*item))->CanonicalPath;
    }
    item->Free();
  }
  if (most == 0) return err;
  return core::WithCause(fmt::format("{}: {} declares a dictionary of {} ({}), more memory than could be had",
                                     err.Message(), path, webrig::progress::FormatBytes(int64_t(most)), method),
                         err);
}

std::shared_ptr<keplin::Entry> szExtractor::named(std::shared_ptr<keplin::Entry> entry) const {
  if (entry->CanonicalPath.empty() && !streamName_.empty() && entry->Kind == keplin::EntryKindFile) {
    entry->CanonicalPath = streamName_;
  }
  return entry;
}

std::shared_ptr<keplin::Entry> szExtractor::entryAt(int64_t i) const {
  std::unique_ptr<trund::sz::Item> item = archive_->GetItem(i);
  if (!item) throw core::Errorf("7-zip gave no item for index {}", i);
  auto entry = named(szEntry(*item));
  item->Free();
  return entry;
}

std::vector<std::shared_ptr<keplin::Entry>> szExtractor::Entries() {
  std::vector<std::shared_ptr<keplin::Entry>> out;
  if (freed_ || !archive_) return out;
  int64_t count = 0;
  try {
    count = archive_->GetItemCount();
  } catch (const core::Error&) {
    return out;
  }
  for (int64_t i = 0; i < count; ++i) {
    std::unique_ptr<trund::sz::Item> item = archive_->GetItem(i);
    if (!item) continue;
    out.push_back(named(szEntry(*item)));
    item->Free();
  }
  return out;
}

keplin::ExtractorResult szExtractor::Resume(std::shared_ptr<keplin::ExtractorCheckpoint> checkpoint,
                                            keplin::Sink& sink) {
  if (freed_) throw core::New("cannot use freed szExtractor");
  const Consumer* c = consumer_.get();
  int64_t entryIndex = 0;
  if (checkpoint) {
    quarn::state::Infof(c, "↻ Resuming @ {:.1f}%", checkpoint->Progress * 100);
    initialProgress_ = checkpoint->Progress;
    entryIndex = checkpoint->EntryIndex;
  } else {
    quarn::state::Info(c, "→ Starting fresh extraction");
    initialProgress_ = 0;
  }
  progress_ = initialProgress_;

  int64_t count = 0;
  core::Wrapped("getting item count", [&] { count = archive_->GetItemCount(); });
  std::vector<int64_t> indices;
  int64_t total = 0;
  for (int64_t i = 0; i < count; ++i) {
    total += entryAt(i)->UncompressedSize;
    if (i >= entryIndex) indices.push_back(i);
  }

  if (indices.empty()) {
    quarn::state::Info(c, "Nothing to do! (all items extracted)");
  } else {
    try {
      extract(checkpoint == nullptr, indices, total, sink);
    } catch (const core::Error& err) {
      // Files reserved and never written would read as extracted zeros.
      if (!checkpoint && !core::Is(err, keplin::ErrStop())) {
        try {
          sink.RemovePreallocated();
        } catch (const core::Error& r) {
          quarn::state::Warnf(c, "could not remove the preallocated files: {}", r.Message());
        }
      }
      throw;
    }
  }

  keplin::ExtractorResult result;
  for (int64_t i = 0; i < count; ++i) result.Entries.push_back(entryAt(i));
  quarn::state::Statf(c, "Extracted {}", result.Stats());
  free();
  return result;
}

void szExtractor::extract(bool fresh, const std::vector<int64_t>& indices, int64_t total, keplin::Sink& sink) {
  const Consumer* c = consumer_.get();
  {
    if (fresh) {
      quarn::state::Infof(c, "⇓ Pre-allocating {} on disk", webrig::progress::FormatBytes(total));
      auto start = std::chrono::steady_clock::now();
      // Densest deflate; the formats that pack denser only grow their
      // files as they are written.
      const int64_t archiveSize = file_.Stat().Size();
      const int64_t reserveLimit =
          archiveSize > INT64_MAX / 1032 ? INT64_MAX : std::max<int64_t>(archiveSize, 0) * 1032;
      for (int64_t i : indices) {
        std::unique_ptr<trund::sz::Item> item = archive_->GetItem(i);
        if (!item) throw core::Errorf("7-zip gave no item for index {}", i);
        auto entry = named(szEntry(*item));
        const bool made_later = specialType(*item) != 0 || !hardlinkTarget(*item).empty();
        item->Free();
        // Links and skipped items get no file of their own to reserve.
        if (entry->Kind != keplin::EntryKindFile || made_later) continue;
        // Declared sizes may lie: no more than the archive could hold.
        entry->UncompressedSize = std::min(entry->UncompressedSize, reserveLimit);
        try {
          sink.Preallocate(*entry);
        } catch (const core::Error& err) {
          throw core::Wrapf(core::Wrap(err, "preallocating entries"), "preallocating item {}", i);
        }
      }
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      quarn::state::Infof(c, "⇒ Pre-allocated in {}, nothing can stop us now", core::Duration(elapsed).String());
    }

    szCallbacks cbs(this, &sink);
    std::unique_ptr<trund::sz::ExtractCallback> cb =
        core::Wrapped("creating extract callback", [&] { return trund::sz::NewExtractCallback(&cbs); });
    cbs.cb = cb.get();
    try {
      archive_->ExtractSeveral(indices, *cb);
    } catch (const core::Error& err) {
      // An item's own failure (a write to a full disk, say) says more than
      // the library's verdict on the whole call.
      std::optional<core::Error> item_err;
      if (!cb->Errors().empty()) item_err = cb->Errors().front();
      cb->Free();
      if (core::Is(err, trund::sz::ErrOutOfMemory())) throw core::Wrap(outOfMemory(err, indices), "extracting several files");
      throw core::Wrap(item_err ? *item_err : err, "extracting several files");
    }
    cbs.SettlePending();
    std::vector<core::Error> errors = cb->Errors();
    if (cbs.stopped && errors.size() > cbs.errorsAtStop) errors.erase(errors.begin() + static_cast<std::ptrdiff_t>(cbs.errorsAtStop), errors.end());
    cb->Free();
    if (!errors.empty()) throw errors.front();
    if (cbs.stopped) throw keplin::ErrStop();
  }
}

std::unique_ptr<trund::sz::OutStream> szCallbacks::GetStream(trund::sz::Item& item) {
  SettlePending();
  if (stopped) return nullptr;
  auto entry = se_->named(szEntry(item));
  int64_t index = item.GetArchiveIndex();
  if (uint32_t type = specialType(item); type != 0) {
    quarn::state::Warnf(se_->consumer_.get(), "Skipping {}: unsupported entry type {}", entry->CanonicalPath,
                        type == 1 ? "fifo" : type == 12 ? "socket" : "device");
    return trund::sz::NewOutStream(std::make_shared<discardCloser>());
  }
  if (std::string target = hardlinkTarget(item); !target.empty()) {
    core::Wrapped("creating hard link", [&] { sink_->Hardlink(*entry, target); });
    return trund::sz::NewOutStream(std::make_shared<discardCloser>());
  }
  switch (entry->Kind) {
    case keplin::EntryKindDir:
      core::Wrapped("creating directory", [&] { sink_->Mkdir(*entry); });
      return nullptr;
    case keplin::EntryKindSymlink:
      if (!entry->Linkname.empty()) {
        core::Wrapped("creating symbolic link (metadata)", [&] { sink_->Symlink(*entry, entry->Linkname); });
        return trund::sz::NewOutStream(std::make_shared<discardCloser>());
      }
      return trund::sz::NewOutStream(std::make_shared<linkCloser>(sink_, entry));
    default: break;
  }
  std::shared_ptr<keplin::EntryWriter> w =
      core::Wrapped("getting writer for regular file", [&] { return sink_->GetWriter(entry); });
  return trund::sz::NewOutStream(std::make_shared<fileCloser>(this, std::move(w), index));
}

void szCallbacks::SetProgress(int64_t completed, int64_t total) {
  if (stopped || total <= 0) return;
  se_->progress_ = se_->initialProgress_ +
                   (1 - se_->initialProgress_) * static_cast<double>(completed) / static_cast<double>(total);
  quarn::state::Progress(se_->consumer_.get(), se_->progress_);
}

void szCallbacks::SettlePending() {
  if (!pending) return;
  pendingSave p = *pending;
  pending.reset();
  // A failure reported after the stream closed (bad CRC, missing password)
  // means the file is not complete: no checkpoint may say so.
  if (cb == nullptr || cb->Errors().size() != p.errorsBefore) return;
  keplin::ExtractorCheckpoint checkpoint;
  checkpoint.EntryIndex = p.entryIndex;
  checkpoint.Progress = p.progress;
  try {
    if (se_->saveConsumer_->Save(checkpoint) == keplin::AfterSaveStop) {
      stopped = true;
      errorsAtStop = cb->Errors().size();
    }
  } catch (const core::Error& err) {
    quarn::state::Warnf(se_->consumer_.get(), "7-zip extractor could not save checkpoint: {}", err.what());
  }
}

void fileCloser::Close() {
  if (!w_) return;
  auto w = std::move(w_);
  bool save = cbs_->se_->saveConsumer_->ShouldSave(totalBytes_);
  // The checkpoint will say this file is complete: its bytes go to disk first.
  if (save) w->Sync();
  w->Close();
  if (save && cbs_->cb != nullptr) {
    cbs_->pending = pendingSave{index_ + 1, cbs_->se_->progress_, cbs_->cb->Errors().size()};
  }
}

}  // namespace

std::string nameToExt(std::string_view name) {
  size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return lower(std::string(name.substr(dot + 1)));
}

std::shared_ptr<keplin::Entry> szEntry(const trund::sz::Item& item) {
  uint32_t code = 8;
  uint32_t perm = 0644;
  if (auto [a, ok] = item.GetUInt64Property(PropertyIndex::PidPosixAttrib); ok) {
    code = static_cast<uint32_t>((a & 0xF000) >> 12);
    perm = static_cast<uint32_t>(a & 0x1FF);
  }
  if (auto [w, ok] = item.GetUInt64Property(PropertyIndex::PidAttrib); ok) {
    code = static_cast<uint32_t>((w & 0xF0000000) >> 28);
    perm = static_cast<uint32_t>((w >> 16) & 0x1FF);
  }
  auto [link, has_link] = item.GetStringProperty(PropertyIndex::PidSymLink);
  if (auto [dir, ok] = item.GetBoolProperty(PropertyIndex::PidIsDir); ok && dir) {
    code = 4;
  } else if (has_link) {
    code = 10;
  }
  if (code != 4 && code != 8 && code != 10) code = 8;
  auto e = std::make_shared<keplin::Entry>();
  e->CanonicalPath = item.GetStringProperty(PropertyIndex::PidPath).first;
  if (auto [n, ok] = item.GetUInt64Property(PropertyIndex::PidSize); ok) e->UncompressedSize = static_cast<int64_t>(n);
  if (auto [n, ok] = item.GetUInt64Property(PropertyIndex::PidPackSize); ok) e->CompressedSize = static_cast<int64_t>(n);
  e->Linkname = has_link ? link : std::string();
  switch (code) {
    case 4: e->Kind = keplin::EntryKindDir; break;
    case 10: e->Kind = keplin::EntryKindSymlink; break;
    default: e->Kind = keplin::EntryKindFile; perm |= 0666; break;
  }
  e->Mode = perm;
  return e;
}

std::unique_ptr<SzExtractor> New(core::io::File& file, std::shared_ptr<const Consumer> consumer) {
  auto se = std::make_unique<szExtractor>(file, std::move(consumer));
  se->Open();
  return se;
}

}  // namespace trund::szextractor
