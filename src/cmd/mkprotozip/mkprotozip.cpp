/*
 * Writes a small zip with one entry per method, giving the zip library a compressor of its own for
 * LZMA. That compressor, lzmaWriter, only gathers bytes in Write; its Close puts them in a
 * temporary file, has RunLzma run the outside program on it and turns the output into the zip
 * layout. Nothing here calls that Close: it is left to the zip writer, so an LZMA failure surfaces
 * from the zip writer's calls.
 */
#include "cmd/mkprotozip/mkprotozip.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "core/io/buffer.h"
#include "core/io/os_file.h"
#include "core/scope_exit.h"
#include "tessel/zip/writer.h"

extern char** environ;

namespace cmd::mkprotozip {

namespace {

using core::io::ConstByteSpan;

// Version 9.20 of the LZMA software, as the zip format's method 14 wants.
constexpr uint16_t kLzmaVersion = 5129;
constexpr uint16_t kLzmaPropsSize = 5;
// The stand-alone layout: 5 property bytes, an 8-byte size, the stream.
constexpr size_t kAloneHeader = 13;

// Runs `lzma --compress <path> --stdout`; returns its standard output.
// Its standard error goes to ours.
std::vector<std::byte> RunLzma(const std::string& path) {
  int fds[2];
  // Close-on-exec keeps both pipe ends from leaking into the child; the dup2 action below gives it
  // a copy as descriptor 1, which does stay open across exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw core::ErrnoError("pipe", "");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::string prog = "lzma";
  std::string a1 = "--compress", a3 = "--stdout";
  std::string a2 = path;
  char* argv[] = {prog.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = 0;
  // Reports failure through its return value, not errno, hence `rc` is handed to ErrnoError. The
  // program is looked up in PATH.
  int rc = posix_spawnp(&pid, "lzma", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw core::Wrap(core::ErrnoError("exec", "lzma", rc), "running lzma");
  }
  std::vector<std::byte> out;
  std::byte buf[65536];
  // Reaching end of file depends on our own write end being closed by now. Draining must come
  // before waitpid: a child facing a full pipe would block on its write while we waited for its
  // exit.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw core::Errorf("lzma: {}", WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                                     : std::string("killed by a signal"));
  }
  return out;
}

// Collects an entry's bytes and, on Close, has `lzma` compress them and
// writes them in the method-14 layout.
class lzmaWriter final : public core::io::WriteCloser {
 public:
  explicit lzmaWriter(core::io::Writer& w) : w_(&w) {}
  void Write(ConstByteSpan data) override { buf_.insert(buf_.end(), data.begin(), data.end()); }
  void Close() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/lzma-inXXXXXX";
    // mkstemp replaces the Xs in place, so from here on `tmpl` names the real file.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw core::ErrnoError("mkstemp", tmpl);
    core::ScopeExit remove([path = tmpl] { ::unlink(path.c_str()); });
    {
      core::io::OsFile f(core::io::UniqueFd(fd), tmpl);
      f.Write(buf_);
      f.Close();
    }
    std::vector<std::byte> out = RunLzma(tmpl);
    if (out.size() < kAloneHeader) throw core::ErrUnexpectedEOF();
    // Low byte first: 5129 is 0x1409, giving 09 14, and the property size gives 05 00.
    std::byte head[4] = {std::byte(kLzmaVersion & 0xFF), std::byte(kLzmaVersion >> 8),
                         std::byte(kLzmaPropsSize), std::byte{0}};
    w_->Write(head);
    w_->Write(ConstByteSpan(out).first(5));
    // The 8-byte size at offsets 5 to 12 is dropped. An output of 50 bytes thus becomes 4 + 5 + 37
    // = 46.
    w_->Write(ConstByteSpan(out).subspan(kAloneHeader));
  }

 private:
  std::vector<std::byte> buf_;
  core::io::Writer* w_;
};

void WriteEntry(tessel::zip::Writer& zw, tessel::zip::FileHeader& fh, std::string_view content) {
  fh.UncompressedSize64 = content.size();
  zw.CreateHeader(fh).Write(core::io::AsBytes(content));
}

}  // namespace

void DoMk(const quarn::state::Consumer&, const std::string& path, bool rfc) {
  core::io::OsFile file = core::io::Create(path);
  // The registry holds one compressor per method: register once per process.
  static std::once_flag registered;
  std::call_once(registered, [] {
    tessel::zip::RegisterCompressor(tessel::zip::kLZMA, [](core::io::Writer& w) {
      return std::unique_ptr<core::io::WriteCloser>(std::make_unique<lzmaWriter>(w));
    });
  });
  auto zw = tessel::zip::Writer::NewWriter(file);
  tessel::zip::FileHeader stored{.Name = "store-item", .Method = tessel::zip::kStore};
  tessel::zip::FileHeader deflated{.Name = "deflate-item", .Method = tessel::zip::kDeflate};
  tessel::zip::FileHeader lzma{.Name = "lzma-item", .Method = tessel::zip::kLZMA};
  WriteEntry(*zw, stored, "I'm a stored file");
  WriteEntry(*zw, deflated, "I'm a deflated file");
  if (!rfc) WriteEntry(*zw, lzma, "I'm an LZMA-compressed file");
  // The zip writer must finish first, since it still writes to the file.
  zw->Close();
  file.Close();
}

}  // namespace cmd::mkprotozip
