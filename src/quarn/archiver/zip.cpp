/*
 * Extracts zip archives with several threads and can take up an interrupted run again. ExtractPath
 * opens the archive and hands it on to ExtractZip, which reads the index, works out the resume
 * point and the number of workers, and gives these to a Job. The workers claim entry indexes from
 * a shared counter, wait where an entry's path meets an earlier one's, write the entry and report
 * it finished. A Watermark turns those out-of-order finishes into the index stored in the resume
 * file. The first error stops the other workers and is thrown once they have joined.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/io/confine.h"
#include "core/io/os_file.h"
#include "core/io/path.h"
#include "core/io/read_back.h"
#include "core/ranges.h"
#include "core/scope_exit.h"
#include "quarn/archiver/archiver.h"
#include "quarn/archiver/fsops_impl.h"
#include "quarn/archiver/zip_impl.h"
#include "quarn/eos/eos.h"
#include "quarn/eos/option.h"
#include "quarn/state/consumer.h"
#include "tessel/zip/reader.h"

namespace quarn::archiver {

namespace detail {

// One flag for each entry after `start`: with start 1 and count 3 there is one, for entry 2. A
// start at the last entry leaves no flags, and the comparison keeps a negative difference from
// reaching the cast to size_t.
Watermark::Watermark(int64_t start, int64_t count)
    : start_(start), mark_(start), finished_(size_t(count > start + 1 ? count - start - 1 : 0), false) {}

// Slot mark_ - start_ belongs to the entry just after the mark, so the loop moves on over finished
// entries until it meets a gap. With start -1 and three entries, Finish(1) returns nothing because
// entry 0 is open; Finish(0) then carries the mark past both and returns 1.
std::optional<int64_t> Watermark::Finish(int64_t i) {
  assert(i > start_ && size_t(i - start_ - 1) < finished_.size() && !finished_[size_t(i - start_ - 1)]);
  finished_[size_t(i - start_ - 1)] = true;
  const int64_t before = mark_;
  while (size_t(mark_ - start_) < finished_.size() && finished_[size_t(mark_ - start_)]) mark_++;
  if (mark_ == before) return std::nullopt;
  return mark_;
}

// Goes through the entries once in archive order and keeps, for each path, what earlier entries
// did at and below it. Take 0 "a/b" as a file, 1 "a" as a link and 2 "a/c" as a file: entry 1 gets
// after_all 0, since 0 lies below it, and entry 2 gets after {1}, since its parent is now a link.
// Each index recorded is lower than the entry's own, which is what lets workers wait without
// deadlock.
std::vector<Order> Orders(const std::vector<std::optional<std::string>>& paths, const std::vector<Kind>& kinds) {
  struct Seen {
    int64_t last = -1;  // the last entry at this path so far
    Kind kind = Kind::kDir;
    int64_t under = -1;  // the last entry below this path so far
  };
  std::unordered_map<std::string, Seen> seen;
  std::vector<Order> out(paths.size());
  for (size_t i = 0; i < paths.size(); i++) {
    if (!paths[i] || *paths[i] == ".") continue;
    const std::string& r = *paths[i];
    Order& o = out[i];
    // Visits each ancestor: "a/b/c" gives "a" and "a/b". An ancestor may be in the map merely
    // because something lies below it, hence the test of `last`.
    for (size_t pos = r.find('/'); pos != std::string::npos; pos = r.find('/', pos + 1)) {
      auto it = seen.find(r.substr(0, pos));
      if (it != seen.end() && it->second.last >= 0 && it->second.kind != Kind::kDir) o.after.push_back(it->second.last);
    }
    Seen& self = seen[r];
    if (self.last >= 0 && !(self.kind == Kind::kDir && kinds[i] == Kind::kDir)) o.after.push_back(self.last);
    // A file or link replaces whatever earlier entries made below it.
    if (kinds[i] != Kind::kDir) o.after_all = self.under;
    self.last = int64_t(i);
    self.kind = kinds[i];
    for (size_t pos = r.find('/'); pos != std::string::npos; pos = r.find('/', pos + 1)) {
      seen[r.substr(0, pos)].under = int64_t(i);
    }
  }
  return out;
}

// from_chars takes a minus but no plus, so a plus is stripped first. It must also use up the whole
// text: "+12" gives 12, while 12 followed by a newline, a lone "+" or a number too large for
// int64_t gives nullopt.
std::optional<int64_t> ParseResume(std::string_view content) {
  if (!content.empty() && content.front() == '+') content.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(content.data(), content.data() + content.size(), v);
  if (content.empty() || ec != std::errc() || end != content.data() + content.size()) return std::nullopt;
  return v;
}

// The temporary file stands beside the target because rename works within one file system. If
// opening or writing it throws, the old resume file is untouched. Its name is fixed, so calls for
// one path must not overlap; Job makes them under mark_mu_.
void SaveResume(const std::string& path, int64_t index) {
  const std::string tmp = path + ".tmp";
  {
    core::io::OsFile f = core::io::OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    f.Write(core::io::AsBytes(std::to_string(index)));
    f.Close();
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw core::ErrnoError("rename", path);
}

}  // namespace detail

namespace {

using tessel::zip::File;

// The longest link target read from an entry; the system's own is 4095.
constexpr size_t kMaxLinkTarget = 64 << 10;
// Progress and the shared done-size move once per this many bytes a worker read.
constexpr int64_t kProgressStep = 1 << 20;
constexpr size_t kCopyBuffer = 256 << 10;

// One extraction: what the workers share.
class Job {
 public:
  Job(const tessel::zip::Reader& zip, const std::string& destination, const ExtractSettings& settings,
      const core::io::Root* root, int64_t resume_index, int64_t total, std::vector<detail::Order> orders)
      : zip_(zip),
        destination_(destination),
        settings_(settings),
        root_(root),
        resume_index_(resume_index),
        total_(total),
        mark_(resume_index, int64_t(zip.File.size())),
        orders_(std::move(orders)) {}

  // Runs `workers` threads over every entry and joins them all. Throws the
  // first error a worker met.
  ExtractResult Run(int workers) {
    {
      std::vector<std::jthread> threads;
      threads.reserve(size_t(workers));
      for (int w = 0; w < workers; w++) threads.emplace_back([this] { Work(); });
    }  // joined here, also when a later emplace threw
    if (first_error_) throw *first_error_;
    return ExtractResult{.Dirs = dirs_.load(), .Files = files_.load(), .Symlinks = links_.load()};
  }

  // Adds n bytes to the done-size and reports progress.
  void AddDone(int64_t n) {
    std::lock_guard lock(progress_mu_);
    done_size_ += n;
    const quarn::state::Consumer* c = settings_.Consumer;
    if (c && c->OnProgress && total_ > 0) c->OnProgress(double(done_size_) / double(total_));
  }

 private:
  // Counts what a worker reads of an entry, passing it to the done-size in
  // steps so that workers rarely meet on the progress lock.
  class Counting final : public core::io::Reader {
   public:
    Counting(Job& job, core::io::Reader& r) : job_(job), r_(r) {}
    ~Counting() override {
      try {
        Flush();
      } catch (const core::Error&) {
        // A progress callback's failure must not end an unwinding worker.
      }
    }
    size_t Read(core::io::ByteSpan buf) override {
      const size_t n = r_.Read(buf);
      pending_ += int64_t(n);
      // With the 256 KiB buffer filled each time, the fourth read reaches 1 MiB and flushes. The
      // zero at the end of the stream flushes the rest.
      if (pending_ >= kProgressStep || n == 0) Flush();
      // Ends a long copy within one read of another worker's failure. The throw passes through
      // CopyFileBeneath, which then removes the partial file.
      if (job_.stop_.load(std::memory_order_relaxed)) throw core::New("extraction stopped by another entry's error");
      return n;
    }
    void Flush() {
      if (pending_ == 0) return;
      job_.AddDone(pending_);
      pending_ = 0;
    }

   private:
    Job& job_;
    core::io::Reader& r_;
    int64_t pending_ = 0;
  };

  void Work() {
    std::vector<std::byte> buf(kCopyBuffer);
    const int64_t n = int64_t(zip_.File.size());
    for (;;) {
      if (stop_.load()) return;
      // Hands out indexes in ascending order, each to one worker. The entries a worker waits for
      // are lower, so they have already been claimed, and the lowest unfinished one has nothing
      // left to wait for.
      const int64_t i = next_.fetch_add(1);
      if (i >= n) return;
      try {
        Entry(i, buf);
      } catch (...) {
        Fail(core::FromCurrentException());
        return;
      }
    }
  }

  void Fail(const core::Error& e) {
    std::lock_guard lock(error_mu_);
    // Entries interrupted because of the first error report that, not
    // their own interruption.
    if (!first_error_) first_error_ = e;
    // Set after first_error_ is stored, so a worker that sees the stop and throws cannot have its
    // own error recorded as the first.
    stop_.store(true);
    {
      // Taken so that no waiter misses the stop between its check and its sleep.
      std::lock_guard mark_lock(mark_mu_);
    }
    ordered_.notify_all();
  }

  // Waits until the entries that must precede entry i have finished.
  void WaitForOrder(int64_t i) {
    if (orders_.empty()) return;
    const detail::Order& o = orders_[size_t(i)];
    if (o.after.empty() && o.after_all < 0) return;
    std::unique_lock lock(mark_mu_);
    ordered_.wait(lock, [&] {
      if (stop_.load()) return true;
      if (mark_.Mark() < o.after_all) return false;
      for (int64_t j : o.after) {
        if (!mark_.IsFinished(j)) return false;
      }
      return true;
    });
    // The wait also ends on a stop, when the earlier entries may be missing, so this entry must
    // not go on to be written.
    if (stop_.load()) throw core::New("extraction stopped by another entry's error");
  }

  void Entry(int64_t i, std::vector<std::byte>& buf) {
    const File& f = *zip_.File[size_t(i)];
    // With a resume index of 4, entries 0 to 4 are skipped and 5 is the first written. Skipped
    // entries still go to Done and AddDone, so the caller's callbacks take them into account, but
    // not to Finished, whose Watermark accepts only indexes above its start.
    if (resume_index_ < i) {
      WaitForOrder(i);
      Extract(f, buf);
      Finished(i);
      Done(f);
      return;
    }
    quarn::state::Debugf(settings_.Consumer, "Skipping file {}", i);
    Done(f);
    AddDone(int64_t(f.UncompressedSize64));
  }

  void Extract(const File& f, std::vector<std::byte>& buf) {
    const std::string rel = detail::EntryPath(f.Name, destination_);
    const core::io::FileMode mode = f.Mode();
    const bool dry = settings_.DryRun;
    if (mode.IsDir()) {
      if (!dry) detail::MkdirBeneath(*root_, rel);
      dirs_++;
      return;
    }
    detail::RefuseRoot(f.Name, rel, destination_);
    std::unique_ptr<core::io::ReadCloser> rc = f.Open();
    if (mode.IsSymlink()) {
      const std::string target = ReadTarget(*rc, f.Name);
      rc->Close();
      if (!dry) {
        quarn::state::Debugf(settings_.Consumer, "ln -s {} {}", target, core::io::JoinPath(destination_, rel));
        detail::SymlinkBeneath(*root_, target, rel);
      }
      links_++;
      return;
    }
    quarn::state::Debugf(settings_.Consumer, "extract {}", core::io::JoinPath(destination_, rel));
    Counting counting(*this, *rc);
    if (dry) {
      // A dry run reads to the end so that the content is decoded and checked, and progress moves
      // as in a real one.
      while (counting.Read(buf) != 0) {
      }
    } else {
      detail::CopyFileBeneath(*root_, rel, detail::FilePerm(mode), counting, buf);
    }
    // Called here rather than left to the destructor, which would swallow a core::Error from the
    // progress callback.
    counting.Flush();
    rc->Close();
    files_++;
  }

  // The whole content, read to its end so that size and CRC-32 are checked.
  static std::string ReadTarget(core::io::Reader& r, const std::string& name) {
    std::string target;
    char chunk[4096];
    for (;;) {
      const size_t n = r.Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(chunk), sizeof(chunk)));
      if (n == 0) return target;
      target.append(chunk, n);
      if (target.size() > kMaxLinkTarget) throw core::Errorf("symbolic link {}: target too long", name);
    }
  }

  // Moves the resume point when every entry up to one finished.
  void Finished(int64_t i) {
    // The lock is kept while saving, so a lower mark cannot overwrite a higher one.
    std::lock_guard lock(mark_mu_);
    std::optional<int64_t> mark = mark_.Finish(i);
    // Wakes waiters even when the mark stays put, since `after` looks at single entries.
    if (!orders_.empty()) ordered_.notify_all();
    if (!mark || settings_.ResumeFrom.empty()) return;
    try {
      detail::SaveResume(settings_.ResumeFrom, *mark);
    } catch (const core::Error& e) {
      if (!save_warned_) quarn::state::Warnf(settings_.Consumer, "Couldn't save resume file: {}", e);
      save_warned_ = true;
    }
  }

  void Done(const File& f) {
    if (f.FileInfo().IsDir() || !settings_.OnEntryDone) return;
    std::lock_guard lock(callback_mu_);
    settings_.OnEntryDone(f.Name);
  }

  const tessel::zip::Reader& zip_;
  const std::string& destination_;
  const ExtractSettings& settings_;
  const core::io::Root* root_;  // null in a dry run
  const int64_t resume_index_;
  const int64_t total_;

  std::atomic<int64_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex error_mu_;
  std::optional<core::Error> first_error_;

  std::mutex progress_mu_;
  int64_t done_size_ = 0;

  // Guards mark_ and save_warned_, and is the mutex ordered_ waits on.
  std::mutex mark_mu_;
  detail::Watermark mark_;
  bool save_warned_ = false;
  // Empty with one worker, whose order is the archive's.
  const std::vector<detail::Order> orders_;
  std::condition_variable ordered_;

  std::mutex callback_mu_;
  std::atomic<int64_t> dirs_{0}, files_{0}, links_{0};
};

constexpr int64_t kMaxResumeFile = 4096;

// Returns -1, meaning start from the first entry, when the file is absent, unreadable or not a
// number. A missing file draws no warning, being the normal state of a first run.
int64_t ReadResumeIndex(const ExtractSettings& settings) {
  std::vector<std::byte> content;
  try {
    // A number and no more: a FIFO, a device or a large file is refused.
    content = core::io::ReadFile(settings.ResumeFrom, kMaxResumeFile);
  } catch (const core::Error& e) {
    // Not a file of ours to overwrite and remove later (a FIFO, /dev/zero):
    // refused before anything is extracted.
    if (core::Is(e, core::io::ErrNotRegular())) throw core::Wrap(e, "reading resume file");
    if (!core::IsNotExist(e)) quarn::state::Warnf(settings.Consumer, "Couldn't read resume file: {}", e);
    return -1;
  }
  std::optional<int64_t> index = detail::ParseResume(core::io::AsString(content));
  if (!index) {
    quarn::state::Warnf(settings.Consumer, "Couldn't parse resume file: {}",
                        fmt::format("invalid syntax: {:?}", std::string(core::io::AsString(content))));
    return -1;
  }
  quarn::state::Infof(settings.Consumer, "Resuming from file {}", *index);
  return *index;
}

void RemoveResume(const ExtractSettings& settings) {
  for (const std::string& p : {settings.ResumeFrom, settings.ResumeFrom + ".tmp"}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT && p == settings.ResumeFrom) {
      quarn::state::Warnf(settings.Consumer, "Couldn't remove resume file: {}", core::ErrnoError("remove", p));
    }
  }
}

}  // namespace

ExtractResult ExtractZip(core::io::ReaderAt& input, int64_t size, const std::string& destination,
                         const ExtractSettings& settings) {
  std::unique_ptr<tessel::zip::Reader> zip = tessel::zip::NewReader(input, size);
  int64_t total = 0;
  for (const auto& f : zip->File) total += int64_t(f->UncompressedSize64);

  int64_t resume_index = -1;
  if (!settings.ResumeFrom.empty()) resume_index = ReadResumeIndex(settings);
  const int64_t count = int64_t(zip->File.size());
  // For 10 entries, -1 to 9 are valid; 9 means all were done, and each is then skipped.
  if (resume_index < -1 || resume_index >= count) {
    // Not a point this archive can have reached: an error, the file kept.
    throw core::Error(fmt::format("resume file {} holds entry index {}, but the archive has {} entries",
                                  settings.ResumeFrom, resume_index, count),
                      core::Error::NoStackTag{});
  }
  // Set up after the check above, so that a rejected index leaves the resume file where it is. Run
  // joins its workers before it returns, so no SaveResume can follow the removal.
  core::ScopeExit remover([&settings] {
    if (!settings.ResumeFrom.empty()) RemoveResume(settings);
  });

  if (settings.OnUncompressedSizeKnown) settings.OnUncompressedSizeKnown(total);

  // A negative setting means one less than the usable CPUs, and the floor of 1 covers both a
  // single CPU and a setting of 0.
  int workers = settings.Concurrency < 0 ? core::UsableCPUs() - 1 : settings.Concurrency;
  workers = std::max(workers, 1);
  quarn::state::Infof(settings.Consumer, "Using {} workers", workers);

  std::optional<core::io::Root> root;
  if (!settings.DryRun) {
    core::io::MkdirAll(destination, 0755);
    root = core::io::Root::Open(destination);
  }
  // More threads than entries would only wait.
  workers = int(std::min<int64_t>(workers, std::max<int64_t>(1, int64_t(zip->File.size()))));
  std::vector<detail::Order> orders;
  if (workers > 1) {
    std::vector<std::optional<std::string>> paths;
    std::vector<detail::Kind> kinds;
    paths.reserve(zip->File.size());
    kinds.reserve(zip->File.size());
    for (const auto& f : zip->File) {
      std::optional<std::string> rel = core::io::CleanBeneath(f->Name);
      paths.push_back(std::move(rel));
      const core::io::FileMode mode = f->Mode();
      kinds.push_back(mode.IsDir() ? detail::Kind::kDir : mode.IsSymlink() ? detail::Kind::kLink : detail::Kind::kFile);
    }
    orders = detail::Orders(paths, kinds);
  }
  Job job(*zip, destination, settings, root ? &*root : nullptr, resume_index, total, std::move(orders));
  return job.Run(workers);
}

ExtractResult Extract(core::io::ReaderAt& input, int64_t size, const std::string& destination,
                      const ExtractSettings& settings) {
  return ExtractZip(input, size, destination, settings);
}

ExtractResult ExtractPath(const std::string& archive, const std::string& destination, const ExtractSettings& settings) {
  std::vector<quarn::eos::Option> options;
  if (settings.Consumer) options.push_back(quarn::eos::WithConsumer(*settings.Consumer));
  std::unique_ptr<core::io::File> file = quarn::eos::Open(archive, options);
  ExtractSettings s = settings;
  if (quarn::eos::AsHTTPFile(file.get()) != nullptr) {
    quarn::state::Infof(s.Consumer, "Extracting remote file, forcing concurrency to 1");
    s.Concurrency = 1;
  }
  ExtractResult result;
  try {
    const core::io::FileInfo info = file->Stat();
    result = Extract(*file, info.Size(), destination, s);
  } catch (...) {
    try {
      file->Close();
    } catch (const core::Error&) {
      // The failure in flight is the one reported.
    }
    throw;
  }
  // Outside the try block, so a failed close after a good extraction reaches the caller.
  file->Close();
  return result;
}

}  // namespace quarn::archiver
