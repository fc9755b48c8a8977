/*
 * Identifies a file and prints one or more lines about it, plus a structured result. Do tries the
 * rule-based description first, then reads a four-byte magic number and branches on it; an unknown
 * magic leads to an attempt to open the file as a zip. A more specific answer replaces the "other"
 * result that the rules may have set. The magic and the messages after it are read in sequence
 * from one source, so the order of reads matters. Directories and empty files get only a log line
 * and no structured result.
 */
#include "cmd/file/file.h"

#include <cstring>
#include <memory>
#include <set>

#include "cmd/file/spell.h"
#include "comm/consumer.h"
#include "comm/output.h"
#include "core/cli/app.h"
#include "core/error.h"
#include "core/io/le.h"
#include "fennic/rulebook.h"
#include "keplin/seek_source.h"
#include "quarn/eos/eos.h"
#include "quarn/pwr/compression.h"
#include "quarn/pwr/container_message.h"
#include "quarn/tlc/walk.h"
#include "quarn/wire/read_context.h"
#include "quarn/wire/write_context.h"
#include "ruruvud/context.h"
#include "ruruvud/results.h"
#include "tessel/zip/reader.h"
#include "webrig/progress/format.h"

namespace cmd::file {

namespace {

using webrig::progress::FormatBytes;

std::string& ParsedFile() {
  static std::string file;
  return file;
}

void DoCommand(ruruvud::Context& ctx) {
  ctx.Must([] { Do(ParsedFile()); });
}

void Fill(ruruvud::ContainerResult& res, const char* type, const quarn::tlc::Container& c) {
  res.Type = type;
  res.Spell = {};  // described pieces belong to "other" only
  res.NumFiles = int64_t(c.Files.size());
  res.NumDirs = int64_t(c.Dirs.size());
  res.NumSymlinks = int64_t(c.Symlinks.size());
  res.UncompressedSize = c.Size;
}

// The header's compression, after DecompressWire accepted it.
std::string CompressionText(const std::optional<quarn::wire::CompressionSettings>& s) {
  return s ? quarn::wire::SettingsString(*s) : std::string("NONE-q0");
}

// Framed kinds with a compressed container right after their header.
template <class Header>
quarn::tlc::Container ReadHeaderAndContainer(quarn::wire::ReadContext& raw, Header& header, int containers) {
  // The header itself is read from the raw stream, and everything after it through the
  // decompressing context. That context is built over raw, so raw must stay alive until the
  // containers are read.
  raw.ReadMessage(header);
  std::unique_ptr<quarn::wire::ReadContext> rctx =
      quarn::pwr::DecompressWire(raw, header.Compression ? &*header.Compression : nullptr);
  quarn::tlc::Container c;
  // The message is tied to c, so each read below fills that same container.
  quarn::pwr::ContainerMessage msg(c, *rctx);
  // Only the last container is returned. A patch carries two, so with containers = 2 the first is
  // read merely to get past it, and Reset clears it so that its entries don't mix with the
  // second's.
  for (int i = 0; i < containers; i++) {
    c.Reset();
    rctx->ReadMessage(msg);
  }
  return c;
}

}  // namespace

void Do(const std::string& path) {
  quarn::state::Consumer consumer = comm::NewStateConsumer();
  std::unique_ptr<core::io::File> file = quarn::eos::Open(path, {quarn::eos::WithConsumer(consumer)});
  const std::string name = quarn::eos::Redact(path);
  core::io::CloseOnExit closer(file.get());

  // Stat comes before any read because the size and the directory flag decide whether the contents
  // are touched at all.
  const core::io::FileInfo info = StatOrDie(*file, name);
  const int64_t size = info.Size();

  ruruvud::ContainerResult res;
  res.Type = "unknown";
  // A directory has no bytes to describe.
  if (!info.IsDir()) {
    std::vector<std::string> spell = Spell(*file, size);
    if (!spell.empty()) {
      // Provisional: a recognised magic or a readable zip below overwrites the type and clears
      // these pieces, although the line logged here has already been printed.
      res.Type = "other";
      comm::Logf("{}: {}", name, fennic::MergeSpell(spell));
      res.Spell = std::move(spell);
    }
  }
  if (info.IsDir()) {
    comm::Logf("{}: directory", name);
    return;
  }
  if (size == 0) {
    comm::Logf("{}: empty file. peaceful.", name);
    return;
  }

  std::unique_ptr<keplin::SeekSource> source = keplin::seeksource::FromFile(*file);
  source->Resume(nullptr);
  // Takes exactly the first four bytes, so the read context created next on the same source starts
  // right at the header message.
  const int32_t magic = ReadMagic(*source, "reading magic");

  std::unique_ptr<quarn::wire::ReadContext> raw = quarn::wire::NewReadContext(*source);
  switch (magic) {
    case quarn::wire::kPatchMagic: {
      quarn::wire::PatchHeader header;
      quarn::tlc::Container c = ReadHeaderAndContainer(*raw, header, 2);
      comm::Logf("{}: {} quarn patch file ({}) with {}", name, FormatBytes(size), CompressionText(header.Compression),
                 c.Stats());
      Fill(res, "quarn/patch", c);
      break;
    }
    case quarn::wire::kSignatureMagic: {
      quarn::wire::SignatureHeader header;
      quarn::tlc::Container c = ReadHeaderAndContainer(*raw, header, 1);
      comm::Logf("{}: {} quarn signature file ({}) with {}", name, FormatBytes(size),
                 CompressionText(header.Compression), c.Stats());
      Fill(res, "quarn/signature", c);
      break;
    }
    case quarn::wire::kManifestMagic: {
      quarn::wire::ManifestHeader header;
      quarn::tlc::Container c = ReadHeaderAndContainer(*raw, header, 1);
      comm::Logf("{}: {} quarn manifest file ({}) with {}", name, FormatBytes(size),
                 CompressionText(header.Compression), c.Stats());
      Fill(res, "quarn/manifest", c);
      break;
    }
    // Unlike the other framed kinds, this one reads its container and wounds straight from the raw
    // stream, with no decompression step.
    case quarn::wire::kWoundsMagic: {
      quarn::wire::WoundsHeader header;
      raw->ReadMessage(header);
      quarn::tlc::Container c;
      quarn::pwr::ContainerMessage msg(c, *raw);
      raw->ReadMessage(msg);
      // Holds file indexes, so a file with several wounds counts once. Ranges 0-100 and 200-250 of
      // file 3 give a total of 150 bytes in 1 file.
      std::set<int64_t> wounded;
      int64_t total = 0;
      quarn::wire::Wound w;
      for (;;) {
        try {
          raw->ReadMessage(w);
        } catch (const core::Error& e) {
          // The list has no count in front of it, so the end of the stream is what ends the loop.
          // The root cause is compared because the reader's error may be wrapped; anything else is
          // a real failure.
          if (core::RootCause(e).SameAs(core::ErrEOF())) break;
          throw;
        }
        if (w.Kind != quarn::wire::WoundKind::FILE) continue;
        wounded.insert(w.Index);
        int64_t len = 0;
        // Start and End come from the file, and signed overflow is undefined behaviour in C++. The
        // builtins report it instead, both for the length and for the running total.
        if (__builtin_sub_overflow(w.End, w.Start, &len) || __builtin_add_overflow(total, len, &total)) {
          throw core::Errorf("malformed wound: range {}-{} of file {}", w.Start, w.End, w.Index);
        }
      }
      comm::Logf("{}: {} quarn wounds file containing {}, {} wounds in {} files", name, FormatBytes(size), c.Stats(),
                 FormatBytes(total), wounded.size());
      res.Type = "quarn/wounds";
      res.Spell = {};  // described pieces belong to "other" only
      break;
    }
    default: {
      // The context reads from the source and the source from the file, so they are released in
      // that order before the file is rewound for the zip reader.
      raw.reset();
      source.reset();
      file->Seek(0, core::io::Whence::kStart);
      std::unique_ptr<tessel::zip::Reader> zr;
      try {
        zr = tessel::zip::NewReader(*file, size);
      } catch (const core::Error& e) {
        // Only ErrFormat means "not a zip" and leaves zr null; other errors, such as failed reads,
        // are passed on.
        if (!core::Is(e, tessel::zip::ErrFormat())) throw;
      }
      if (zr) {
        quarn::tlc::WalkOpts opts;
        opts.Filter = quarn::tlc::DefaultFilter;
        quarn::tlc::Container c = quarn::tlc::WalkZip(*zr, opts);
        comm::Logf("{}: {} zip file with {}, {} uncompressed", name, FormatBytes(size), c.Stats(),
                   FormatBytes(c.Size));
        Fill(res, "zip", c);
      }
      // Printed only if neither the rules nor the zip reader gave an answer. A file described as
      // "other" already has its line.
      if (res.Type == "unknown") comm::Logf("{}: not sure - try the file(1) command if your system has it!", name);
      break;
    }
  }
  comm::Result(res);
}

// Only a missing file gets the short, friendly ending through Dief; other errors are rethrown for
// the caller's Must. The name passed in is the redacted one, as it is printed.
core::io::FileInfo StatOrDie(core::io::File& file, const std::string& name) {
  try {
    return file.Stat();
  } catch (const core::Error& e) {
    if (core::IsNotExist(e)) comm::Dief("{}: no such file or directory", name);
    throw;
  }
}

int32_t ReadMagic(keplin::SeekSource& source, const char* phrase) {
  unsigned char b[4];
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until all four are there,
  // and it never asks for more than remain.
  while (got < sizeof b) {
    size_t n = source.Read(core::io::ByteSpan(reinterpret_cast<std::byte*>(b) + got, sizeof b - got));
    // An end before the first byte gives ErrEOF; an end after one to three bytes gives
    // ErrUnexpectedEOF, so callers can tell an empty source from a cut one.
    if (n == 0) throw core::Wrap(got == 0 ? core::ErrEOF() : core::ErrUnexpectedEOF(), phrase);
    got += n;
  }
  // The bytes are taken as little-endian on every machine: 01 02 00 00 gives 0x201, which is 513.
  return int32_t(core::io::Le32(b));
}

void Register(ruruvud::Context& ctx) {
  core::cli::CommandClause& cmd = ctx.App->Command("file", "Prints the type of a given file, and some stats about it");
  cmd.Arg("file", "A file you'd like to identify").Required().String(&ParsedFile());
  ctx.Register(cmd, &DoCommand);
}

}  // namespace cmd::file
