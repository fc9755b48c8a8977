/*
 * Turns a container into protobuf bytes, a listing and a compact text form, and reads the bytes
 * back. Encoding goes through AddEntry and WriteHead for each record; decoding goes through
 * ReadRecord, which handles path and mode itself and hands other fields to a callback. Unmarshal
 * then checks each finished record before keeping it, and every refusal leaves through Malformed,
 * so callers see one error form. Both directions share the field numbers below.
 */
#include "quarn/tlc/container.h"

#include <fmt/format.h>

#include <protozero/pbf_reader.hpp>
#include <protozero/pbf_writer.hpp>

#include "core/error.h"
#include "core/io/mode.h"
#include "webrig/progress/format.h"

namespace quarn::tlc {

namespace {

std::string ModeString(uint32_t mode) { return core::io::FileMode(mode).String(); }

// Field numbers of the container schema.
enum : protozero::pbf_tag_type {
  kContainerFiles = 1,
  kContainerDirs = 2,
  kContainerSymlinks = 3,
  kContainerSize = 16,
  kPath = 1,
  kMode = 2,
  kFileSize = 3,
  kFileOffset = 4,
  // Numbers count per message, so a link's dest and a file's size can both be 3, just as path and
  // the file list are both 1.
  kSymlinkDest = 3,
};

// Writes the two fields that all three record types share. A field left out here reads back as the
// default of the struct, so the round trip loses nothing.
void WriteHead(protozero::pbf_writer& w, const std::string& path, uint32_t mode) {
  if (!path.empty()) w.add_string(kPath, path);
  if (mode != 0) w.add_uint32(kMode, mode);
}

[[noreturn]] void Malformed(std::string_view why) {
  throw core::Errorf("tlc: malformed container: {}", why);
}

// Reads one record field by field. `extra` gets each field that is not a path or mode of the
// expected wire type: it must either consume the value and return true, or leave the reader alone
// and return false so that the value is skipped here. A field that occurs twice keeps its last
// value.
template <typename Record, typename Extra>
Record ReadRecord(protozero::pbf_reader r, Extra&& extra) {
  Record rec;
  while (r.next()) {
    if (r.tag() == kPath && r.wire_type() == protozero::pbf_wire_type::length_delimited) {
      rec.Path = std::string(r.get_view());
    } else if (r.tag() == kMode && r.wire_type() == protozero::pbf_wire_type::varint) {
      rec.Mode = r.get_uint32();
    } else if (!extra(rec, r)) {
      r.skip();
    }
  }
  return rec;
}

bool IsVarint(const protozero::pbf_reader& r) {
  return r.wire_type() == protozero::pbf_wire_type::varint;
}

// Quotes a string for the text form. Bytes outside printable ASCII become three octal digits, so a
// line break (10) turns into \012; the fixed width keeps a digit that follows from being read as
// part of the escape. Taking bytes as unsigned keeps those from 0x80 up positive when formatted.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch >= 0x7f) {
      out += fmt::format("\\{:03o}", ch);
    } else {
      out += static_cast<char>(ch);
    }
  }
  out += '"';
}

}  // namespace

std::string File::ToString() const {
  // The padding applies to the formatted size as a whole, unit included: "12 B" gets six spaces in
  // front to fill its 10 columns.
  return fmt::format("{} {:>10} {}", ModeString(Mode), webrig::progress::FormatBytes(Size), Path);
}

std::string Dir::ToString() const { return fmt::format("{} {:>10} {}/", ModeString(Mode), "-", Path); }

std::string Symlink::ToString() const {
  return fmt::format("{} {:>10} {} -> {}", ModeString(Mode), "-", Path, Dest);
}

void Container::Reset() { *this = Container(); }

std::string Container::Stats() const {
  return fmt::format("{} files, {} dirs, {} symlinks", Files.size(), Dirs.size(), Symlinks.size());
}

std::string Container::String() const {
  return fmt::format("{} ({})", webrig::progress::FormatBytes(Size), Stats());
}

bool Container::IsSingleFile() const {
  return Files.size() == 1 && Dirs.empty() && Symlinks.empty();
}

void Container::Print(const LineFunc& out) const {
  for (const auto& d : Dirs) out(d.ToString());
  for (const auto& l : Symlinks) out(l.ToString());
  for (const auto& f : Files) out(f.ToString());
}

// Each entry is encoded on its own and then added: a nested writer drops a
// message that ends up empty, and an all-zero entry would then vanish and
// shift the indices of the entries after it.
template <typename Fn>
void AddEntry(protozero::pbf_writer& parent, uint32_t tag, std::string& scratch, Fn&& fill) {
  scratch.clear();
  {
    // The inner block ends this writer before `scratch` is copied into the parent.
    protozero::pbf_writer m(scratch);
    fill(m);
  }
  parent.add_message(tag, scratch);
}

// Appends to `out` and keeps what it already holds. The order is fixed as files, dirs, links,
// size, so equal containers give equal bytes.
void MarshalTo(const Container& c, std::string& out) {
  protozero::pbf_writer w(out);
  std::string scratch;
  for (const auto& f : c.Files) {
    AddEntry(w, kContainerFiles, scratch, [&](protozero::pbf_writer& m) {
      WriteHead(m, f.Path, f.Mode);
      if (f.Size != 0) m.add_int64(kFileSize, f.Size);
      if (f.Offset != 0) m.add_int64(kFileOffset, f.Offset);
    });
  }
  for (const auto& d : c.Dirs) {
    AddEntry(w, kContainerDirs, scratch, [&](protozero::pbf_writer& m) { WriteHead(m, d.Path, d.Mode); });
  }
  for (const auto& l : c.Symlinks) {
    AddEntry(w, kContainerSymlinks, scratch, [&](protozero::pbf_writer& m) {
      WriteHead(m, l.Path, l.Mode);
      if (!l.Dest.empty()) m.add_string(kSymlinkDest, l.Dest);
    });
  }
  if (c.Size != 0) w.add_int64(kContainerSize, c.Size);
}

std::string Marshal(const Container& c) {
  std::string out;
  MarshalTo(c, out);
  return out;
}

Container Unmarshal(core::io::ConstByteSpan data, int64_t max_entries) {
  Container c;
  int64_t entries = 0;
  int64_t total = 0;
  // Checked before the entry is kept: a frame of millions of empty records
  // fails at its first, not after all of them were built.
  auto admit = [&](std::string_view kind, size_t index, const std::string& path) {
    // Counting comes first, so with a limit of 3 the fourth entry is refused for the limit even
    // when its path is empty too.
    if (++entries > max_entries) {
      Malformed(fmt::format("more than {} entries, more than its stream can carry", max_entries));
    }
    if (path.empty()) Malformed(fmt::format("{} {} has an empty path", kind, index));
  };
  try {
    protozero::pbf_reader r(reinterpret_cast<const char*>(data.data()), data.size());
    const auto ld = protozero::pbf_wire_type::length_delimited;
    while (r.next()) {
      if (r.tag() == kContainerFiles && r.wire_type() == ld) {
        File f = ReadRecord<File>(r.get_message(), [](File& f, protozero::pbf_reader& m) {
          if (m.tag() == kFileSize && IsVarint(m)) {
            f.Size = m.get_int64();
          } else if (m.tag() == kFileOffset && IsVarint(m)) {
            f.Offset = m.get_int64();
          } else {
            return false;
          }
          return true;
        });
        // The list's size before the push is the index this record would get, which is the number
        // the messages name.
        admit("file", c.Files.size(), f.Path);
        // The sign is checked before the sum: with no negative sizes `total` never shrinks, and an
        // overflow can only be upward, as with INT64_MAX followed by 1.
        if (f.Size < 0) Malformed(fmt::format("file {} ({}) has a negative size {}", c.Files.size(), f.Path, f.Size));
        if (__builtin_add_overflow(total, f.Size, &total)) Malformed("file sizes overflow 64 bits");
        c.Files.push_back(std::move(f));
      } else if (r.tag() == kContainerDirs && r.wire_type() == ld) {
        Dir d = ReadRecord<Dir>(r.get_message(), [](Dir&, protozero::pbf_reader&) { return false; });
        admit("dir", c.Dirs.size(), d.Path);
        c.Dirs.push_back(std::move(d));
      } else if (r.tag() == kContainerSymlinks && r.wire_type() == ld) {
        Symlink l = ReadRecord<Symlink>(r.get_message(), [](Symlink& l, protozero::pbf_reader& m) {
          if (m.tag() != kSymlinkDest || m.wire_type() != protozero::pbf_wire_type::length_delimited) return false;
          l.Dest = std::string(m.get_view());
          return true;
        });
        admit("symlink", c.Symlinks.size(), l.Path);
        c.Symlinks.push_back(std::move(l));
      } else if (r.tag() == kContainerSize && IsVarint(r)) {
        c.Size = r.get_int64();
      } else {
        r.skip();
      }
    }
  } catch (const protozero::exception& e) {
    Malformed(e.what());
  }
  return c;
}

std::string TextForm(const Container& c) {
  std::string out;
  auto sep = [&out] {
    if (!out.empty()) out += ' ';
  };
  // Builds the path and mode part of a record. It may come back empty, which is why each later
  // field asks whether `rec` is empty before it puts a space in front: a file with only a size
  // gives files:{size:3}.
  auto head = [&](const std::string& path, uint32_t mode) {
    std::string rec;
    if (!path.empty()) {
      rec += "path:";
      AppendQuoted(rec, path);
    }
    if (mode != 0) rec += fmt::format("{}mode:{}", rec.empty() ? "" : " ", mode);
    return rec;
  };
  for (const auto& f : c.Files) {
    std::string rec = head(f.Path, f.Mode);
    if (f.Size != 0) rec += fmt::format("{}size:{}", rec.empty() ? "" : " ", f.Size);
    if (f.Offset != 0) rec += fmt::format("{}offset:{}", rec.empty() ? "" : " ", f.Offset);
    sep();
    out += "files:{" + rec + "}";
  }
  for (const auto& d : c.Dirs) {
    sep();
    out += "dirs:{" + head(d.Path, d.Mode) + "}";
  }
  for (const auto& l : c.Symlinks) {
    std::string rec = head(l.Path, l.Mode);
    if (!l.Dest.empty()) {
      rec += rec.empty() ? "dest:" : " dest:";
      AppendQuoted(rec, l.Dest);
    }
    sep();
    out += "symlinks:{" + rec + "}";
  }
  if (c.Size != 0) {
    sep();
    out += fmt::format("size:{}", c.Size);
  }
  return out;
}

}  // namespace quarn::tlc
