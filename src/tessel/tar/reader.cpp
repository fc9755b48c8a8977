/*
 * Reads tar archives entry by entry. Next skips what is left of the previous entry, reads a header
 * block, folds PAX and GNU long-name entries into the real entry that follows, and sets up curr,
 * from which Read and SkipHole then serve the data. Stored bytes are counted in curr.nb, apart
 * from the logical position that sparse entries keep in curr.pos. A core::Error caught in Next or
 * Read is kept in err and thrown again by later calls.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "core/io/path.h"
#include "tessel/tar/reader_impl.h"

namespace tessel::tar {
namespace {

using core::io::ByteSpan;

[[noreturn]] void ThrowHeader() { throw ErrHeader(); }

// Signed decimal as Go's strconv.ParseInt(s, 10, 64) reads it.
bool ParseDecimal(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Rejects empty text and a sign without digits.
  if (s.empty()) return false;
  uint64_t x = 0;
  // The negative side reaches one further, to 2^63, so the lowest int64 value can be read.
  const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // The bound is rearranged so that x * 10 cannot overflow. For a positive number with x =
    // 922337203685477580, a last digit of 7 passes and 8 fails.
    if (x > (limit - uint64_t(c - '0')) / 10) return false;
    x = x * 10 + uint64_t(c - '0');
  }
  *out = neg ? static_cast<int64_t>(0 - x) : static_cast<int64_t>(x);
  return true;
}

// For numbers that must be present and valid: empty text is a header error as well.
int64_t MustDecimal(std::string_view s) {
  int64_t v = 0;
  if (!ParseDecimal(s, &v)) ThrowHeader();
  return v;
}

// Fills buf as far as the input allows; the count is below buf.size() only
// at the end of the input.
size_t ReadUpTo(core::io::Reader& r, ByteSpan buf) {
  size_t n = 0;
  while (n < buf.size()) {
    size_t k = r.Read(buf.subspan(n));
    // Short reads just go round again; a count of zero is taken as the end of the input.
    if (k == 0) break;
    n += k;
  }
  return n;
}

ByteSpan AsSpan(Block& b) { return {reinterpret_cast<std::byte*>(b.bytes.data()), kBlockSize}; }

// The meta-data limit, as a header error that names it.
[[noreturn]] void ThrowTooLarge(int64_t size) {
  throw core::WithCause(fmt::format("archive/tar: meta data of {} bytes is over the limit of {} bytes",
                                    size, kMaxMetaBytes),
                        ErrHeader());
}

core::Time UnixLocal(int64_t sec, int64_t nsec = 0) { return core::Time::FromUnix(sec, nsec).Local(); }

// Walks a sparse array (24-byte nodes, then the extension flag) into sp;
// returns the flag.
bool WalkSparseArray(std::string_view array, std::deque<SparseEntry>* sp) {
  // Integer division leaves out the flag byte: 97 bytes give 4 nodes with the flag at 96, and 505
  // give 21 with the flag at 504.
  const size_t max_entries = array.size() / kSparseNodeSize;
  Parser p;
  for (size_t i = 0; i < max_entries; ++i) {
    std::string_view node = array.substr(i * kSparseNodeSize, kSparseNodeSize);
    // A node starting with NUL ends the list early; the flag after the last slot is still read.
    if (node[0] == '\0') break;
    int64_t off = p.ParseNumeric(node.substr(0, 12));
    int64_t len = p.ParseNumeric(node.substr(12, 12));
    if (p.Failed()) ThrowHeader();
    sp->push_back({off, len});
  }
  return array[max_entries * kSparseNodeSize] != '\0';
}

}  // namespace

// Digits after the ninth are cut off and missing ones count as zero, so "1.5" gives 500,000,000
// ns. The sign is taken from the text, not from secs, because "-0.5" has secs = 0 and must still
// give -500,000,000 ns.
core::Time ParsePAXTime(std::string_view text) {
  size_t dot = text.find('.');
  std::string_view ss = text.substr(0, dot);
  int64_t secs = MustDecimal(ss);
  if (dot == std::string_view::npos) return UnixLocal(secs);
  std::string_view sn = text.substr(dot + 1);
  if (!std::all_of(sn.begin(), sn.end(), [](char c) { return c >= '0' && c <= '9'; })) ThrowHeader();
  int64_t nsecs = 0;
  for (size_t i = 0; i < 9; ++i) nsecs = nsecs * 10 + (i < sn.size() ? sn[i] - '0' : 0);
  return UnixLocal(secs, (!ss.empty() && ss[0] == '-') ? -nsecs : nsecs);
}

// Splits records of the form "length key=value", each ended by a newline, where the length counts
// the whole record including its own digits. For "11 path=ab" plus newline, sp is 2, the record
// text runs from 3 up to 10, and byte 10 has to be the newline.
PAXRecords ParsePAX(std::string_view s) {
  PAXRecords recs;
  std::vector<std::string_view> sparse;
  while (!s.empty()) {
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) ThrowHeader();
    int64_t n = 0;
    // The smallest record has five bytes: one digit, the space, a one-letter key, "=" and the
    // newline. The upper bound keeps s[last] inside the text.
    if (!ParseDecimal(s.substr(0, sp), &n) || n < 5 || n > static_cast<int64_t>(s.size())) ThrowHeader();
    // Room for the digits, the space and the final newline.
    const int64_t after_space = static_cast<int64_t>(sp) + 1, last = n - 1;
    // Leading zeros can make the number longer than the record it announces; without this test the
    // length below would be negative.
    if (after_space >= last) ThrowHeader();
    std::string_view rec = s.substr(after_space, last - after_space);
    if (s[last] != '\n') ThrowHeader();
    s.remove_prefix(n);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos) ThrowHeader();
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    // These two keys repeat for each fragment, so a map would keep just the last pair. They are
    // gathered in order instead and must alternate, offset first; a comma inside a value would
    // shift the fields once they are joined.
    if (key == "GNU.sparse.offset" || key == "GNU.sparse.numbytes") {
      const bool want_offset = sparse.size() % 2 == 0;
      if (want_offset != (key == "GNU.sparse.offset") || value.find(',') != std::string_view::npos) {
        ThrowHeader();
      }
      sparse.push_back(value);
    } else if (value.empty()) {
      // An empty value withdraws an earlier record of the same key.
      recs.erase(std::string(key));
    } else {
      recs[std::string(key)] = std::string(value);
    }
  }
  // Brings the repeated pairs into the comma-separated form, such as "0,5,10,5", so that
  // HandleSparseFile parses a single layout for both.
  if (!sparse.empty()) {
    std::string map;
    for (size_t i = 0; i < sparse.size(); ++i) {
      if (i > 0) map += ',';
      map += sparse[i];
    }
    recs["GNU.sparse.map"] = std::move(map);
  }
  return recs;
}

// Records override the fields of the header block. Other keys are passed over, among them the
// GNU.sparse ones, which HandleSparseFile looks up itself.
void MergePAX(Header* h, const PAXRecords& pax) {
  static constexpr std::string_view kXattr = "SCHILY.xattr.";
  for (const auto& [k, v] : pax) {
    if (k == "path") {
      h->Name = v;
    } else if (k == "linkpath") {
      h->Linkname = v;
    } else if (k == "uname") {
      h->Uname = v;
    } else if (k == "gname") {
      h->Gname = v;
    } else if (k == "uid") {
      h->Uid = MustDecimal(v);
    } else if (k == "gid") {
      h->Gid = MustDecimal(v);
    } else if (k == "size") {
      h->Size = MustDecimal(v);
    } else if (k == "atime") {
      h->AccessTime = ParsePAXTime(v);
    } else if (k == "mtime") {
      h->ModTime = ParsePAXTime(v);
    } else if (k == "ctime") {
      h->ChangeTime = ParsePAXTime(v);
    } else if (k.starts_with(kXattr)) {
      if (!h->Xattrs) h->Xattrs.emplace();
      (*h->Xattrs)[k.substr(kXattr.size())] = v;
    }
  }
}

// Fragments must be in order, must not overlap and must end within total; touching and empty ones
// are allowed. With total 100, {0,10},{10,5} passes and {0,10},{9,5} fails.
void CheckSparseMap(const std::deque<SparseEntry>& sp, int64_t total) {
  if (total < 0) ThrowHeader();
  int64_t prev_end = 0;
  for (const SparseEntry& e : sp) {
    // The overflow test has to come before the sum it protects.
    if (e.offset < 0 || e.num_bytes < 0 || e.offset > std::numeric_limits<int64_t>::max() - e.num_bytes ||
        e.offset + e.num_bytes > total || prev_end > e.offset) {
      ThrowHeader();
    }
    prev_end = e.offset + e.num_bytes;
  }
}

// --- Reader ---

Reader::Reader(core::io::Reader& input) : rep_(std::make_unique<Rep>()) { rep_->r = &input; }
// Defined here because destroying the owned Rep needs its complete type.
Reader::~Reader() = default;
std::optional<Header> Reader::Next() { return rep_->Next(); }
size_t Reader::Read(ByteSpan buf) { return rep_->Read(buf); }
int64_t Reader::SkipHole() { return rep_->SkipHole(); }

std::optional<Header> Reader::Rep::Next() {
  if (err) throw *err;
  if (ended) return std::nullopt;
  try {
    // Lives across the loop, so records from several leading entries add up until the real entry
    // is reached.
    PAXRecords pax;
    Header h;
    for (;;) {
      if (!SkipUnread() || !ReadHeader(&h)) {
        ended = true;
        return std::nullopt;
      }
      // Sets curr and pad for meta-data entries too: ReadMetaData reads through them, and
      // SkipUnread uses them on the next round.
      HandleRegularFile(h);
      if (h.Typeflag == kTypeXHeader) {
        pax = ParsePAX(ReadMetaData());  // replaces what came before
        continue;
      }
      if (h.Typeflag == kTypeGNULongName || h.Typeflag == kTypeGNULongLink) {
        std::string data = ReadMetaData();
        // Stored under the PAX key so that MergePAX applies it like a record; the text ends at its
        // first NUL.
        pax[h.Typeflag == kTypeGNULongName ? "path" : "linkpath"] = Parser::ParseString(data);
        continue;
      }
      break;
    }
    MergePAX(&h, pax);
    HandleRegularFile(h);  // the records may have changed Size
    // Has to follow HandleRegularFile: it may replace h.Size by the logical size, while curr.nb
    // must keep the stored size.
    HandleSparseFile(&h, pax);
    return h;
  } catch (const core::Error& e) {
    err = e;
    throw;
  }
}

// Passes over the rest of the current entry's stored data and then its padding. Missing data
// throws, but missing padding returns false, which Next treats as the end of the archive.
bool Reader::Rep::SkipUnread() {
  int64_t data = curr.nb;
  const int64_t padding = pad;
  curr = DataReader{};
  pad = 0;
  // One byte is always left to be read, so seeking pays only from two bytes up. With 1,000 bytes
  // unread and 24 of padding, it seeks 999, reads 1 and then reads the 24.
  if (auto* seeker = dynamic_cast<core::io::Seeker*>(r); seeker != nullptr && data > 1) {
    bool can_seek = true;
    try {
      // A seek by zero moves nothing and shows whether the input, though of a Seeker type, can
      // really seek.
      seeker->Seek(0, core::io::Whence::kCurrent);
    } catch (const core::Error&) {
      can_seek = false;
    }
    if (can_seek) {
      // Land one byte short, so that reading it tells whether the data
      // really is there.
      seeker->Seek(data - 1, core::io::Whence::kCurrent);
      data = 1;
    }
  }
  std::array<std::byte, 16384> scratch;
  auto discard = [&](int64_t n) {
    while (n > 0) {
      size_t k = r->Read(ByteSpan(scratch).first(static_cast<size_t>(std::min<int64_t>(n, scratch.size()))));
      if (k == 0) return false;
      n -= static_cast<int64_t>(k);
    }
    return true;
  };
  if (!discard(data)) throw core::ErrUnexpectedEOF();
  return discard(padding);
}

// Returns false at the end of the archive: no more input, two zero blocks, or a single zero block
// with nothing after it. A zero block followed by anything else is a header error. *out is set
// only on success.
bool Reader::Rep::ReadHeader(Header* out) {
  size_t n = ReadUpTo(*r, AsSpan(blk));
  if (n == 0) return false;
  if (n < kBlockSize) throw core::ErrUnexpectedEOF();
  if (blk.IsZero()) {
    n = ReadUpTo(*r, AsSpan(blk));
    if (n == 0) return false;
    if (n < kBlockSize) throw core::ErrUnexpectedEOF();
    if (blk.IsZero()) return false;
    ThrowHeader();
  }
  const Format format = blk.GetFormat();
  if (format == Format::kUnknown) ThrowHeader();

  // Shared by the mandatory numeric fields; its failure flag is sticky and is looked at once,
  // after the last field.
  Parser p;
  Header h;
  h.Name = Parser::ParseString(blk.Get(kName));
  h.Mode = p.ParseNumeric(blk.Get(kMode));
  h.Uid = p.ParseNumeric(blk.Get(kUid));
  h.Gid = p.ParseNumeric(blk.Get(kGid));
  h.Size = p.ParseNumeric(blk.Get(kSize));
  h.ModTime = UnixLocal(p.ParseNumeric(blk.Get(kModTime)));
  h.Typeflag = static_cast<uint8_t>(blk.bytes[kTypeflag.off]);
  h.Linkname = Parser::ParseString(blk.Get(kLinkname));
  if (format != Format::kV7) {
    h.Uname = Parser::ParseString(blk.Get(kUname));
    h.Gname = Parser::ParseString(blk.Get(kGname));
    if (h.Typeflag == kTypeChar || h.Typeflag == kTypeBlock) {
      h.Devmajor = p.ParseNumeric(blk.Get(kDevmajor));
      h.Devminor = p.ParseNumeric(blk.Get(kDevminor));
    }
    std::string prefix;
    if (format == Format::kGNU) {
      // GNU times are optional: a bad one is left unset, not reported.
      auto gnu_time = [&](Field f, core::Time* t) {
        std::string_view field = blk.Get(f);
        if (field[0] == '\0') return;
        // A parser of its own keeps a bad time from failing the whole header through p.
        Parser own;
        int64_t v = own.ParseNumeric(field);
        if (!own.Failed()) *t = UnixLocal(v);
      };
      gnu_time(kAccessTimeGNU, &h.AccessTime);
      gnu_time(kChangeTimeGNU, &h.ChangeTime);
    } else if (format == Format::kSTAR) {
      prefix = Parser::ParseString(blk.Get(kPrefixSTAR));
      h.AccessTime = UnixLocal(p.ParseNumeric(blk.Get(kAccessTimeSTAR)));
      h.ChangeTime = UnixLocal(p.ParseNumeric(blk.Get(kChangeTimeSTAR)));
    } else {
      prefix = Parser::ParseString(blk.Get(kPrefixUSTAR));
    }
    // A prefix "a/b" and a name "c" give "a/b/c". For GNU the prefix stays empty, because those
    // bytes hold its times.
    if (!prefix.empty()) h.Name = prefix + "/" + h.Name;
  }
  if (p.Failed()) ThrowHeader();
  *out = std::move(h);
  return true;
}

// Points curr at the entry's stored data and works out the padding to the next block. Next calls
// it again after merging records, so it sets everything afresh.
void Reader::Rep::HandleRegularFile(const Header& h) {
  int64_t size = h.Size;
  if (h.Typeflag >= kTypeLink && h.Typeflag <= kTypeFifo) size = 0;  // header-only types
  if (size < 0) ThrowHeader();
  // A size of 1,000 needs 24 bytes. The outer modulo turns 512 into 0 for a size that already
  // fills its blocks.
  pad = (kBlockSize - size % static_cast<int64_t>(kBlockSize)) % static_cast<int64_t>(kBlockSize);
  curr = DataReader{};
  curr.kind = kCurrRegular;
  curr.nb = size;
}

std::string Reader::Rep::ReadMetaData() {
  // Checked before the string is allocated, since the size is just a claim made by the header.
  if (curr.nb > kMaxMetaBytes) ThrowTooLarge(curr.nb);
  std::string data(static_cast<size_t>(curr.nb), '\0');
  ByteSpan buf(reinterpret_cast<std::byte*>(data.data()), data.size());
  size_t n = 0;
  while (n < buf.size()) {
    size_t k = ReadStored(buf.subspan(n));
    if (k == 0) throw core::ErrUnexpectedEOF();
    n += k;
  }
  return data;
}

// Finds the entry's fragment map, if it has one, and switches curr from regular to sparse.
// Afterwards h->Size is the logical size where the entry gives one, and curr.nb counts the stored
// fragment bytes.
void Reader::Rep::HandleSparseFile(Header* h, const PAXRecords& pax) {
  std::optional<std::deque<SparseEntry>> map;
  if (h->Typeflag == kTypeGNUSparse) {
    // Old GNU format: the map is in the header and in extension blocks that
    // precede the data.
    if (blk.GetFormat() != Format::kGNU) ThrowHeader();
    Parser p;
    h->Size = p.ParseNumeric(blk.Get(kRealSizeGNU));
    if (p.Failed()) ThrowHeader();
    map.emplace();
    bool extended = WalkSparseArray(blk.Get(kSparseGNU), &*map);
    int64_t extension_bytes = 0;
    while (extended) {
      Block ext;
      extension_bytes += kBlockSize;
      if (extension_bytes > kMaxMetaBytes) ThrowTooLarge(extension_bytes);
      // Read straight from the input, because extension blocks are not part of the size counted in
      // curr.nb.
      if (ReadUpTo(*r, AsSpan(ext)) < kBlockSize) throw core::ErrUnexpectedEOF();
      extended = WalkSparseArray(ext.Get(kSparseExtension), &*map);
    }
  } else {
    auto find = [&](const char* key) -> const std::string* {
      auto it = pax.find(key);
      return it == pax.end() ? nullptr : &it->second;
    };
    std::string version;
    const std::string *major = find("GNU.sparse.major"), *minor = find("GNU.sparse.minor");
    // The order decides: explicit version numbers win, then name with map, and a size alone comes
    // last.
    if (major && minor) {
      version = *major + "." + *minor;
    } else if (find("GNU.sparse.name") && find("GNU.sparse.map")) {
      version = "0.1";
    } else if (find("GNU.sparse.size")) {
      version = "0.0";
    }
    // Without a known version the entry stays a regular one and its stored bytes are returned as
    // they are.
    if (version != "0.0" && version != "0.1" && version != "1.0") return;
    if (const std::string* name = find("GNU.sparse.name")) h->Name = *name;
    const std::string* size = find("GNU.sparse.size");
    if (!size) size = find("GNU.sparse.realsize");
    if (size) h->Size = MustDecimal(*size);
    auto check_count = [](int64_t n) {
      // Half the maximum, so that 2 * n below cannot overflow.
      if (n < 0 || n > std::numeric_limits<int64_t>::max() / 2) ThrowHeader();
    };
    map.emplace();
    if (version == "1.0") {
      // The map leads the entry's data, in whole blocks, one number a line.
      std::string buf;
      size_t cursor = 0;
      int64_t newlines = 0;
      // Reads whole blocks until at least `lines` unused newlines are buffered. For a map "1",
      // "0", "5", one a line, the first block brings three; the count uses one, so feed(2) reads
      // nothing more. What follows the last number in its block is dropped, and the data starts
      // with the next block.
      auto feed = [&](int64_t lines) {
        while (newlines < lines) {
          if (static_cast<int64_t>(buf.size()) + static_cast<int64_t>(kBlockSize) > kMaxMetaBytes) {
            ThrowTooLarge(static_cast<int64_t>(buf.size() + kBlockSize));
          }
          Block b;
          ByteSpan span = AsSpan(b);
          size_t n = 0;
          while (n < span.size()) {
            // Going through ReadStored takes the map's blocks off curr.nb, which leaves the
            // fragment bytes.
            size_t k = ReadStored(span.subspan(n));
            if (k == 0) throw core::ErrUnexpectedEOF();
            n += k;
          }
          buf.append(b.bytes.data(), kBlockSize);
          newlines += std::count(b.bytes.begin(), b.bytes.end(), '\n');
        }
      };
      // Needs a newline already brought in by feed. The view points into buf, so it must be used
      // before the next feed appends to it.
      auto token = [&]() {
        --newlines;
        size_t nl = buf.find('\n', cursor);
        std::string_view t(buf.data() + cursor, nl - cursor);
        cursor = nl + 1;
        return t;
      };
      feed(1);
      int64_t n = MustDecimal(token());
      check_count(n);
      feed(2 * n);
      for (int64_t i = 0; i < n; ++i) {
        int64_t off = 0, len = 0;
        bool ok = ParseDecimal(token(), &off);
        ok = ParseDecimal(token(), &len) && ok;
        if (!ok) ThrowHeader();
        map->push_back({off, len});
      }
    } else {
      const std::string* count = find("GNU.sparse.numblocks");
      // A missing count becomes empty text, which MustDecimal rejects.
      int64_t n = MustDecimal(count ? std::string_view(*count) : std::string_view());
      check_count(n);
      const std::string* text = find("GNU.sparse.map");
      std::string_view rest = text ? std::string_view(*text) : std::string_view();
      std::vector<std::string_view> fields;
      for (;;) {
        size_t comma = rest.find(',');
        fields.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
        // Stops as soon as there are too many fields: for n = 1, "0,5,10,5" is split into three,
        // which already fails the test below.
        if (static_cast<int64_t>(fields.size()) > 2 * n) break;
      }
      if (static_cast<int64_t>(fields.size()) != 2 * n) ThrowHeader();
      for (int64_t i = 0; i < n; ++i) {
        map->push_back({MustDecimal(fields[2 * i]), MustDecimal(fields[2 * i + 1])});
      }
    }
  }
  // ReadData relies on this order and these bounds, so the map is checked before curr takes it
  // over.
  CheckSparseMap(*map, h->Size);
  curr.kind = kCurrSparse;
  curr.sp = std::move(*map);
  curr.pos = 0;
  curr.total = h->Size;
}

// Returns 0 at the end of the entry, as well as for an empty buffer.
size_t Reader::Rep::Read(ByteSpan buf) {
  if (err) throw *err;
  if (ended || curr.kind == kCurrNone || buf.empty()) return 0;
  try {
    return ReadData(buf);
  } catch (const core::Error& e) {
    err = e;
    throw;
  }
}

// Asks for no more than curr.nb, so a read cannot run into the padding or the next header. buf
// must not be empty while data is left: a count of zero is taken as a truncated archive.
size_t Reader::Rep::ReadStored(ByteSpan buf) {
  if (curr.nb == 0) return 0;
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), curr.nb));
  size_t n = r->Read(buf.first(want));
  curr.nb -= static_cast<int64_t>(n);
  if (n == 0) throw core::ErrUnexpectedEOF();
  return n;
}

// Afterwards the first fragment, if there is one, ends beyond curr.pos, so a read inside it wants
// at least one byte.
void Reader::Rep::DropPassed() {
  auto& sp = curr.sp;
  // Empty fragments, and any a resumed state has already passed, go.
  while (!sp.empty() && (sp.front().num_bytes == 0 || sp.front().offset + sp.front().num_bytes <= curr.pos)) {
    sp.pop_front();
  }
}

// Moves over the hole at the current position without producing its zeros and returns its length,
// or 0 when data comes next. With total 100 and one fragment {20,10}, it returns 20; once the 10
// bytes are read, it returns 70.
int64_t Reader::Rep::SkipHole() {
  if (err) throw *err;
  if (ended || curr.kind != kCurrSparse) return 0;
  DropPassed();
  const int64_t upto = curr.sp.empty() ? curr.total : curr.sp.front().offset;
  if (curr.pos >= upto) return 0;
  const int64_t n = upto - curr.pos;
  curr.pos = upto;
  return n;
}

// Serves one stretch per call, either zeros from a hole or bytes from a fragment, so a count below
// the buffer size does not mean the end.
size_t Reader::Rep::ReadData(ByteSpan buf) {
  if (curr.kind == kCurrRegular) return ReadStored(buf);
  auto& sp = curr.sp;
  DropPassed();
  auto zeros = [&](int64_t upto) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), upto - curr.pos));
    std::memset(buf.data(), 0, n);
    curr.pos += static_cast<int64_t>(n);
    return n;
  };
  if (sp.empty()) return curr.pos < curr.total ? zeros(curr.total) : 0;  // trailing hole
  const SparseEntry& f = sp.front();
  if (curr.pos < f.offset) return zeros(f.offset);
  const int64_t end = f.offset + f.num_bytes;
  if (curr.nb == 0) throw core::ErrUnexpectedEOF();  // stored data ends inside the fragment
  // Capped at the fragment's end, because the stored bytes after it belong to a later logical
  // offset.
  size_t n = ReadStored(buf.first(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), end - curr.pos))));
  curr.pos += static_cast<int64_t>(n);
  // f refers to the popped element and must not be used after this; end was copied beforehand.
  if (curr.pos == end) sp.pop_front();
  return n;
}

// --- File information ---

core::io::FileMode HeaderFileMode(const Header& h) {
  using namespace core::io;
  FileMode mode = static_cast<uint32_t>(h.Mode) & 0777;
  if (h.Mode & 04000) mode |= kModeSetuid;
  if (h.Mode & 02000) mode |= kModeSetgid;
  if (h.Mode & 01000) mode |= kModeSticky;
  // Just the bits above the permissions are compared. A mode of 0100644 leaves 0100000, which
  // falls to the default and adds no type bit.
  switch (h.Mode & ~int64_t{07777}) {
    case 040000: mode |= kModeDir; break;
    case 010000: mode |= kModeNamedPipe; break;
    case 0120000: mode |= kModeSymlink; break;
    case 060000: mode |= kModeDevice; break;
    case 020000: mode |= kModeDevice | kModeCharDevice; break;
    case 0140000: mode |= kModeSocket; break;
    default: break;
  }
  // Adds to what the mode bits gave, so an entry whose mode holds bare permissions still gets its
  // type.
  switch (h.Typeflag) {
    case kTypeSymlink: mode |= kModeSymlink; break;
    case kTypeChar: mode |= kModeDevice | kModeCharDevice; break;
    case kTypeBlock: mode |= kModeDevice; break;
    case kTypeDir: mode |= kModeDir; break;
    case kTypeFifo: mode |= kModeNamedPipe; break;
    default: break;
  }
  return mode;
}

core::io::FileInfo Header::FileInfo() const {
  const core::io::FileMode mode = HeaderFileMode(*this);
  // Directory entries commonly end in a slash, so their names are cleaned before the last element
  // is taken.
  std::string name(mode.IsDir() ? core::io::BaseName(core::io::CleanPath(Name)) : core::io::BaseName(Name));
  return core::io::FileInfo(std::move(name), Size, mode, ModTime);
}

}  // namespace tessel::tar
