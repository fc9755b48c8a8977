#include "fennic/rulebook.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <magic.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "core/io/os_file.h"


namespace fennic {

namespace {

// The compiled database (libmagic's "apprentice" image): fixed-size
// entries, the first of which is a header of 32-bit words {magic, version,
// count of set 0, count of set 1}. Version 18 entries are 376 bytes; the
// flag byte sits at offset 2 and the 64-byte description at offset 160.
constexpr uint32_t kImageMagic = 0xF11E041C;
constexpr uint32_t kImageVersion = 18;
constexpr size_t kEntrySize = 376;
constexpr size_t kFlagOffset = 2;
constexpr size_t kDescOffset = 160;
constexpr size_t kDescSize = 64;
// The rule's "no blank before my description" flag (a leading "\b").
constexpr uint8_t kNoSpace = 0x10;

// Markers put in front of every description of the edited copy.
constexpr char kMarkBlank = '\x01';
constexpr char kMarkGlued = '\x02';

constexpr std::string_view kPrefix = "file-type rules: ";

uint32_t Word(const std::vector<char>& image, size_t at) {
  uint32_t w;
  std::memcpy(&w, image.data() + at, sizeof w);
  return w;
}

// The bytes of a regular file, or nullopt for anything else or a failure.
std::optional<std::vector<char>> ReadRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  core::io::UniqueFd owner(fd);
  struct ::stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::vector<char> out(size_t(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += size_t(n);
  }
  return out;
}

// The first compiled database on libmagic's search path (the MAGIC
// variable, else its built-in list): each element itself when it is a
// compiled image, else the element with ".mgc" added.
std::pair<std::string, std::vector<char>> ReadImage() {
  const char* list = magic_getpath(nullptr, 0);
  if (list == nullptr) throw core::New(std::string(kPrefix) + "libmagic knows no database path");
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string elem(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (elem.empty()) continue;
    for (const std::string& cand : {elem, elem + ".mgc"}) {
      std::optional<std::vector<char>> image = ReadRegularFile(cand);
      if (image && image->size() >= 4 && Word(*image, 0) == kImageMagic) return {cand, std::move(*image)};
    }
  }
  throw core::Errorf("{}no compiled magic database found (searched {}); install libmagic-mgc", kPrefix,
                     list);
}

// Puts a marker in front of every non-empty description and flags every
// such rule no-blank, so that libmagic's answer is the fragments, each
// after its marker.
void Edit(const std::string& path, std::vector<char>& image) {
  if (image.size() < kEntrySize || image.size() % kEntrySize != 0) {
    throw core::Errorf("{}{}: size {} is not a whole number of {}-byte entries", kPrefix, path, image.size(),
                       kEntrySize);
  }
  const uint32_t version = Word(image, 4);
  if (version != kImageVersion) {
    throw core::Errorf("{}{}: compiled database version {}, expected {}", kPrefix, path, version, kImageVersion);
  }
  const size_t entries = image.size() / kEntrySize;
  if (size_t(Word(image, 8)) + Word(image, 12) + 1 != entries) {
    throw core::Errorf("{}{}: header counts {} entries, the file holds {}", kPrefix, path,
                       size_t(Word(image, 8)) + Word(image, 12), entries - 1);
  }
  for (size_t i = 1; i < entries; i++) {
    char* entry = image.data() + i * kEntrySize;
    char* desc = entry + kDescOffset;
    const size_t len = strnlen(desc, kDescSize);
    if (len == 0) continue;
    if (len + 2 > kDescSize) {
      throw core::Errorf("{}{}: description of entry {} has no room for a marker", kPrefix, path, i);
    }
    uint8_t& flag = reinterpret_cast<uint8_t&>(entry[kFlagOffset]);
    std::memmove(desc + 1, desc, len + 1);
    desc[0] = (flag & kNoSpace) ? kMarkGlued : kMarkBlank;
    flag |= kNoSpace;
  }
}

struct CookieCloser {
  void operator()(magic_t m) const { magic_close(m); }
};
using Cookie = std::unique_ptr<std::remove_pointer_t<magic_t>, CookieCloser>;

void AppendPrintable(std::string& out, std::string_view text) {
  for (unsigned char ch : text) {
    if (ch >= 0x20 && ch < 0x7f) {
      out += char(ch);
    } else {
      out += '\\';
      out += char('0' + ((ch >> 6) & 3));
      out += char('0' + ((ch >> 3) & 7));
      out += char('0' + (ch & 7));
    }
  }
}

std::vector<std::string> Split(std::string_view answer) {
  std::vector<std::string> out;
  // Text before the first marker is libmagic's own; it stands alone.
  bool marked = false;
  std::string cur;
  size_t start = 0;
  auto flush = [&](size_t end) {
    AppendPrintable(cur, answer.substr(start, end - start));
    if (marked || !cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (size_t i = 0; i < answer.size(); i++) {
    if (answer[i] != kMarkBlank && answer[i] != kMarkGlued) continue;
    flush(i);
    marked = true;
    if (answer[i] == kMarkGlued) cur = "\\b";
    start = i + 1;
  }
  flush(answer.size());
  return out;
}

class RuleBook {
 public:
  // Loads and checks the edited copy; throws as Identify documents.
  RuleBook() {
    auto [path, image] = ReadImage();
    Edit(path, image);
    image_ = std::move(image);
    path_ = path;
    Cookie c = NewCookie();
    bytes_max_ = kDefaultBytesMax;
    size_t limit = 0;
    if (magic_getparam(c.get(), MAGIC_PARAM_BYTES_MAX, &limit) == 0 && limit > 0) bytes_max_ = limit;
    std::vector<std::string> got = Run(c.get(), SelfTestElf());
    if (!SpellHas(got, "ELF") || !SpellHas(got, "64-bit")) {
      throw core::Errorf("{}{}: self-test failed: an ELF header gave \"{}\"", kPrefix, path_, fmt::join(got, "|"));
    }
    Put(std::move(c));
  }

  size_t BytesMax() const { return bytes_max_; }

  std::vector<std::string> Describe(core::io::ConstByteSpan data) {
    Cookie c = Take();
    std::vector<std::string> out = Run(c.get(), data);
    Put(std::move(c));
    return out;
  }

 private:
  static constexpr size_t kDefaultBytesMax = size_t(1) << 20;

  Cookie NewCookie() {
    // Raw: we split before escaping. No decompression and no helper
    // programs: the description is of these bytes only.
    Cookie c(magic_open(MAGIC_RAW));
    if (!c) throw core::Errorf("{}magic_open failed", kPrefix);
    void* bufs[1] = {image_.data()};
    size_t sizes[1] = {image_.size()};
    if (magic_load_buffers(c.get(), bufs, sizes, 1) != 0) {
      const char* why = magic_error(c.get());
      throw core::Errorf("{}{}: loading the edited copy: {}", kPrefix, path_, why ? why : "unknown error");
    }
    return c;
  }

  static std::vector<std::string> Run(magic_t c, core::io::ConstByteSpan data) {
    const char* text = magic_buffer(c, data.data(), data.size());
    if (text == nullptr) return {};
    return Split(text);
  }

  // A 64-bit little-endian x86-64 executable's file header, nothing more.
  static core::io::ConstByteSpan SelfTestElf() {
    static const unsigned char kElf[64] = {
        0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // ident
        2, 0, 0x3e, 0, 1, 0, 0, 0,                               // type, machine, version
        0, 0x10, 0x40, 0, 0, 0, 0, 0,                            // entry
        64, 0, 0, 0, 0, 0, 0, 0,                                 // phoff
        0, 0, 0, 0, 0, 0, 0, 0,                                  // shoff
        0, 0, 0, 0, 64, 0, 56, 0,                                // flags, ehsize, phentsize
        0, 0, 64, 0, 0, 0, 0, 0,                                 // phnum, shentsize, shnum, shstrndx
    };
    return {reinterpret_cast<const std::byte*>(kElf), sizeof kElf};
  }

  Cookie Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        Cookie c = std::move(free_.back());
        free_.pop_back();
        return c;
      }
    }
    return NewCookie();
  }

  void Put(Cookie c) {
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(c));
  }

  // libmagic keeps pointers into the image: it lives as long as the book.
  std::vector<char> image_;
  std::string path_;
  size_t bytes_max_ = kDefaultBytesMax;
  std::mutex mu_;
  std::vector<Cookie> free_;
};

// The process's book, made on first use and never destroyed (handles may
// be in use on other threads when the process ends). A failed load is kept
// and thrown again.
RuleBook& Book() {
  struct State {
    RuleBook* book = nullptr;
    std::optional<core::Error> failure;
  };
  static State* state = [] {
    auto* s = new State;
    try {
      s->book = new RuleBook;
    } catch (const core::Error& e) {
      s->failure = e;
    }
    return s;
  }();
  if (state->failure) throw *state->failure;
  return *state->book;
}

}  // namespace

std::vector<std::string> IdentifyBytes(core::io::ConstByteSpan data) {
  RuleBook& book = Book();
  if (data.empty()) return {};
  return book.Describe(data);
}

std::vector<std::string> Identify(core::io::ReaderAt& r, int64_t size) {
  RuleBook& book = Book();
  if (size <= 0) return {};
  std::vector<std::byte> head(std::min<uint64_t>(uint64_t(size), book.BytesMax()));
  size_t got = 0;
  try {
    while (got < head.size()) {
      size_t n = r.ReadAt(core::io::ByteSpan(head.data() + got, head.size() - got), int64_t(got));
      if (n == 0) break;
      got += n;
    }
  } catch (const core::Error&) {
    // Identify what could be read.
  }
  if (got == 0) return {};
  return book.Describe(core::io::ConstByteSpan(head.data(), got));
}

bool SpellHas(const std::vector<std::string>& spell, std::string_view text) {
  return std::find(spell.begin(), spell.end(), text) != spell.end();
}

std::string MergeSpell(const std::vector<std::string>& fragments) {
  std::string joined;
  for (size_t i = 0; i < fragments.size(); i++) {
    if (i > 0) joined += ' ';
    joined += fragments[i];
  }
  std::string out;
  for (size_t i = 0; i < joined.size(); i++) {
    if (joined[i] == '\\' && i + 1 < joined.size() && joined[i + 1] == 'b') {
      if (!out.empty()) out.pop_back();
      i++;
      continue;
    }
    out += joined[i];
  }
  const char* ws = " \t\n\r\f\v";
  size_t b = out.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(ws);
  return out.substr(b, e - b + 1);
}

}  // namespace fennic
