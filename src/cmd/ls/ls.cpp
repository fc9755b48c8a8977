/*
 * Finds out what kind of thing a path is and prints its entries through the output layer. Do tries
 * the kinds in a fixed order: folder, empty file, the four framed kinds told apart by their magic
 * number, zip, tar, then probing. The framed kinds are decoded into a Container before it is
 * printed, while tar and probed entries are printed as they are met. A lister that returns false
 * hands the file to the next one, which needs it rewound; one that throws ends the listing.
 */
#include "cmd/ls/ls.h"

#include <memory>

#include "cmd/file/file.h"
#include "comm/consumer.h"
#include "comm/output.h"
#include "core/error.h"
#include "core/io/os_file.h"
#include "filtering/filtering.h"
#include "installer/errors.h"
#include "keplin/bzip2_source.h"
#include "keplin/gzip_source.h"
#include "keplin/seek_source.h"
#include "quarn/eos/eos.h"
#include "quarn/pwr/compression.h"
#include "quarn/pwr/container_message.h"
#include "quarn/pwr/wounds.h"
#include "quarn/tlc/walk.h"
#include "quarn/wire/read_context.h"
#include "quarn/wire/write_context.h"
#include "tessel/tar/tar.h"
#include "tessel/zip/reader.h"
#include "trund/probe.h"
#include "trund/szextractor/xzsource/xzsource.h"
#include "webrig/progress/format.h"

namespace cmd::ls {

namespace {

using webrig::progress::FormatBytes;

// Holds an empty function until SetDiskImageLister assigns one. The object is allocated and never
// destroyed, so no destructor order at exit can pull it away from a late user.
DiskImageLister& Lister() {
  static DiskImageLister* lister = new DiskImageLister;
  return *lister;
}

void PrintContainer(const quarn::tlc::Container& c) {
  c.Print([](std::string_view line) { comm::Log(line); });
}

// Reads the next container of a framed file into `c`.
void ReadContainer(quarn::wire::ReadContext& ctx, quarn::tlc::Container& c) {
  // Do reads both containers of a patch into one object; the reset keeps entries of the first out
  // of the second.
  c.Reset();
  quarn::pwr::ContainerMessage msg(c, ctx);
  ctx.ReadMessage(msg);
}

// The header is read from the raw context because it names the compression of what follows it;
// without compression settings a null pointer goes to DecompressWire. A template, as each kind has
// its own header type.
template <class Header>
std::unique_ptr<quarn::wire::ReadContext> Decompressed(quarn::wire::ReadContext& raw, Header& header) {
  raw.ReadMessage(header);
  return quarn::pwr::DecompressWire(raw, header.Compression ? &*header.Compression : nullptr);
}

void ListWounds(quarn::wire::ReadContext& raw) {
  quarn::wire::WoundsHeader header;
  raw.ReadMessage(header);
  quarn::tlc::Container c;
  ReadContainer(raw, c);
  PrintContainer(c);
  quarn::wire::Wound w;
  // No count of wounds is read, so the end of the stream is the normal way out; any other read
  // error is passed on.
  for (;;) {
    try {
      raw.ReadMessage(w);
    } catch (const core::Error& e) {
      if (core::RootCause(e).SameAs(core::ErrEOF())) return;
      throw;
    }
    comm::Log(quarn::pwr::PrettyString(w, c));
  }
}

// The three listers of files without a framing of ours; each returns
// whether it listed the file.
bool ListZip(core::io::File& file, int64_t size) {
  std::unique_ptr<tessel::zip::Reader> zr;
  try {
    zr = tessel::zip::NewReader(file, size);
  } catch (const core::Error& e) {
    // Only a format error means the file is something else and the next lister may try; a zip that
    // fails otherwise stops the command.
    if (core::Is(e, tessel::zip::ErrFormat())) return false;
    throw;
  }
  quarn::tlc::WalkOpts opts;
  opts.Filter = quarn::tlc::DefaultFilter;
  PrintContainer(quarn::tlc::WalkZip(*zr, opts));
  return true;
}

void PrintTarHeader(const tessel::tar::Header& h) {
  comm::Logf("{} {:>10} {}", core::io::FileMode(uint32_t(h.Mode)).String(), FormatBytes(h.Size), h.Name);
}

bool ListTar(core::io::File& file) {
  tessel::tar::Reader tr(file);
  try {
    while (std::optional<tessel::tar::Header> h = tr.Next()) PrintTarHeader(*h);
  } catch (const core::Error&) {
    return false;
  }
  return true;
}

// Reads the rest of a decoded stream, so that its trailer is checked.
void ReadToEnd(keplin::Source& s) {
  for (auto b = s.Borrow(); !b.empty(); b = s.Borrow()) s.Consume(b.size());
}

// A gzipped, bzip2'd or xz'd tar, listed as a plain one in one pass over
// its stream, which is then read to its end: a damaged or cut stream is an
// error, also after its tar's end blocks. False for a stream that decodes
// cleanly but holds no tar.
bool ListCompressedTar(core::io::File& file, trund::Strategy strategy) {
  // Declared before `decoded`, which reads from it, so that it is destroyed after it. It stays
  // null for xz, whose source takes the file itself.
  std::unique_ptr<keplin::SeekSource> seek;
  std::unique_ptr<keplin::Source> decoded;
  if (strategy == trund::StrategyTarXz) {
    // The extraction's messages are no part of a listing.
    decoded = trund::szextractor::xzsource::New(file, nullptr);
  } else {
    seek = keplin::seeksource::FromFile(file);
    decoded = strategy == trund::StrategyTarGz ? keplin::gzipsource::New(*seek) : keplin::bzip2source::New(*seek);
  }
  decoded->Resume(nullptr);
  tessel::tar::Reader tr(*decoded);
  bool listed = false;
  try {
    while (std::optional<tessel::tar::Header> h = tr.Next()) {
      PrintTarHeader(*h);
      listed = true;
    }
  } catch (const core::Error&) {
    // A printed header shows that the stream held a tar, so a later failure is damage and not a
    // wrong guess.
    if (listed) throw;
    // Not even one header: a damaged stream says so as it is read on;
    // a sound one is just not a tar.
    ReadToEnd(*decoded);
    return false;
  }
  ReadToEnd(*decoded);
  return true;
}

bool ListProbed(std::unique_ptr<core::io::File>& file, const std::string& path,
                const std::shared_ptr<const quarn::state::Consumer>& consumer) {
  int64_t entries = 0;
  trund::ProbeParams params;
  params.File = file.get();
  params.Consumer = consumer;
  params.OnEntries = [&](const std::vector<std::shared_ptr<keplin::Entry>>& list) {
    for (const auto& e : list) {
      comm::Logf("{} {:>10} {}", core::io::FileMode(e->Mode).String(), FormatBytes(e->UncompressedSize),
                 e->CanonicalPath);
    }
    entries += int64_t(list.size());
  };
  std::unique_ptr<trund::Info> info;
  try {
    info = trund::Probe(params);
  } catch (const core::Error& e) {
    consumer->Warnf("Couldn't probe with trund: {:+}", e);
    return false;
  }
  if (!info) return false;
  if (info->Strategy == trund::StrategyDmg) {
    try {
      // The lister takes a path, not an open file, so an image that is not a local file cannot be
      // listed. Both throws here are caught just below and become a warning.
      if (dynamic_cast<core::io::OsFile*>(file.get()) == nullptr) throw installer::ErrNeedLocal();
      if (!Lister()) throw core::New("listing disk images is not supported in this build");
    } catch (const core::Error& e) {
      consumer->Warnf("{:+}", e);
      return false;
    }
    // A disk image that cannot be listed is an error that says why, not
    // a warning with a stack before "not able to list contents".
    quarn::tlc::Container c = core::Wrapped("listing disk image", [&] { return Lister()(path); });
    PrintContainer(c);
    return true;
  }
  if (info->Strategy == trund::StrategyTarGz || info->Strategy == trund::StrategyTarBz2 ||
      info->Strategy == trund::StrategyTarXz) {
    file->Seek(0, core::io::Whence::kStart);
    try {
      // False means sound data without a tar inside, such as a single gzipped text; control then
      // goes on to the entry count below.
      if (ListCompressedTar(*file, info->Strategy)) return true;
    } catch (const core::Error& e) {
      throw core::Wrap(e, fmt::format("listing {}", quarn::eos::Redact(path)));
    }
  }
  // Zero entries still returns true, so Do does not add its "not able to list contents" line after
  // these warnings.
  if (entries == 0) {
    consumer->Warnf("Opened with trund successfully, but had 0 entries.");
    consumer->Warnf("Archive info was: {}", info->String());
  }
  return true;
}

}  // namespace

void Do(const std::string& path) {
  auto consumer = std::make_shared<const quarn::state::Consumer>(comm::NewStateConsumer());
  std::unique_ptr<core::io::File> file = quarn::eos::Open(path, {quarn::eos::WithConsumer(consumer)});
  const std::string name = quarn::eos::Redact(path);
  core::io::CloseOnExit closer(file.get());

  const core::io::FileInfo info = cmd::file::StatOrDie(*file, name);

  if (info.IsDir()) {
    quarn::tlc::WalkOpts opts;
    opts.Filter = filtering::FilterPaths;
    // AutoWrap may change the string it is given, so it gets a copy, and the walk must use that
    // copy rather than `path`.
    std::string dir = path;
    opts.AutoWrap(dir, consumer.get());
    quarn::tlc::Container c = quarn::tlc::WalkDir(dir, opts);
    comm::Logf("{}: directory", name);
    PrintContainer(c);
    return;
  }
  const int64_t size = info.Size();
  if (size == 0) {
    comm::Logf("{}: empty file. peaceful.", name);
    return;
  }

  std::unique_ptr<keplin::SeekSource> source = keplin::seeksource::FromFile(*file);
  source->Resume(nullptr);
  const int32_t magic = cmd::file::ReadMagic(*source, "reading magic number");

  std::unique_ptr<quarn::wire::ReadContext> raw = quarn::wire::NewReadContext(*source);
  quarn::tlc::Container c;
  switch (magic) {
    case quarn::wire::kPatchMagic: {
      quarn::wire::PatchHeader header;
      std::unique_ptr<quarn::wire::ReadContext> rctx = Decompressed(*raw, header);
      ReadContainer(*rctx, c);
      comm::Log("pre-patch container:");
      PrintContainer(c);
      // Continues in the same decompressed stream: the new container follows the old one, so the
      // two reads cannot be swapped.
      ReadContainer(*rctx, c);
      comm::Log("================================");
      comm::Log("post-patch container:");
      PrintContainer(c);
      return;
    }
    case quarn::wire::kSignatureMagic: {
      quarn::wire::SignatureHeader header;
      // The temporary context lives until the end of this full expression, long enough for the
      // container to be read.
      ReadContainer(*Decompressed(*raw, header), c);
      PrintContainer(c);
      return;
    }
    case quarn::wire::kManifestMagic: {
      quarn::wire::ManifestHeader header;
      ReadContainer(*Decompressed(*raw, header), c);
      PrintContainer(c);
      return;
    }
    case quarn::wire::kWoundsMagic:
      ListWounds(*raw);
      return;
    default:
      break;
  }
  // The context reads from the source, so it goes first. Both are dropped before the listers below
  // reposition the same file.
  raw.reset();
  source.reset();

  file->Seek(0, core::io::Whence::kStart);
  if (ListZip(*file, size)) return;
  file->Seek(0, core::io::Whence::kStart);
  if (ListTar(*file)) return;
  file->Seek(0, core::io::Whence::kStart);
  if (ListProbed(file, path, consumer)) return;
  comm::Logf("{}: not able to list contents", name);
}

// Passing an empty function brings back the state in which ListProbed warns about disk images.
void SetDiskImageLister(DiskImageLister lister) { Lister() = std::move(lister); }

}  // namespace cmd::ls
