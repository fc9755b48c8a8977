// Test helpers of the installer kinds: a consumer that records what is
// logged, and a file that passes for a remote one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/io/file.h"
#include "core/io/os_file.h"
#include "installer/runner.h"
#include "quarn/state/consumer.h"

namespace installer::testing {

// Lines are "<level> <message>". Callbacks may come from several threads.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<double> progress;
  quarn::state::Consumer consumer;

  Recorder() {
    consumer.OnProgress = [this](double a) {
      std::lock_guard l(mu);
      progress.push_back(a);
    };
    consumer.OnMessage = [this](std::string_view level, std::string_view msg) {
      std::lock_guard l(mu);
      lines.push_back(std::string(level) + " " + std::string(msg));
    };
  }
  bool Has(const std::string& line) {
    std::lock_guard l(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // True when some line contains `part`.
  bool Contains(const std::string& part) {
    std::lock_guard l(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }
  // True when some line starts with `prefix`.
  bool HasPrefix(const std::string& prefix) {
    std::lock_guard l(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  }
};

// Reads through to a local file without being one, as a remote source
// (range requests) looks to the kinds.
class RemoteLike final : public core::io::File {
 public:
  explicit RemoteLike(const std::string& path) : f_(core::io::Open(path)) {}
  void Close() override { f_.Close(); }
  size_t Read(core::io::ByteSpan buf) override { return f_.Read(buf); }
  size_t ReadAt(core::io::ByteSpan buf, int64_t offset) override { return f_.ReadAt(buf, offset); }
  int64_t Seek(int64_t offset, core::io::Whence whence) override { return f_.Seek(offset, whence); }
  core::io::FileInfo Stat() override { return f_.Stat(); }

 private:
  core::io::OsFile f_;
};

// Stands in for the system when kinds run programs: each call goes to the
// matching function (unset: Run and Elevate throw "not expected"); every
// command is recorded. Installed for the object's life.
class FakeRunner final : public ProcessRunner {
 public:
  using RunFunc = std::function<int(const std::vector<std::string>& args, core::io::Writer& out, core::io::Writer& err)>;
  RunFunc OnRun, OnElevate;
  std::string Self = "/opt/vestoria-cli";
  std::vector<std::vector<std::string>> Runs, Elevated;

  int Run(const std::vector<std::string>& args, core::io::Writer& out, core::io::Writer& err) override {
    Runs.push_back(args);
    if (!OnRun) throw core::New("not expected: run");
    return OnRun(args, out, err);
  }
  int Elevate(const std::vector<std::string>& args, core::io::Writer& out, core::io::Writer& err) override {
    Elevated.push_back(args);
    if (!OnElevate) throw core::New("not expected: elevate");
    return OnElevate(args, out, err);
  }
  std::string SelfPath() override { return Self; }
};

struct FakeRunnerScope {
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  FakeRunnerScope() { SetProcessRunnerForTest(runner); }
  ~FakeRunnerScope() { SetProcessRunnerForTest(nullptr); }
  FakeRunner* operator->() { return runner.get(); }
};

// The smallest PE file launch-target detection reads as a Windows program:
// headers and one ".rsrc" section; `installer` "inno" marks it an Inno Setup
// installer, "nsis" appends the Nullsoft overlay mark.
inline std::string CraftedPE(const std::string& installer = "") {
  auto put16 = [](std::string& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); };
  auto put32 = [](std::string& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
  std::string b(0x400, '\0');
  b[0] = 'M', b[1] = 'Z';
  put32(b, 0x3c, 0x80);
  if (installer == "inno") b.replace(0x30, 4, "Inno");
  b.replace(0x80, 4, std::string("PE\0\0", 4));
  put16(b, 0x84, 0x14c);
  put16(b, 0x86, 1);
  put16(b, 0x94, 0xE0);
  put16(b, 0x96, 0x0102);
  put16(b, 0x98, 0x10b);
  put16(b, 0x98 + 68, 2);
  const size_t sec = 0x80 + 24 + 0xE0;
  b.replace(sec, 8, std::string(".rsrc\0\0\0", 8));
  put32(b, sec + 8, 0x100);
  put32(b, sec + 12, 0x1000);
  put32(b, sec + 16, 0x100);
  put32(b, sec + 20, 0x200);
  if (installer == "nsis") b.replace(0x300, 8, "Nullsoft");
  return b;
}

}  // namespace installer::testing
