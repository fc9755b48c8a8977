/*
 * Finds out which archive format a file holds, opens it with a suitable extractor and unpacks it
 * into a folder. Probe picks a strategy from the candidate's flavor or the file name, tries it by
 * opening the file through GetExtractor, and records format, features and a possible second stage
 * in an Info. A caller then gets a new extractor from that Info and runs it. ApplyStageTwo has to
 * come after the main extraction, since it opens archives which that extraction wrote to the
 * folder.
 */
#include "trund/probe.h"

#include <cassert>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/error.h"
#include "core/io/confine.h"
#include "core/record/describe.h"
#include "core/scope_exit.h"
#include "fennic/verdict.h"
#include "keplin/bzip2_source.h"
#include "keplin/foldersink.h"
#include "keplin/gzip_source.h"
#include "keplin/seek_source.h"
#include "keplin/tarextractor/tarextractor.h"
#include "keplin/zipextractor/zipextractor.h"
#include "quarn/eos/eos.h"
#include "trund/szextractor/szextractor.h"
#include "trund/szextractor/xzsource/xzsource.h"

namespace trund {

VESTORIA_RECORD(Info) {
  FIELD(Strategy);
  FIELD(Features);
  FIELD(Format);
  FIELD(StageTwoStrategy);
  FIELD(PostExtract);
}

namespace {

// One slot for the whole process. Until SetDiskImageExtractor fills it, GetExtractor throws for
// StrategyDmg. Being a function-local static, it is constructed on first use, whatever the order
// of static initialisation.
DiskImageExtractorFunc& diskImageExtractor() {
  static DiskImageExtractorFunc f;
  return f;
}

// The tar extractor with the chain of sources it reads, which it borrows.
class tarChain final : public keplin::Extractor {
 public:
  keplin::ExtractorFeatures Features() const override { return tar->Features(); }
  keplin::ExtractorResult Resume(std::shared_ptr<keplin::ExtractorCheckpoint> c, keplin::Sink& sink) override {
    return tar->Resume(std::move(c), sink);
  }
  void SetConsumer(std::shared_ptr<const Consumer> c) override { tar->SetConsumer(std::move(c)); }
  void SetSaveConsumer(std::shared_ptr<keplin::SaveConsumer> s) override { tar->SetSaveConsumer(std::move(s)); }

  // Destroyed in reverse: the extractor, then the sources from the top.
  std::unique_ptr<keplin::SeekSource> seek;
  // Empty for a plain tar, where `tar` reads `seek` directly; for xz it is `seek` that is empty.
  std::unique_ptr<keplin::Source> decoded;
  std::unique_ptr<keplin::Extractor> tar;
};

std::unique_ptr<keplin::Extractor> tarOver(std::unique_ptr<keplin::SeekSource> seek,
                                           std::unique_ptr<keplin::Source> decoded) {
  auto chain = std::make_unique<tarChain>();
  chain->seek = std::move(seek);
  chain->decoded = std::move(decoded);
  // Refers to the heap object, which stays put when the pointers move, so what `tar` reads from
  // lives as long as the chain. One of the two pointers must be set.
  keplin::Source& top = chain->decoded ? *chain->decoded : static_cast<keplin::Source&>(*chain->seek);
  chain->tar = keplin::tarextractor::New(top);
  return chain;
}

std::vector<std::shared_ptr<keplin::Entry>> entriesOf(keplin::Extractor& ex) {
  if (auto* z = dynamic_cast<keplin::zipextractor::ZipExtractor*>(&ex)) return z->Entries();
  if (auto* s = dynamic_cast<szextractor::SzExtractor*>(&ex)) return s->Entries();
  return {};
}

// Tells an archive without entries from a format that offers no list here: entriesOf returns an
// empty vector for both.
bool listable(keplin::Extractor& ex) {
  return dynamic_cast<keplin::zipextractor::ZipExtractor*>(&ex) != nullptr ||
         dynamic_cast<szextractor::SzExtractor*>(&ex) != nullptr;
}

struct marker {
  const char* path;
  StageTwoStrategy strategy;
};
constexpr marker kMarkers[] = {
    {"scripts/mojosetup_init.lua", StageTwoStrategyMojoSetup},
    {"scripts/mojosetup_init.luac", StageTwoStrategyMojoSetup},
};
constexpr const char* kPostExtractSuffixes[] = {".tar.gz", ".tar.bz2", ".tar.xz", ".zip"};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Go's path.Dir: the part before the last slash, cleaned.
std::string dirOf(std::string_view p) {
  size_t slash = p.rfind('/');
  // "data/sub/a.zip" gives "data/sub". A name without a slash passes an empty text on, and
  // ApplyStageTwo tests for "." as the folder itself.
  return CleanFileName(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash));
}

}  // namespace

const core::Error& ErrUnrecognizedArchiveType() {
  static const core::Error e = core::Sentinel("Unrecognized archive type");
  return e;
}

void SetDiskImageExtractor(DiskImageExtractorFunc make) { diskImageExtractor() = std::move(make); }

std::string Info::String() const {
  std::string out = fmt::format("{} (via {}), {}", Format, ToString(Strategy), keplin::ToString(Features));
  if (StageTwoStrategy != StageTwoStrategyNone) {
    out += fmt::format(", stage two: {}, post-extract: [{}]", ToString(StageTwoStrategy), fmt::join(PostExtract, " "));
  }
  return out;
}

// Builds a new extractor at each call and leaves the Info unchanged. The consumer reaches only the
// xz and 7-zip readers and the disk-image maker here, so callers also use SetConsumer before the
// run. `file` must outlive the result.
std::unique_ptr<keplin::Extractor> Info::GetExtractor(core::io::File& file,
                                                      std::shared_ptr<const Consumer> consumer) const {
  switch (Strategy) {
    case StrategyZip:
    case StrategyZipUnsure: {
      int64_t size = 0;
      core::Wrapped("stat'ing file to open as zip archive", [&] { size = file.Stat().Size(); });
      return core::Wrapped("creating zip extractor", [&] { return keplin::zipextractor::New(file, size); });
    }
    case StrategyTar: return tarOver(keplin::seeksource::FromFile(file), nullptr);
    case StrategyTarGz: {
      auto seek = keplin::seeksource::FromFile(file);
      // Reads from the object behind `seek`, so moving the pointer into tarOver afterwards does
      // not disturb it.
      auto gz = keplin::gzipsource::New(*seek);
      return tarOver(std::move(seek), std::move(gz));
    }
    case StrategyTarBz2: {
      auto seek = keplin::seeksource::FromFile(file);
      auto bz = keplin::bzip2source::New(*seek);
      return tarOver(std::move(seek), std::move(bz));
    }
    case StrategyTarXz: {
      std::unique_ptr<keplin::Source> xz =
          core::Wrapped("creating xz extractor", [&] { return szextractor::xzsource::New(file, consumer); });
      return tarOver(nullptr, std::move(xz));
    }
    case StrategySevenZip:
    case StrategySevenZipUnsure: {
      std::unique_ptr<szextractor::SzExtractor> se =
          core::Wrapped("creating 7-zip extractor", [&] { return szextractor::New(file, consumer); });
      // Executables that the library reads as archives of their sections.
      if (se->GetFormat() == "pe") throw core::New("refusing to extract PE file");
      if (se->GetFormat() == "elf") throw core::New("refusing to extract ELF file");
      return se;
    }
    case StrategyDmg:
      if (diskImageExtractor()) return diskImageExtractor()(file, consumer);
      throw core::Wrap(core::Errorf("unknown Strategy {}", static_cast<int>(Strategy)),
                       "disk images need the disk-image extractor, which this program does not have yet");
    case StrategyNone: break;
  }
  throw core::Errorf("unknown Strategy {}", static_cast<int>(Strategy));
}

// Null means that the file is not taken for an archive: its name gives no strategy, its stat
// failed, or an unsure strategy could not open it. When a definite strategy fails to open the
// file, the error is thrown. `params.File` must not be null.
std::unique_ptr<Info> Probe(const ProbeParams& params) {
  assert(params.File != nullptr);
  const Consumer* c = params.Consumer.get();
  core::io::File& file = *params.File;
  auto info = std::make_unique<Info>();
  // A linux candidate is tried as a zip whatever its name; the unsure strategy turns a failed
  // attempt into null instead of an error.
  if (params.Candidate != nullptr && params.Candidate->Flavor == "linux") {
    info->Strategy = StrategyZipUnsure;
  } else {
    try {
      info->Strategy = StrategyForName(file.Stat().Name());
    } catch (const core::Error& err) {
      quarn::state::Warnf(c, "archive: Could not stat file, giving up: {}", err.what());
      return nullptr;
    }
  }
  if (info->Strategy == StrategyNone) return nullptr;
  // Returned without a trial opening, so Format and Features keep their initial values and probing
  // works without a disk-image extractor.
  if (info->Strategy == StrategyDmg) return info;

  std::unique_ptr<keplin::Extractor> ex;
  try {
    ex = info->GetExtractor(file, params.Consumer);
  } catch (const core::Error& err) {
    if (info->Strategy == StrategyZipUnsure) {
      quarn::state::Warnf(c, "Tried opening as a zip but we got: {}", err.what());
      quarn::state::Warn(c, "Ignoring...");
      return nullptr;
    }
    if (info->Strategy == StrategySevenZipUnsure) {
      quarn::state::Warnf(c, "Tried opening archive with 7-zip but we got: {}", err.what());
      quarn::state::Warn(c, "Ignoring...");
      return nullptr;
    }
    throw core::Wrap(err, "opening archive");
  }

  // 7-zip may report a format that has an extractor of its own. For these five the strategy is
  // replaced and the file reopened with that extractor; "gzip" leads to StrategyTarGz, so the
  // decompressed content is read as a tar.
  if (auto* se = dynamic_cast<szextractor::SzExtractor*>(ex.get())) {
    info->Format = se->GetFormat();
    struct native {
      const char* format;
      trund::Strategy strategy;
    };
    for (const native& n : {native{"xz", StrategyTarXz}, native{"tar", StrategyTar}, native{"zip", StrategyZip},
                            native{"gzip", StrategyTarGz}, native{"bzip2", StrategyTarBz2}}) {
      if (info->Format != n.format) continue;
      info->Strategy = n.strategy;
      ex.reset();
      // Outside the try above: a failure here is thrown even if the strategy began as
      // StrategySevenZipUnsure.
      core::Wrapped("getting extractor for file", [&] { ex = info->GetExtractor(file, params.Consumer); });
      info->Format = ToString(info->Strategy);
      break;
    }
  } else {
    info->Format = ToString(info->Strategy);
  }
  info->Features = ex->Features();

  std::vector<std::shared_ptr<keplin::Entry>> entries;
  // OnEntries runs even with an empty list, but not for the tar formats. Those leave `entries`
  // empty, so no marker is found and they get no second stage.
  if (listable(*ex)) {
    entries = entriesOf(*ex);
    if (params.OnEntries) params.OnEntries(entries);
  }
  const marker* found = nullptr;
  for (const auto& e : entries) {
    for (const marker& m : kMarkers) {
      if (e->CanonicalPath == m.path) found = &m;
    }
    if (found != nullptr) break;
  }
  if (found != nullptr) {
    quarn::state::Infof(c, "Will apply stage-two strategy {}", ToString(found->strategy));
    if (found->strategy == StageTwoStrategyMojoSetup) {
      info->StageTwoStrategy = StageTwoStrategyMojoSetup;
      std::vector<std::string> data;
      for (const auto& e : entries) {
        if (e->Kind == keplin::EntryKindFile && e->CanonicalPath.rfind("data/", 0) == 0) data.push_back(e->CanonicalPath);
      }
      quarn::state::Infof(c, "Found {} data files:", data.size());
      for (const auto& p : data) {
        // Lower case serves the suffix test alone: "data/Game.ZIP" qualifies and is stored as
        // spelled. A name can end in just one of the suffixes, so it is not stored twice.
        std::string l = lower(p);
        for (const char* suffix : kPostExtractSuffixes) {
          if (endsWith(l, suffix)) info->PostExtract.push_back(p);
        }
      }
      if (info->PostExtract.empty()) {
        quarn::state::Info(c, "No post-extract files (crossing fingers)");
      } else {
        quarn::state::Infof(c, "Found {} post-extract files: ", info->PostExtract.size());
        for (const auto& p : info->PostExtract) quarn::state::Infof(c, "- {}", p);
      }
    }
  }
  return info;
}

// Unpacks the archives listed in PostExtract beside where they lie in `folder` and appends their
// entries to `result`. They go in list order, and the first failure throws, leaving on disk what
// was unpacked before it. A second stage found in an inner archive is not applied.
keplin::ExtractorResult Info::ApplyStageTwo(std::shared_ptr<const Consumer> consumer, keplin::ExtractorResult result,
                                            const std::string& folder) const {
  const Consumer* c = consumer.get();
  if (StageTwoStrategy != StageTwoStrategyMojoSetup) {
    quarn::state::Info(c, "No stage-two strategy to apply, all is well.");
    return result;
  }
  if (PostExtract.empty()) {
    quarn::state::Info(c, "No post-extract for mojosetup stage two");
    return result;
  }
  for (const std::string& p : PostExtract) {
    core::Wrapped("handling post-extract file (stage two)", [&] {
      // Archive paths are outside input: resolved beneath the folder, so
      // a link made by the main extraction never leads out of it.
      std::optional<std::string> rel = core::io::CleanBeneath(p);
      std::optional<core::io::OsFile> f;
      core::Wrapped("opening stage-two file", [&] {
        if (!rel) throw core::Wrap(core::io::ErrOutsideRoot(), p);
        f.emplace(core::io::Root::Open(folder).OpenBeneath(*rel));
      });
      std::unique_ptr<Info> inner;
      core::Wrapped("probing stage-two file", [&] {
        ProbeParams pp;
        pp.File = &*f;
        pp.Consumer = consumer;
        inner = Probe(pp);
      });
      // Probe reports an unknown format as null without throwing; here that ends the whole stage
      // with an error.
      if (!inner) throw core::Wrap(ErrUnrecognizedArchiveType(), "probing stage-two file");
      quarn::state::Infof(c, "✓ Post-extract is a supported archive format ({})", inner->Format);
      std::unique_ptr<keplin::Extractor> ex =
          core::Wrapped("getting extractor for stage-two file", [&] { return inner->GetExtractor(*f, consumer); });
      std::string innerDir = dirOf(*rel);
      // For "data/sub/a.zip" the target is data/sub under `folder`.
      std::string destination = innerDir == "." ? folder : folder + "/" + innerDir;
      keplin::FolderSink sink(destination, consumer);
      quarn::state::Infof(c, "Extracting ({})", p);
      quarn::state::Infof(c, "... to ({})", destination);
      ex->SetConsumer(consumer);
      keplin::ExtractorResult got;
      try {
        got = ex->Resume(nullptr, sink);
      } catch (const core::Error& err) {
        try {
          sink.Close();
        } catch (const core::Error&) {
          // The extraction's failure is the one reported.
        }
        throw core::Wrap(err, "extracting stage-two file");
      }
      core::Wrapped("closing sink after stage-two extraction", [&] { sink.Close(); });
      std::string pdir = dirOf(p);
      for (auto& e : got.Entries) {
        // Inner paths are relative to the archive's own folder; the prefix makes them relative to
        // `folder`, like the rest of the result: "bin/x" from "data/a.zip" becomes "data/bin/x".
        // It is added after the extraction, because the sink already writes below that folder.
        e->CanonicalPath = CleanFileName(pdir + "/" + e->CanonicalPath);
        result.Entries.push_back(e);
      }
      quarn::state::Info(c, "Hey everything went fine!");
    });
  }
  return result;
}

// Opens, probes and extracts in one call. Throws ErrUnrecognizedArchiveType when Probe returns
// null; other errors from opening or probing pass through.
keplin::ExtractorResult SimpleExtract(const SimpleExtractParams& params) {
  std::vector<quarn::eos::Option> options;
  if (params.Consumer) options.push_back(quarn::eos::WithConsumer(params.Consumer));
  std::unique_ptr<core::io::File> file = quarn::eos::Open(params.ArchivePath, options);
  // Declared before the extractor and the sink, so it runs after both are destroyed and the file
  // stays open for as long as they exist.
  core::ScopeExit close_file([f = file.get()] {
    try {
      f->Close();
    } catch (const core::Error&) {
      // Read already: the extraction's outcome is the one reported.
    }
  });
  ProbeParams pp;
  pp.File = file.get();
  pp.Consumer = params.Consumer;
  std::unique_ptr<Info> info = Probe(pp);
  if (!info) throw ErrUnrecognizedArchiveType();
  // The extractor that Probe opened is gone by now, so a new one is made from the strategy that
  // Probe settled on.
  std::unique_ptr<keplin::Extractor> ex = info->GetExtractor(*file, params.Consumer);
  ex->SetConsumer(params.Consumer);
  keplin::FolderSink sink(params.DestinationFolder, params.Consumer);
  keplin::ExtractorResult result;
  try {
    result = ex->Resume(nullptr, sink);
  } catch (...) {
    // Reached for exceptions of other types too; the rethrow below passes the original on
    // unchanged.
    try {
      sink.Close();
    } catch (const core::Error&) {
      // The extraction's failure is the one reported.
    }
    throw;
  }
  try {
    sink.Close();
  } catch (const core::Error&) {
    // Extractors close every writer they take, so this close has nothing left to lose.
  }
  return result;
}

}  // namespace trund
