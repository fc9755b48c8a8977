/*
 * Splits the command line into options and operands, runs the verb's function and prints its
 * result. Main calls Split first, then the verb checks its own arguments before it touches an
 * image. The two inspecting verbs get a parsed Image from Load, while attaching and detaching are
 * handed to the functions of mount.h. Failures travel as core::Error up to Main, which turns them
 * into a message and status 1. Property lists are built whole before Print writes them, so a
 * failure while building leaves standard output empty.
 */
#include "plover/hdiutil/standin/standin.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io/os_file.h"
#include "plover/hdiutil/standin/mount.h"
#include "plover/hdiutil/standin/plist_util.h"
#include "plover/hdiutil/standin/udif.h"

namespace plover::hdiutil::standin {
namespace {

struct Args {
  std::vector<std::string> flags;                 // options without a value, in order
  std::map<std::string, std::string> values;      // options with one
  std::vector<std::string> rest;                  // operands
};

// Options start with '-'; the driver makes image paths absolute so that no
// operand reads as one.
Args Split(int argc, char** argv) {
  // Parsing starts at index 2, after the program name and the verb. An option with a value takes
  // the next argument whatever it looks like, and a repeated one keeps its last value. "attach
  // -readonly -mountpoint /m a.dmg" gives flags {-readonly}, values {-mountpoint: /m} and rest
  // {a.dmg}.
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "-mount" || s == "-mountpoint") {
      if (i + 1 >= argc) throw core::Errorf("option {} needs a value", s);
      a.values[s] = argv[++i];
    } else {
      (s.size() > 1 && s[0] == '-' ? a.flags : a.rest).push_back(std::move(s));
    }
  }
  return a;
}

// Refuses options the verb does not know, so a path never passes for one.
void Only(const Args& a, std::initializer_list<std::string_view> known) {
  // Only flags are looked at here; options with a value sit in Args::values, which each verb
  // checks for itself.
  for (const auto& f : a.flags) {
    if (std::find(known.begin(), known.end(), f) == known.end()) throw core::Errorf("unknown option {}", f);
  }
}

void Print(plist_t node) {
  const std::string xml = ToXML(node);
  size_t off = 0;
  while (off < xml.size()) {
    // A pipe may take fewer bytes than offered, so the loop goes on from where the last write
    // stopped.
    ssize_t n = ::write(1, xml.data() + off, xml.size() - off);
    if (n <= 0) throw core::ErrnoError("write", "standard output");
    off += size_t(n);
  }
}

// The file is handed back through f because the parsed Image holds no sector data: ImageInfo still
// reads from f to recognise file systems.
Image Load(const std::string& path, core::io::OsFile& f) {
  f = core::io::Open(path);
  return Read(f, f.Stat().Size());
}

bool HasLPic(const Image& img) {
  // The root must outlive the size call, since lpic is borrowed from it. A missing dictionary or
  // array comes through as null and means no agreement.
  Plist root = ParsePlist(img.ResourceFork);
  plist_t lpic = DictOf(DictOf(root.get(), "resource-fork", PLIST_DICT), "LPic", PLIST_ARRAY);
  return lpic != nullptr && plist_array_get_size(lpic) > 0;
}

void ImageInfo(const Args& a) {
  Only(a, {"-plist"});
  if (a.rest.size() != 1 || !a.values.empty()) throw core::New("usage: hdiutil imageinfo [-plist] <image>");
  core::io::OsFile f;
  Image img = Load(a.rest[0], f);
  const std::string format = FormatName(img);
  // One checksum is enough: the flag is set by the data fork's type or by that of any single
  // partition.
  bool checksummed = img.DataChecksumType != 0;
  uint64_t packed = 0, nonempty = 0;
  Plist parts(plist_new_array());
  for (size_t i = 0; i < img.Tables.size(); ++i) {
    const BlockTable& t = img.Tables[i];
    checksummed |= t.ChecksumType != 0;
    for (const Chunk& c : t.Chunks) {
      // Counts decoded bytes, while the next line counts stored ones; zero and free chunks add to
      // neither. A zlib chunk of 8 sectors packed into 100 bytes adds 8 * kSectorSize here and 100
      // there.
      if (c.Type != kChunkZero && c.Type != kChunkFree) nonempty += c.SectorCount * kSectorSize;
      if (c.Type != kChunkZero && c.Type != kChunkFree) packed += c.Length;
    }
    // Nodes put into a dictionary or array belong to it from then on, so only the outermost ones
    // are held in a Plist.
    plist_t p = plist_new_dict();
    plist_dict_set_item(p, "partition-number", plist_new_uint(i + 1));
    plist_dict_set_item(p, "partition-name", plist_new_string(t.Name.c_str()));
    plist_dict_set_item(p, "partition-hint", plist_new_string(PartitionHint(t.Name).c_str()));
    plist_dict_set_item(p, "partition-start", plist_new_uint(t.FirstSector));
    plist_dict_set_item(p, "partition-length", plist_new_uint(t.SectorCount));
    plist_dict_set_item(p, "synthesized", plist_new_bool(0));
    plist_t fs = plist_new_dict();
    const std::string kind = FilesystemOf(f, t);
    // The file system's name is the key; a partition with no known signature keeps an empty
    // dictionary.
    if (!kind.empty()) plist_dict_set_item(fs, kind.c_str(), plist_new_string(""));
    plist_dict_set_item(p, "partition-filesystems", fs);
    plist_array_append_item(parts.get(), p);
  }
  Plist root(plist_new_dict());
  plist_t r = root.get();
  plist_dict_set_item(r, "Format", plist_new_string(format.c_str()));
  plist_dict_set_item(r, "Format Description", plist_new_string(FormatDescription(format).c_str()));
  plist_dict_set_item(r, "Checksum Type", plist_new_string(checksummed ? "CRC32" : "none"));
  plist_t props = plist_new_dict();
  plist_dict_set_item(props, "Checksummed", plist_new_bool(checksummed));
  plist_dict_set_item(props, "Compressed", plist_new_bool(format != "UDRO"));
  plist_dict_set_item(props, "Encrypted", plist_new_bool(0));
  plist_dict_set_item(props, "Partitioned", plist_new_bool(img.Tables.size() > 1));
  plist_dict_set_item(props, "Software License Agreement", plist_new_bool(HasLPic(img)));
  plist_dict_set_item(r, "Properties", props);
  plist_t size = plist_new_dict();
  plist_dict_set_item(size, "Compressed Bytes", plist_new_uint(packed));
  plist_dict_set_item(size, "Total Bytes", plist_new_uint(img.SectorCount * kSectorSize));
  plist_dict_set_item(size, "Total Non-Empty Bytes", plist_new_uint(nonempty));
  plist_dict_set_item(size, "Sector Count", plist_new_uint(img.SectorCount));
  plist_dict_set_item(r, "Size Information", size);
  plist_t pdict = plist_new_dict();
  plist_dict_set_item(pdict, "partition-scheme", plist_new_string(img.Tables.size() > 1 ? "Apple" : "none"));
  plist_dict_set_item(pdict, "block-size", plist_new_uint(kSectorSize));
  // Ownership moves to pdict here; a Plist that still held the array would free it a second time.
  plist_dict_set_item(pdict, "partitions", parts.release());
  plist_dict_set_item(r, "partitions", pdict);
  Print(r);
}

void UdifDerez(const Args& a) {
  if (a.rest.size() != 1 || a.flags != std::vector<std::string>{"-xml"} || !a.values.empty()) {
    throw core::New("usage: hdiutil udifderez -xml <image>");
  }
  core::io::OsFile f;
  Image img = Load(a.rest[0], f);
  Plist root = ParsePlist(img.ResourceFork);
  // The node is borrowed from root. It is not null, since Read has already refused an image whose
  // property list lacks this dictionary.
  Print(DictOf(root.get(), "resource-fork", PLIST_DICT));
}

// The agreement is accepted by a line beginning with "Y" on standard input.
bool AskAgreement() {
  fmt::print(stderr, "This disk image carries a license agreement. Agree Y/N? ");
  std::fflush(stderr);
  char c = 0;
  ssize_t n;
  do {
    // Reads single bytes past leading blanks and line ends, so "\n yes" agrees. End of input or a
    // failed read leaves n other than 1 and counts as a refusal.
    n = ::read(0, &c, 1);
  } while (n == 1 && (c == ' ' || c == '\t' || c == '\n' || c == '\r'));
  fmt::print(stderr, "\n");
  return n == 1 && (c == 'Y' || c == 'y');
}

void Attach(const Args& a) {
  Only(a, {"-plist", "-nobrowse", "-noverify", "-noautofsck", "-noautoopen", "-readonly", "-noidme"});
  auto mp = a.values.find("-mountpoint");
  if (a.rest.size() != 1 || mp == a.values.end()) {
    throw core::New("usage: hdiutil attach [options] -mountpoint <folder> <image>");
  }
  if (auto m = a.values.find("-mount"); m != a.values.end() && m->second != "required") {
    throw core::Errorf("-mount {} is not supported", m->second);
  }
  // The qualifier is needed: the bare name would find the verb function of this unnamed namespace,
  // which hides the one from mount.h.
  const AttachResult r = standin::Attach(a.rest[0], mp->second, AskAgreement);
  Plist root(plist_new_dict());
  plist_t list = plist_new_array();
  plist_t e = plist_new_dict();
  plist_dict_set_item(e, "content-hint", plist_new_string(r.Hint.c_str()));
  // The volume is a tree of plain files with no device behind it, so this entry is the same for
  // each attach.
  plist_dict_set_item(e, "dev-entry", plist_new_string("/dev/disk-standin"));
  plist_dict_set_item(e, "mount-point", plist_new_string(r.MountPoint.c_str()));
  plist_dict_set_item(e, "potentially-mountable", plist_new_bool(1));
  plist_dict_set_item(e, "unmapped-content-hint", plist_new_string(r.Hint.c_str()));
  plist_dict_set_item(e, "volume-kind", plist_new_string(r.Kind.c_str()));
  plist_array_append_item(list, e);
  plist_dict_set_item(root.get(), "system-entities", list);
  Print(root.get());
}

void Detach(const Args& a) {
  Only(a, {});
  if (a.rest.size() != 1 || !a.values.empty()) throw core::New("usage: hdiutil detach <mount point>");
  standin::Detach(a.rest[0]);
  fmt::print("\"{}\" ejected.\n", a.rest[0]);
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  try {
    // Split runs before the verb is looked at, so an option lacking its value is reported even for
    // an unknown verb.
    const Args a = Split(argc, argv);
    if (verb == "imageinfo") {
      ImageInfo(a);
    } else if (verb == "udifderez") {
      UdifDerez(a);
    } else if (verb == "attach") {
      Attach(a);
    } else if (verb == "detach") {
      Detach(a);
    } else {
      throw core::New(verb.empty() ? "no verb given" : fmt::format("unknown verb \"{}\"", verb));
    }
  } catch (const core::Error& e) {
    fmt::print(stderr, "hdiutil: {} failed - {}\n", verb.empty() ? "command" : verb, e.what());
    return 1;
  }
  return 0;
}

}  // namespace plover::hdiutil::standin
