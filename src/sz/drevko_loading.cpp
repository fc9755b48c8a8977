// Loading 7z.so from this library's own folder and self-testing it on a
// tiny archive held in memory.
#include "sz/drevko_impl.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace drevko {

// "hi\n" stored as a.txt in a 7z archive (method Copy, no times).
const uint8_t kTinyArchive[] = {
    0x37, 0x7a, 0xbc, 0xaf, 0x27, 0x1c, 0x00, 0x04, 0x97, 0xa7, 0x8b, 0xdf, 0x03, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x2e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x91, 0x0b,
    0x35, 0xb2, 0x68, 0x69, 0x0a, 0x01, 0x04, 0x06, 0x00, 0x01, 0x09, 0x03, 0x00, 0x07, 0x0b,
    0x01, 0x00, 0x01, 0x01, 0x00, 0x0c, 0x03, 0x00, 0x08, 0x0a, 0x01, 0x7a, 0x7a, 0x6f, 0xed,
    0x00, 0x00, 0x05, 0x01, 0x11, 0x0d, 0x00, 0x61, 0x00, 0x2e, 0x00, 0x74, 0x00, 0x78, 0x00,
    0x74, 0x00, 0x00, 0x00, 0x00, 0x00};

// Read position of the in-memory archive. SelfTest passes its address as the callback id, so it
// must outlive the reads and seeks made through the stream.
struct MemIn {
  int64_t pos = 0;
};

// Moves the position relative to the start (0), the current position (1) or, for any other
// `whence`, the end of the array. A position past the end is accepted here; MemRead then reports
// zero bytes.
int32_t MemSeek(int64_t id, int64_t offset, int32_t whence, int64_t* np) {
  auto* m = reinterpret_cast<MemIn*>(id);
  int64_t base = whence == 0 ? 0 : whence == 1 ? m->pos : static_cast<int64_t>(sizeof kTinyArchive);
  m->pos = base + offset;
  *np = m->pos;
  return 0;
}

int32_t MemRead(int64_t id, void* buf, int64_t size, int64_t* processed) {
  auto* m = reinterpret_cast<MemIn*>(id);
  // Gives at most what is left: with 2 bytes left, a request for 10 yields 2. Past the end the
  // difference is negative, and the outer max turns it into 0, which reads as end of data, not as
  // an error.
  int64_t n = std::max<int64_t>(0, std::min<int64_t>(size, int64_t{sizeof kTinyArchive} - m->pos));
  if (n > 0) std::memcpy(buf, kTinyArchive + m->pos, static_cast<size_t>(n));
  m->pos += n;
  *processed = n;
  return 0;
}

// Collects the extracted bytes in the string behind `id`. It reports the whole size as written,
// since OutWrite treats zero progress as a failure.
int32_t MemWrite(int64_t id, const void* buf, int64_t size, int64_t* processed) {
  reinterpret_cast<std::string*>(id)->append(static_cast<const char*>(buf), static_cast<size_t>(size));
  *processed = size;
  return 0;
}

// Opens the tiny archive, reads its item's path and extracts it through the same object tables
// that callers' streams use. Returns "" on success, else the first problem found. It needs the
// formats read and the extract table built beforehand.
std::string SelfTest() {
  lib l;
  MemIn mem;
  // On the heap, because ReleaseImpl deletes the object when its count reaches zero. The count
  // starts at 1, which is our own reference.
  auto* s = new drevko_in_stream{};
  s->com.vtbl = g_in_vtbl;
  s->def = in_stream_def{reinterpret_cast<int64_t>(&mem), &MemSeek, &MemRead, "7z",
                         int64_t{sizeof kTinyArchive}};
  // InRead and InSeek look only at `committed`; without this copy they would find null callbacks
  // and fail.
  s->committed = s->def;
  std::string problem;
  archive* a = OpenArchive(&l, s, true);
  if (a == nullptr) {
    problem = "cannot open a 7z archive";
  } else {
    std::string content;
    auto* o = new drevko_out_stream{};
    o->com.vtbl = g_out_vtbl;
    o->def = out_stream_def{reinterpret_cast<int64_t>(&content), &MemWrite};
    item it{a, 0};
    int32_t ok = 0;
    char* path = nullptr;
    // The checks run in this order so that item 0 is touched only once the archive is known to
    // hold exactly one item, and extraction is tried only after the path was right.
    if (Lower(a->format) != "7z" || a->items != 1) {
      problem = "wrong format or item count for a 7z archive";
    } else if (int32_t got = 0; (path = item_get_string_property(&it, DREVKO_PID_PATH, &got)) == nullptr ||
                                std::string(path) != "a.txt") {
      problem = "wrong item path";
    } else if ((ok = archive_extract_item(a, &it, o)) == 0 || content != "hi\n") {
      // A return of 0 from the extraction counts as failure even if the bytes arrived.
      problem = "wrong extracted content";
    }
    // `path` is still null when the first check failed, and freeing null does nothing.
    std::free(path);
    out_stream_free(o);
    archive_close(a);
    archive_free(a);
  }
  in_stream_free(s);
  return problem;
}

// Asks the dynamic linker which file holds this very function and cuts off the name:
// "/opt/x/lib.so" gives "/opt/x". A file in the root gives "", which still works once LoadCodec
// appends "/7z.so". Without a slash or an answer, the current folder is used.
std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The function type is taken from the field passed as `out`, so the declaration in Codec must
// match the library's real signature. A missing symbol leaves `out` null.
template <class F>
bool Sym(void* so, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(so, name));
  return out != nullptr;
}

// The symbol is data, not a function: its address points at the Guid to copy. If it is not
// exported, the value preset in Codec stays.
void LoadIid(void* so, const char* name, Guid& out) {
  if (auto* p = static_cast<const Guid*>(dlsym(so, name))) out = *p;
}

// dlopen maps a truncated library and then faults on the missing pages, so
// the file is first checked to hold every segment its headers promise.
std::string CheckElf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
  struct stat st {};
  Elf64_Ehdr eh{};
  std::string problem;
  // A file shorter than the header fails the pread comparison. The entry size must match too,
  // since the loop below steps through the table by sizeof(Elf64_Phdr).
  if (fstat(fd, &st) != 0 || pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) ||
      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_phentsize != sizeof(Elf64_Phdr)) {
    problem = path + " is not a 64-bit ELF library";
  } else {
    auto size = static_cast<uint64_t>(st.st_size);
    // Both header tables must lie within the file. The section table usually sits near the end, so
    // this often shows a cut-off tail at once.
    if (eh.e_phoff + uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr) > size ||
        eh.e_shoff + uint64_t{eh.e_shnum} * eh.e_shentsize > size) {
      problem = path + " is truncated";
    }
    for (int i = 0; problem.empty() && i < eh.e_phnum; ++i) {
      Elf64_Phdr ph{};
      // A segment at offset 4096 with 8192 file bytes needs a file of at least 12288 bytes. The
      // size in memory is not compared, as it may rightly exceed the bytes in the file.
      if (pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph)) != static_cast<ssize_t>(sizeof ph) ||
          ph.p_offset + ph.p_filesz > size) {
        problem = path + " is truncated";
      }
    }
  }
  close(fd);
  return problem;
}

std::string LoadCodec() {
  Codec& c = g_codec;
  std::string path = OwnFolder() + "/7z.so";
  if (std::string bad = CheckElf(path); !bad.empty()) return bad;
  // RTLD_NOW makes an unresolved symbol fail here with a message instead of at some later call.
  // RTLD_LOCAL keeps the library's symbols out of the lookups of others.
  c.so = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (c.so == nullptr) {
    const char* why = dlerror();
    return "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
  }
  const char* missing = nullptr;
  if (!Sym(c.so, "CreateObject", c.create_object)) missing = "CreateObject";
  else if (!Sym(c.so, "GetNumberOfFormats", c.get_number_of_formats)) missing = "GetNumberOfFormats";
  else if (!Sym(c.so, "GetHandlerProperty2", c.get_handler_property2)) missing = "GetHandlerProperty2";
  else if (!Sym(c.so, "SysStringByteLen", c.sys_string_byte_len)) missing = "SysStringByteLen";
  else if (!Sym(c.so, "VariantClear", c.variant_clear)) missing = "VariantClear";
  if (missing != nullptr) return path + " is not a 7-Zip codec library (no " + missing + ")";
  // Optional, so the result is ignored; `get_is_arc` stays null without it.
  Sym(c.so, "GetIsArc", c.get_is_arc);
  LoadIid(c.so, "IID_IInArchive", c.iid_in_archive);
  LoadIid(c.so, "IID_IInStream", c.iid_in_stream);
  LoadIid(c.so, "IID_ISequentialInStream", c.iid_seq_in_stream);
  LoadIid(c.so, "IID_ISequentialOutStream", c.iid_seq_out_stream);
  LoadIid(c.so, "IID_IProgress", c.iid_progress);
  LoadIid(c.so, "IID_IArchiveOpenCallback", c.iid_open_callback);
  LoadIid(c.so, "IID_IArchiveExtractCallback", c.iid_extract_callback);
  LoadIid(c.so, "IID_ICryptoGetTextPassword", c.iid_password);
  LoadIid(c.so, "IID_ISetProperties", c.iid_set_properties);
  ReadFormats(c);
  auto seven = std::find_if(c.formats.begin(), c.formats.end(),
                            [](const Format& f) { return Lower(f.name) == "7z"; });
  if (seven == c.formats.end()) return path + " has no 7z format";
  void* probe = NewHandler(*seven);
  if (probe == nullptr) return path + " cannot create a 7z handler";
  // An unrecognised layout is not an error yet: the one left in `c.layout` is tried, and the
  // self-test decides. `known` only changes the message.
  bool known = DetectLayout(probe, c.layout);
  ComRelease(probe);
  // Must come before SelfTest, whose extraction calls through this table.
  BuildExtractTable(c.layout);
  std::string problem = SelfTest();
  if (!problem.empty()) {
    // Three slots are taken by the query and reference methods. A virtual destructor adds two
    // more, so the interface's own methods start at slot 5 with one and at slot 3 without.
    return path + " failed its self-test (" + problem + "; object layout " +
           (known ? "" : "not recognised, tried ") +
           (c.layout.base == 5 ? "with" : "without") + " a virtual destructor)";
  }
  return {};
}

}  // namespace drevko
