// Sniff: one file's launch candidate, from its name and first bytes.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "core/io/path.h"
#include "core/text.h"
#include "fennic/fennic.h"
#include "fennic/lines.h"
#include "fennic/rulebook.h"
#include "quarn/state/consumer.h"
#include "tessel/zip/reader.h"

namespace fennic {

namespace {

// Compiled on first use: no work at start-up.
const RE2& SharedLibraryPattern() {
  // Matches at the end of the path and with case: libgame.so.1.2 is a library, game.so.x86 and
  // LIBX.SO are not. The object is never deleted, so it stays usable during static destruction.
  static const RE2* re = new RE2(R"(\.so(\.[0-9]+)*$)");
  return *re;
}

const RE2& LoveVersionPattern() {
  // The raw string needs its own delimiter because the pattern itself contains a parenthesis
  // followed by a quote. At least one character must stand between the quotes, so an empty version
  // does not match.
  static const RE2* re = new RE2(R"re(t\.version\s*=\s*"([^"]+)")re");
  return *re;
}

// Random access over a seekable stream: every read seeks from the start.
class SeekerReaderAt final : public core::io::ReaderAt {
 public:
  // Keeps a reference only: the stream must outlive this object.
  explicit SeekerReaderAt(core::io::ReadSeeker& s) : s_(s) {}
  size_t ReadAt(core::io::ByteSpan buf, int64_t offset) override {
    // This moves the position of the shared stream, so whoever reads the stream directly
    // afterwards must seek first.
    s_.Seek(offset, core::io::Whence::kStart);
    size_t got = 0;
    // A stream may return less than asked for, so reading goes on until the buffer is full or a
    // read gives 0. A count below buf.size() therefore means the data ended.
    while (got < buf.size()) {
      size_t n = s_.Read(buf.subspan(got));
      if (n == 0) break;
      got += n;
    }
    return got;
  }

 private:
  core::io::ReadSeeker& s_;
};

// Sets the flavor alone. Size, Depth and, where still empty, Path are filled in by Sniff, the rest
// by the test that recognised the file.
std::shared_ptr<Candidate> Make(std::string_view flavor) {
  auto c = std::make_shared<Candidate>();
  c->Flavor = std::string(flavor);
  return c;
}

std::shared_ptr<Candidate> LoveTest(core::io::ReadSeeker& stream, const std::string& path) {
  auto c = Make("love");
  size_t slash = path.rfind('/');
  // The candidate is the directory that holds conf.lua, not the file: "sub/conf.lua" gives "sub",
  // a bare "conf.lua" gives ".".
  c->Path = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  c->LoveInfo = std::make_shared<LoveInfo>();
  // Reads from the stream's current position without a seek, which works because Tests calls this
  // before anything has moved the stream.
  LineScanner lines(stream);
  while (std::optional<std::string> line = lines.Next()) {
    std::string version;
    if (RE2::PartialMatch(*line, LoveVersionPattern(), &version)) {
      c->LoveInfo->Version = version;
      break;
    }
  }
  return c;
}

// SpellHas compares whole fragments, so each entry must carry the "\b" mark and the comma exactly
// as the database writes them.
struct InstallerMark {
  std::string_view fragment;
  std::string_view type;
  bool uninstaller;
};

// First match wins. Debian's database marks Inno Setup programs (setup and
// uninstaller alike) with the self-extracting-archive fragment only.
constexpr std::array<InstallerMark, 5> kInstallerMarks{{
    {"\\b, InnoSetup installer", "inno", false},
    {"\\b, InnoSetup uninstaller", "inno", true},
    {"\\b, InnoSetup self-extracting archive", "inno", false},
    {"\\b, Nullsoft Installer self-extracting archive", "nsis", false},
    {"\\b, InstallShield self-extracting archive", "archive", false},
}};

std::shared_ptr<Candidate> PETest(core::io::ReaderAt& ra, int64_t size) {
  std::vector<std::string> spell = Identify(ra, size);
  // A null result is not final: Tests goes on to the first bytes, so a jar named launcher.exe is
  // still found.
  if (!SpellHas(spell, "PE")) return nullptr;
  auto c = Make("windows");
  auto info = std::make_shared<WindowsInfo>();
  if (SpellHas(spell, "\\b32 executable")) {
    c->Arch = "386";
  } else if (SpellHas(spell, "\\b32+ executable")) {
    c->Arch = "amd64";
  }
  for (const InstallerMark& m : kInstallerMarks) {
    if (!SpellHas(spell, m.fragment)) continue;
    info->InstallerType = std::string(m.type);
    info->Uninstaller = m.uninstaller;
    break;
  }
  info->Gui = SpellHas(spell, "(GUI)");
  info->DotNet = SpellHas(spell, "Mono/.Net assembly");
  c->WindowsInfo = std::move(info);
  // Moved last, since the checks above still read the fragments.
  c->Spell = std::move(spell);
  return c;
}

std::shared_ptr<Candidate> FatTest(core::io::ReaderAt& ra, int64_t size) {
  std::vector<std::string> spell = Identify(ra, size);
  // Java class files share the fat Mach-O magic.
  if (SpellHas(spell, "compiled Java class data,")) return nullptr;
  auto c = Make("macos");
  c->Spell = std::move(spell);
  return c;
}

std::shared_ptr<Candidate> ElfTest(core::io::ReaderAt& ra, const std::string& path, int64_t size) {
  // The name is checked first, so a shared library costs no rule-book lookup.
  if (RE2::PartialMatch(path, SharedLibraryPattern())) return nullptr;
  std::vector<std::string> spell = Identify(ra, size);
  if (!SpellHas(spell, "ELF")) return nullptr;
  auto c = Make("linux");
  if (SpellHas(spell, "32-bit")) {
    c->Arch = "386";
  } else if (SpellHas(spell, "64-bit")) {
    c->Arch = "amd64";
  }
  c->Spell = std::move(spell);
  return c;
}

std::shared_ptr<Candidate> ScriptTest(core::io::ReadSeeker& stream) {
  auto c = Make("script");
  c->ScriptInfo = std::make_shared<ScriptInfo>();
  // Reading the first bytes has moved the stream, and without this seek the "#!" line would be
  // missed. A seek that throws passes up to the caller of Sniff.
  stream.Seek(0, core::io::Whence::kStart);
  LineScanner lines(stream);
  std::optional<std::string> first = lines.Next();
  // Drops "#!" and the blanks around the rest but keeps arguments: "#!  /bin/sh -e " gives
  // "/bin/sh -e". A line of just "#!" leaves the interpreter empty.
  if (first && first->size() > 2) c->ScriptInfo->Interpreter = std::string(core::TrimSpace(std::string_view(*first).substr(2)));
  return c;
}

// At most `bound` bytes of `r`; tells afterwards whether `r` held more.
class BoundedReader final : public core::io::Reader {
 public:
  BoundedReader(core::io::Reader& r, size_t bound) : r_(r), left_(bound) {}
  size_t Read(core::io::ByteSpan buf) override {
    if (left_ == 0) {
      // One byte more tells a text cut at the bound from one that ends there.
      std::byte probe[1];
      // Probes only when the caller reads again after the bound, and not again once more data was
      // seen. The probed byte is consumed and not handed on.
      if (!cut_ && !buf.empty()) cut_ = r_.Read(probe) > 0;
      return 0;
    }
    // With a bound of 10 and 8-byte buffers the reads ask for 8 and then 2 bytes; the next one
    // reports the end.
    const size_t n = r_.Read(buf.first(std::min(buf.size(), left_)));
    left_ -= n;
    return n;
  }
  // Has an answer only after a Read at the bound, that is, once the scanner has run to its end.
  bool Cut() const { return cut_; }

 private:
  core::io::Reader& r_;
  size_t left_;
  bool cut_ = false;
};

std::shared_ptr<Candidate> JarTest(core::io::ReaderAt& ra, int64_t size, const std::string& path,
                                   const quarn::state::Consumer* consumer) {
  std::unique_ptr<tessel::zip::Reader> zr;
  try {
    zr = tessel::zip::NewReader(ra, size);
  } catch (const core::Error&) {
    // An archive that cannot be opened is simply not a jar, so the error ends here.
    return nullptr;
  }
  const tessel::zip::File* manifest = nullptr;
  for (const auto& f : zr->File) {
    if (core::io::CleanPath(f->Name) == "META-INF/MANIFEST.MF") {
      // Points into zr, which must stay alive while the entry is read.
      manifest = f.get();
      break;
    }
  }
  if (manifest == nullptr) return nullptr;
  std::unique_ptr<core::io::ReadCloser> entry;
  try {
    entry = manifest->Open();
  } catch (const core::Error&) {
    return nullptr;
  }
  // Declared after entry, so it closes the entry on every return before the entry is destroyed.
  core::io::CloseOnExit closer(entry.get());
  BoundedReader bounded(*entry, kMaxJarManifest);
  LineScanner lines(bounded);
  while (std::optional<std::string> line = lines.Next()) {
    size_t colon = line->find(':');
    // The key must match exactly: "main-class: a.B", "Main-Class : a.B" and a line without a colon
    // are all skipped.
    if (colon == std::string::npos || std::string_view(*line).substr(0, colon) != "Main-Class") continue;
    auto c = Make("jar");
    c->JarInfo = std::make_shared<JarInfo>();
    c->JarInfo->MainClass = std::string(core::TrimSpace(std::string_view(*line).substr(colon + 1)));
    return c;
  }
  if (bounded.Cut()) {
    quarn::state::Debugf(consumer, "Stopped reading the manifest of {} after {} MiB: no Main-Class line before it",
                         path, kMaxJarManifest >> 20);
  }
  return nullptr;
}

// The first `n` bytes, or nullopt when fewer could be read.
template <size_t N>
std::optional<std::array<unsigned char, N>> Head(core::io::ReaderAt& ra) {
  std::array<unsigned char, N> head{};
  size_t got = 0;
  try {
    got = ra.ReadAt(core::io::ByteSpan(reinterpret_cast<std::byte*>(head.data()), N), 0);
  } catch (const core::Error&) {
    // A read failure counts as too few bytes and yields no candidate instead of an error.
    return std::nullopt;
  }
  if (got < N) return std::nullopt;
  return head;
}

std::shared_ptr<Candidate> Tests(core::io::ReadSeeker& stream, const std::string& path, int64_t size,
                                 const quarn::state::Consumer* consumer) {
  // The lowered copy serves the name tests only. Tests that need the path get the original, which
  // keeps its case in the result and in the library pattern. base is a view into this string.
  const std::string lower = Lower(path);
  const std::string_view base = core::io::BaseName(lower);
  if (base == "conf.lua") return LoveTest(stream, path);
  if (base == "index.html") return Make("html");
  if (EndsWith(lower, ".love")) return Make("love");

  SeekerReaderAt ra(stream);
  if (EndsWith(lower, ".exe")) {
    if (auto c = PETest(ra, size)) return c;
  }
  if (EndsWith(lower, ".bat") || EndsWith(lower, ".cmd")) return Make("windows-script");

  // Eight bytes is the longest magic below. A shorter file has no candidate from here on, even if
  // it starts with "#!".
  std::optional<std::array<unsigned char, 8>> head = Head<8>(ra);
  if (!head) return nullptr;
  const unsigned char* b = head->data();
  // Compares as many bytes as the magic has, so no magic may be longer than the head.
  auto starts = [&](std::initializer_list<unsigned char> magic) {
    return std::equal(magic.begin(), magic.end(), b);
  };
  if (starts({0xCE, 0xFA, 0xED, 0xFE}) || starts({0xCF, 0xFA, 0xED, 0xFE})) return Make("macos");
  if (starts({0xCA, 0xFE, 0xBA, 0xBE})) return FatTest(ra, size);
  if (starts({0x7F, 0x45, 0x4C, 0x46})) return ElfTest(ra, path, size);
  if (starts({0x23, 0x21})) return ScriptTest(stream);
  if (starts({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) {
    auto c = Make("windows");
    c->WindowsInfo = std::make_shared<WindowsInfo>();
    c->WindowsInfo->InstallerType = "msi";
    return c;
  }
  if (starts({0x50, 0x4B, 0x03, 0x04})) return JarTest(ra, size, path, consumer);
  return nullptr;
}

}  // namespace

std::shared_ptr<Candidate> Sniff(core::io::ReadSeeker& stream, const std::string& path, int64_t size,
                                 const quarn::state::Consumer* consumer) {
  std::shared_ptr<Candidate> c = Tests(stream, path, size, consumer);
  if (!c) return nullptr;
  c->Size = size;
  // LoveTest has already set a directory, which must not be overwritten. Depth comes after this
  // because it is taken from the final path: "a/B/CONF.LUA" becomes "a/B" with depth 2.
  if (c->Path.empty()) c->Path = path;
  c->Depth = PathDepth(c->Path);
  return c;
}

}  // namespace fennic
