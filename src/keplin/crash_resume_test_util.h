// Test helpers of the extractors: scratch folders, real tools, tree
// snapshots, and a driver that extracts in child processes killed with
// SIGKILL at chosen points, each new process resuming from the checkpoint
// file the last one left (JSON through the record facility, replaced
// atomically).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "core/io/os_file.h"
#include "core/record/json.h"
#include "keplin/checkpoint_writer.h"
#include "keplin/extractor.h"
#include "keplin/foldersink.h"
#include "testing/read_file_test.h"
#include "testing/temp_dir_test.h"

namespace keplin::testing {

using testing_support::TempDir;

// Runs cmd in dir through the shell; fails the test on a non-zero status.
inline std::string Sh(const std::string& dir, const std::string& cmd) {
  std::string full = "cd '" + dir + "' && " + cmd + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << full << "\n" << out;
  return out;
}

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), std::streamsize(data.size()));
  }
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) { return testing_support::ReadWholeFile(path); }

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Compressible about two to one: deflate blocks then end every few dozen
// KiB, so that safe points are close together.
inline std::string TextBytes(size_t n, uint32_t seed) {
  static const char* words[] = {"keep ", "the ", "folder ", "whole ", "after ", "a ", "crash ", "\n"};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    uint32_t r = rng();
    if (r % 4 == 0) {
      s += words[(r >> 8) % 8];
    } else {
      s += static_cast<char>('a' + (r >> 8) % 26);
    }
  }
  s.resize(n);
  return s;
}

struct Node {
  char kind = '?';    // 'f' file, 'd' folder, 'l' link
  uint32_t mode = 0;  // permission and special bits
  std::string data;   // content or link target
  bool operator==(const Node&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Node& n) {
  return os << n.kind << " " << std::oct << n.mode << std::dec << " (" << n.data.size() << " bytes)";
}

// Every path under root, links not followed. Modes are kept & `mode_mask`.
inline std::map<std::string, Node> Snapshot(const std::string& root, uint32_t mode_mask = 07777) {
  std::map<std::string, Node> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
    std::string p = it->path().string();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    Node n;
    n.mode = st.st_mode & mode_mask;
    if (S_ISLNK(st.st_mode)) {
      n.kind = 'l';
      n.mode = 0;
      n.data = std::filesystem::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      n.kind = 'd';
    } else if (S_ISREG(st.st_mode)) {
      n.kind = 'f';
      n.data = ReadFile(p);
    }
    out[p.substr(root.size() + 1)] = std::move(n);
  }
  return out;
}

// What a real tool's tree should look like once extracted by us under
// umask 022: permission bits under the umask, no setuid/setgid/sticky.
inline std::map<std::string, Node> ToolSnapshot(const std::string& root) { return Snapshot(root, 0777 & ~022u); }

// Writes each checkpoint whole as JSON, replacing the file atomically,
// once more than `every` bytes were copied since the last one: after the
// entry's sync on the extraction's thread, or with `background` through a
// CheckpointWriter (Close it, or let it go, to join its thread). In the
// background the previous checkpoint is waited for before the next is
// queued, so that an attempt killed soon after its start has still saved.
class CheckpointFile final : public SaveConsumer {
 public:
  CheckpointFile(std::string path, int64_t every, bool background = false) : path_(std::move(path)), every_(every) {
    if (background) writer_.emplace(path_);
  }
  AfterSaveAction Save(const ExtractorCheckpoint& c) override { return SaveAfterSync(c, {}); }
  AfterSaveAction SaveAfterSync(const ExtractorCheckpoint& c, SyncFunc sync) override {
    std::string json = core::record::ToJSON(c);
    if (writer_) {
      writer_->Flush();
      writer_->Write(std::move(json), std::move(sync));
    } else {
      if (sync) sync();
      core::io::WriteFileAtomic(path_, core::io::AsBytes(json), 0644);
    }
    copied_ = 0;
    ++saves;
    if (stop_at_save != saves) return AfterSaveContinue;
    if (writer_) writer_->Flush();
    return AfterSaveStop;
  }
  bool ShouldSave(int64_t copied) override {
    copied_ += copied;
    return copied_ > every_;
  }
  void Close() {
    if (writer_) writer_->Close();
  }
  int saves = 0;
  int stop_at_save = -1;  // answer stop at that save (1-based)

 private:
  std::string path_;
  int64_t every_;
  int64_t copied_ = 0;
  std::optional<CheckpointWriter> writer_;
};

inline std::shared_ptr<ExtractorCheckpoint> LoadCheckpoint(const std::string& path) {
  if (!std::filesystem::exists(path)) return nullptr;
  return std::make_shared<ExtractorCheckpoint>(core::record::FromJSON<ExtractorCheckpoint>(ReadFile(path)));
}

// A sink that hands everything to `inner`; test sinks override what they
// change. The writer base forwards every call to the inner writer.
class ForwardingSink : public Sink {
 public:
  explicit ForwardingSink(Sink& inner) : inner_(inner) {}
  void Close() override { inner_.Close(); }
  std::shared_ptr<EntryWriter> GetWriter(std::shared_ptr<Entry> entry) override {
    return inner_.GetWriter(std::move(entry));
  }
  void Mkdir(const Entry& e) override { inner_.Mkdir(e); }
  void Nuke() override { inner_.Nuke(); }
  void Preallocate(const Entry& e) override { inner_.Preallocate(e); }
  void RemovePreallocated() override { inner_.RemovePreallocated(); }
  void Symlink(const Entry& e, std::string_view t) override { inner_.Symlink(e, t); }
  void Hardlink(const Entry& e, std::string_view t) override { inner_.Hardlink(e, t); }

 protected:
  struct Writer : EntryWriter {
    explicit Writer(std::shared_ptr<EntryWriter> w) : w_(std::move(w)) {}
    void Write(core::io::ConstByteSpan data) override { w_->Write(data); }
    void Sync() override { w_->Sync(); }
    SyncFunc SyncLater() override { return w_->SyncLater(); }
    void Close() override { w_->Close(); }
    bool SkipsHoles() const override { return w_->SkipsHoles(); }
    void WriteHole(int64_t n) override { w_->WriteHole(n); }
    std::shared_ptr<EntryWriter> w_;
  };
  Sink& inner_;
};

// Forwards to a sink and kills the process with SIGKILL once `kill_at`
// bytes were written through it in this process, in the middle of a write.
class KillingSink final : public ForwardingSink {
 public:
  KillingSink(Sink& inner, int64_t kill_at) : ForwardingSink(inner), kill_at_(kill_at) {}
  std::shared_ptr<EntryWriter> GetWriter(std::shared_ptr<Entry> entry) override {
    return std::make_shared<W>(inner_.GetWriter(std::move(entry)), *this);
  }

 private:
  struct W final : Writer {
    W(std::shared_ptr<EntryWriter> w, KillingSink& s) : Writer(std::move(w)), s_(s) {}
    void Write(core::io::ConstByteSpan data) override {
      if (s_.written_ + static_cast<int64_t>(data.size()) >= s_.kill_at_) {
        w_->Write(data.first(static_cast<size_t>(s_.kill_at_ - s_.written_)));
        ::raise(SIGKILL);
      }
      w_->Write(data);
      s_.written_ += static_cast<int64_t>(data.size());
    }
    KillingSink& s_;
  };
  int64_t kill_at_;
  int64_t written_ = 0;
};

// Opens the archive, builds an extractor over it and hands it to `use`.
using WithExtractor = std::function<void(const std::function<void(Extractor&)>& use)>;

struct CrashStats {
  int attempts = 0;
  int killed = 0;
  int resumed = 0;               // attempts that began from a checkpoint
  int resumed_inside_entry = 0;  // ... from one inside an entry
  int exit_code = -1;            // of the attempt that was not killed
  std::string last_error;        // what it printed
};

// Extracts into dest in child processes until one finishes: attempt k is
// killed after a pseudo-random number of written bytes (up to 6 x every, 12
// x every with `background`), the last ones run to the end. A child that
// fails ends the run; its exit code (0: done) and message are in the
// result. With `background` the checkpoints are written by a
// CheckpointWriter, so kills also land while its thread syncs or replaces
// the file.
inline CrashStats ExtractWithCrashes(const WithExtractor& with, const std::string& dest,
                                     const std::string& checkpoint_path, int64_t every, uint32_t seed,
                                     int kill_attempts = 60, bool background = false) {
  CrashStats stats;
  std::mt19937 rng(seed);
  for (;;) {
    auto cp = LoadCheckpoint(checkpoint_path);
    if (cp) ++stats.resumed;
    if (cp && cp->Entry && cp->Entry->WriteOffset > 0) ++stats.resumed_inside_entry;
    // A checkpoint in the background lands one save later: twice the room.
    const int64_t range = (background ? 12 : 6) * every;
    int64_t kill_at = stats.attempts < kill_attempts ? 1 + static_cast<int64_t>(rng() % static_cast<uint32_t>(range))
                                                     : INT64_MAX;
    ++stats.attempts;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      int rc = 0;
      try {
        FolderSink sink(dest);
        KillingSink ks(sink, kill_at);
        auto save = std::make_shared<CheckpointFile>(checkpoint_path, every, background);
        with([&](Extractor& ex) {
          ex.SetSaveConsumer(save);
          ex.Resume(cp, ks);
        });
        sink.Close();
        save->Close();
      } catch (const core::Error& e) {
        WriteFile(checkpoint_path + ".error", e.Message());
        rc = 3;
      } catch (const std::exception& e) {
        WriteFile(checkpoint_path + ".error", e.what());
        rc = 4;
      }
      std::fflush(nullptr);
      ::_exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++stats.killed;
      continue;
    }
    stats.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (stats.exit_code != 0) stats.last_error = ReadFile(checkpoint_path + ".error");
    return stats;
  }
}

}  // namespace keplin::testing
