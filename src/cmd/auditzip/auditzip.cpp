/*
 * Audits a zip by decoding its entries to the end and checking what comes out against what the
 * directory declares. Do opens the file, picks one of two ZipImpl walkers and hands it two
 * callbacks. Both walkers set up a reader's decompressors and pass it to Walk, which prints
 * totals, reports overlapping entries and then streams the rest to the callback. The callbacks
 * share Do's error list, so a corrupt entry is noted and the walk goes on, while a wrong size or a
 * failure to open ends it.
 */
#include "cmd/auditzip/auditzip.h"

#include <zlib.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "comm/progress.h"
#include "core/error.h"
#include "core/io/input.h"
#include "core/io/path.h"
#include "quarn/eos/eos.h"
#include "quarn/state/consumer.h"
#include "tessel/zip/lzma_support.h"
#include "tessel/zip/reader.h"
#include "webrig/progress/format.h"

namespace cmd::auditzip {

namespace {

using webrig::progress::FormatBytes;

// Backslashes become slashes, then the path is cleaned lexically.
std::string CleanFileName(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  // The result serves as the key for spotting duplicates: "dir\a.txt" and "dir/a.txt" both become
  // "dir/a.txt" and so count as one path.
  return core::io::CleanPath(name);
}

void printExtras(const quarn::state::Consumer& c, int64_t size, uint64_t comp, uint64_t uncomp,
                 const std::string& comment) {
  c.Infof("Comment: ({})", comment);
  c.Infof("Sizes: ");
  c.Infof(" → Archive size      : {} ({} bytes)", FormatBytes(size), size);
  c.Infof(" → Sum (compressed)  : {} ({} bytes)", FormatBytes(int64_t(comp)), comp);
  c.Infof(" → Sum (uncompressed): {} ({} bytes)", FormatBytes(int64_t(uncomp)), uncomp);
  // Equal totals, as in an archive that only stores, pass quietly. This is a warning and does not
  // make the audit fail.
  if (uncomp < comp) c.Warn("Compressed size is larger than uncompressed, that's suspicious.");
}

void printFoundMethods(const quarn::state::Consumer& c, const std::map<uint16_t, int>& methods) {
  c.Infof("Entries: ");
  for (auto [method, count] : methods) {
    switch (method) {
      case tessel::zip::kStore: c.Infof(" → {} STORE entries", count); break;
      case tessel::zip::kDeflate: c.Infof(" → {} DEFLATE entries", count); break;
      case tessel::zip::kLZMA: c.Infof(" → {} LZMA entries", count); break;
      default: c.Infof(" → {} entries with unknown method ({})", count, method); break;
    }
  }
}

// zlib's raw inflate as a read-closer: the standard reader's method 8.
class ZlibInflater final : public core::io::ReadCloser {
 public:
  explicit ZlibInflater(std::unique_ptr<core::io::Reader> in) : in_(std::move(in)), buf_(32768) {
    // Negative window bits select raw deflate with a 32 KiB window, the form zip entries use, with
    // no zlib header or trailer to parse.
    if (inflateInit2(&z_, -15) != Z_OK) throw core::New("zlib: cannot initialise inflate");
  }
  ~ZlibInflater() override { inflateEnd(&z_); }
  size_t Read(core::io::ByteSpan out) override {
    if (done_ || out.empty()) return 0;
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    // avail_out is a 32-bit count, so a larger request is cut to 1 GiB and the caller gets a short
    // read. The loop test and the return value must use the same cap.
    z_.avail_out = uInt(std::min<size_t>(out.size(), 1 << 30));
    // Runs until at least one byte has come out, because returning 0 tells the caller that the
    // content is over.
    while (z_.avail_out == uInt(std::min<size_t>(out.size(), 1 << 30))) {
      if (z_.avail_in == 0) {
        size_t n = in_->Read(buf_);
        if (n == 0) throw core::ErrUnexpectedEOF();
        z_.next_in = reinterpret_cast<Bytef*>(buf_.data());
        z_.avail_in = uInt(n);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      // The last call may also have produced bytes, so they are returned first and done_ makes the
      // next Read give 0.
      if (rc == Z_STREAM_END) {
        done_ = true;
        break;
      }
      // Z_BUF_ERROR only means that no progress was possible with the buffers given, so it is not
      // treated as corruption.
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw core::New("flate: corrupt input");
    }
    // Capacity minus what is left: with a 32768-byte buffer and avail_out at 31768, 1000 bytes
    // were written.
    return std::min<size_t>(out.size(), 1 << 30) - z_.avail_out;
  }
  void Close() override {}

 private:
  std::unique_ptr<core::io::Reader> in_;
  std::vector<std::byte> buf_;
  // Must start zeroed: inflateInit2 reads the allocator fields, where null selects zlib's
  // defaults, and avail_in of 0 makes the first Read fetch input.
  z_stream z_{};
  bool done_ = false;
};

// Walks the archive with `z`; `debug_lzma` adds the method-14 offset line.
void Walk(const quarn::state::Consumer& consumer, tessel::zip::Reader& z, int64_t size, bool debug_lzma,
          const EachEntryFunc& callback, const OverlapFunc& overlap) {
  // These sums come from the declared sizes in the directory, before any content is read, and
  // include entries that are skipped later.
  uint64_t comp = 0, uncomp = 0;
  std::map<uint16_t, int> methods;
  for (auto& f : z.File) {
    comp += f->CompressedSize64;
    uncomp += f->UncompressedSize64;
    methods[f->Method]++;
  }
  printExtras(consumer, size, comp, uncomp, z.Comment);
  printFoundMethods(consumer, methods);
  int count = int(z.File.size());
  std::map<const tessel::zip::File*, int> index;
  // Overlap records carry only File pointers, so this maps them back to directory positions for
  // the callback.
  for (int i = 0; i < count; i++) index[z.File[size_t(i)].get()] = i;
  // Bytes shared with an earlier record are read once: the entries that
  // start inside another, or run into the directory, are reported instead.
  std::set<const tessel::zip::File*> skip;
  for (const tessel::zip::Overlap& o : z.Overlaps()) {
    // With a Second, the entry that starts inside the other is blamed and First is still read.
    // Without one, First itself runs into the directory.
    const tessel::zip::File* f = o.Second != nullptr ? o.Second : o.First;
    // An entry may appear in several overlaps; only its first is reported.
    if (!skip.insert(f).second) continue;
    overlap(index[f], f->Name,
            o.Second != nullptr
                ? fmt::format("starts at offset {}, inside entry ({}): overlapped components (possible zip bomb)",
                              o.Offset, CleanFileName(o.First->Name))
                : fmt::format("runs into the central directory at offset {}: overlapped components (possible zip bomb)",
                              o.Offset));
  }
  for (int i = 0; i < count; i++) {
    const tessel::zip::File& f = *z.File[size_t(i)];
    if (skip.count(&f) != 0) continue;
    std::unique_ptr<core::io::ReadCloser> rc;
    try {
      rc = f.Open();
    } catch (const core::Error& e) {
      // Only an overlap found on opening is reported and passed over. Other errors end the walk.
      if (!core::Is(e, tessel::zip::ErrOverlap())) throw;
      overlap(i, f.Name, e.Message());
      continue;
    }
    if (debug_lzma && f.Method == tessel::zip::kLZMA) {
      try {
        int64_t body = f.findBodyOffset();
        consumer.Debugf("({}) offset = {}, compressed data size = {}, flags = {:x}, reader version = {}", f.Name,
                        body + f.headerOffset, f.CompressedSize64, f.Flags, f.ReaderVersion);
      } catch (const core::Error&) {
        // Only a debug line: the audit below reports the entry's faults.
      }
    }
    callback(i, f.Name, f.NonUTF8, int64_t(f.UncompressedSize64), *rc, count);
    // A decoder's failure was collected by the callback already.
    try {
      rc->Close();
    } catch (const core::Error&) {
      // Collected by the callback already.
    }
  }
}

class tovikioImpl final : public ZipImpl {
 public:
  void EachEntry(const quarn::state::Consumer& consumer, core::io::ReaderAt& r, int64_t size,
                 const EachEntryFunc& callback, const OverlapFunc& overlap) override {
    // Overlaps are let through here because Walk lists them itself and leaves those entries
    // unread.
    auto z = tessel::zip::NewReader(r, size, {.AllowOverlaps = true});
    // Method 14 is registered process-wide at start-up; naming it here too
    // keeps the audit whole in programs that skip that step.
    z->RegisterDecompressor(tessel::zip::kLZMA, tessel::zip::lzmaDecompressor);
    Walk(consumer, *z, size, true, callback, overlap);
  }
};

// The archive's structure is still parsed by the same tessel reader; only the decompression
// differs from the other walker.
class upstreamImpl final : public ZipImpl {
 public:
  void EachEntry(const quarn::state::Consumer& consumer, core::io::ReaderAt& r, int64_t size,
                 const EachEntryFunc& callback, const OverlapFunc& overlap) override {
    auto z = tessel::zip::NewReader(r, size, {.AllowOverlaps = true});
    // Store and deflate only, deflate through zlib.
    z->RegisterDecompressor(tessel::zip::kDeflate, [](std::unique_ptr<core::io::Reader> in, const tessel::zip::File&) {
      return std::unique_ptr<core::io::ReadCloser>(std::make_unique<ZlibInflater>(std::move(in)));
    });
    // Replaces any process-wide LZMA decoder for this reader, so method 14 is refused in this
    // mode.
    z->RegisterDecompressor(tessel::zip::kLZMA,
                            [](std::unique_ptr<core::io::Reader>, const tessel::zip::File&)
                                -> std::unique_ptr<core::io::ReadCloser> { throw tessel::zip::ErrAlgorithm(); });
    Walk(consumer, *z, size, false, callback, overlap);
  }
};

// The first character above 127 (an undecodable byte counts as one).
bool HasNonASCII(const std::string& name) {
  // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative and
  // never exceed 127.
  for (unsigned char c : name) {
    if (c > 127) return true;
  }
  return false;
}

}  // namespace

void Do(const quarn::state::Consumer& consumer, const std::string& path, bool upstream) {
  std::unique_ptr<core::io::File> file = quarn::eos::Open(path, {quarn::eos::WithConsumer(consumer)});
  core::io::CloseOnExit closer(file.get());
  core::io::FileInfo info = file->Stat();
  consumer.Opf("Auditing ({})...", info.Name());

  std::unique_ptr<ZipImpl> impl;
  if (upstream) {
    consumer.Opf("Using upstream zip implementation");
    impl = std::make_unique<upstreamImpl>();
  } else {
    consumer.Opf("Using tovikio/tessel zip implementation");
    impl = std::make_unique<tovikioImpl>();
  }

  std::vector<std::string> found_errors;
  auto mark_error = [&](const std::string& p, const std::string& message) {
    found_errors.push_back(fmt::format("({}): {}", p, message));
  };
  std::map<std::string, int> paths;
  bool started = false;
  std::vector<std::byte> buf(32768);

  auto check = [&](int index, const std::string& name, bool non_utf8, int64_t declared, core::io::Reader& content,
                   int count) {
    // The bar starts with the first entry delivered, after Walk has printed its figures.
    if (!started) {
      started = true;
      comm::StartProgressWithTotalBytes(0);
    }
    std::string p = CleanFileName(name);
    if (non_utf8 && HasNonASCII(name)) mark_error(p, "Entry has non-ASCII characters but isn't encoded as utf-8");
    // The fraction counts entries already finished: index 3 of 4 shows 0.75. count cannot be 0
    // here, since there is an entry.
    comm::Progress(double(index) / double(count));
    comm::ProgressLabel(p);
    if (auto it = paths.find(p); it != paths.end()) {
      consumer.Warnf("Duplicate path ({}) at indices ({}) and ({})", p, index, it->second);
    }
    // Keeps the latest index, so copies at 2, 5 and 9 are reported as 5 with 2, then 9 with 5.
    paths[p] = index;
    int64_t n = 0;
    try {
      for (;;) {
        size_t got = content.Read(buf);
        if (got == 0) break;
        n += int64_t(got);
      }
    } catch (const core::Error& e) {
      // The size check is skipped after a decoding failure, since n covers only the part read
      // before it.
      mark_error(p, e.Message());
      return;
    }
    if (n != declared) {
      throw core::Errorf("Dictionary says ({}) is {} ({} bytes), but it's actually {} ({} bytes)", p,
                         FormatBytes(declared), declared, FormatBytes(n), n);
    }
  };

  auto overlapping = [&](int, const std::string& name, const std::string& message) {
    mark_error(CleanFileName(name), message);
  };

  // The error is held back so that the progress bar is ended before it travels on. It then takes
  // precedence over the list of collected errors.
  std::optional<core::Error> walk_err;
  try {
    impl->EachEntry(consumer, *file, info.Size(), check, overlapping);
  } catch (const core::Error& e) {
    walk_err = e;
  }
  comm::EndProgress();
  if (walk_err) throw *walk_err;

  if (found_errors.empty()) {
    consumer.Statf("Everything checks out!");
    return;
  }
  const std::string rule(48, '=');
  consumer.Info(rule);
  consumer.Statf("Found {} errors:", found_errors.size());
  for (const std::string& e : found_errors) consumer.Infof(" ✖ {}", e);
  consumer.Info(rule);
  throw core::Error(fmt::format("Found {} errors in zip file", found_errors.size()), core::Error::NoStackTag{});
}

}  // namespace cmd::auditzip
