#include "quarn/pwr/patcher/patcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "core/context.h"
#include "core/io/buffer.h"
#include "core/io/os_file.h"
#include "core/record/binary.h"
#include "keplin/seek_source.h"
#include "quarn/compressors/cbrotli/cbrotli.h"
#include "quarn/decompressors/cbrotli/cbrotli.h"
#include "quarn/pools/fspool/fspool.h"
#include "quarn/pwr/compression.h"
#include "quarn/pwr/container_message.h"
#include "quarn/pwr/diff.h"
#include "quarn/pwr/sign.h"
#include "quarn/tlc/tree_test_util.h"
#include "quarn/tlc/walk.h"
#include "quarn/wire/write_context.h"

namespace quarn::pwr::patcher {
namespace {

using tlc::testing::Sh;
using tlc::testing::TempDir;

void RegisterAll() {
  static std::once_flag once;
  std::call_once(once, [] {
    compressors::cbrotli::Register();
    decompressors::cbrotli::Register();
    keplin::RegisterTypes();
    wire::RegisterTypes();
    RegisterTypes();
  });
}

std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.what();
  }
  return "no error";
}

// Old and new builds made by shell commands in `old` and `new`.
struct Pair {
  std::string name, old_cmd, new_cmd;
};

const char* kBig = "head -c 1500000 /dev/urandom > big";
const char* kBigEdit =
    "cp ../old/big big; printf XXXX | dd of=big bs=1 seek=70000 conv=notrunc 2>/dev/null;"
    "printf YYYY | dd of=big bs=1 seek=900000 conv=notrunc 2>/dev/null; head -c 5000 /dev/urandom >> big";

const std::vector<Pair>& Pairs() {
  static const std::vector<Pair> pairs = {
      {"mixed",
       "mkdir -p a/b gone/deep; echo same > a/same; echo old > a/changed; echo bye > gone/deep/f;"
       "echo moved > here; ln -s a/same lnk; ln -s nowhere lnk2; : > empty; echo x > x.sh; chmod 755 x.sh",
       "mkdir -p a/b c; echo same > a/same; echo new content > a/changed; echo moved > there;"
       "ln -s a/changed lnk; ln -s nowhere lnk2; ln -s c newlnk; : > empty; : > c/empty2;"
       "echo x > x.sh; chmod 755 x.sh; echo fresh > c/fresh; chmod 600 c/fresh"},
      {"big edits", kBig, kBigEdit},
      {"swap", "echo aaaaaaaaa > a; echo bbbbbbbbb > b", "echo bbbbbbbbb > a; echo aaaaaaaaa > b"},
      {"one old file, three new", "echo payload > x", "mkdir y z; echo payload > x; echo payload > y/x1; echo payload > z/x2"},
      {"moved and patched in place", "echo base-content > p", "echo base-content > q; echo base-content-2 > p"},
      {"from empty", "", "mkdir d; echo hi > d/f; ln -s d/f l"},
      {"to empty", "mkdir d; echo hi > d/f; ln -s d/f l", ""},
      {"folder becomes file", "mkdir thing", "echo now a file > thing"},
  };
  return pairs;
}

struct Built {
  TempDir tmp;
  std::string old_dir, new_dir, patch;
};

void MakePatch(const std::string& old_dir, const std::string& new_dir, const std::string& patch,
               wire::CompressionAlgorithm algo) {
  tlc::Container oldc = tlc::WalkDir(old_dir);
  tlc::Container newc = tlc::WalkDir(new_dir);
  pools::fspool::FsPool old_pool(oldc, old_dir);
  std::vector<wsync::BlockHash> sig = ComputeSignature(core::Background(), oldc, old_pool, nullptr);
  pools::fspool::FsPool new_pool(newc, new_dir);
  DiffContext dctx;
  dctx.Compression = wire::CompressionSettings{};
  dctx.Compression->Algorithm = algo;
  dctx.Compression->Quality = 1;
  dctx.SourceContainer = &newc;
  dctx.Pool = &new_pool;
  dctx.TargetContainer = &oldc;
  dctx.TargetSignature = sig;
  core::io::OsFile out = core::io::Create(patch);
  core::io::BufferWriter sigout;
  dctx.WritePatch(core::Background(), out, sigout);
  if (out.IsOpen()) out.Close();
}

std::unique_ptr<Built> Build(const Pair& p, wire::CompressionAlgorithm algo) {
  auto b = std::make_unique<Built>();
  b->old_dir = b->tmp / "old";
  b->new_dir = b->tmp / "new";
  b->patch = b->tmp / "patch.pwr";
  Sh(b->tmp.Path(), "mkdir old new");
  if (!p.old_cmd.empty()) Sh(b->old_dir, p.old_cmd);
  if (!p.new_cmd.empty()) Sh(b->new_dir, p.new_cmd);
  MakePatch(b->old_dir, b->new_dir, b->patch, algo);
  return b;
}

// Every folder, link (with its text), file (with a digest of its bytes)
// and, when asked, file mode (OR 0644, as walkers store it) of a tree.
std::string Describe(const std::string& dir, bool modes) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    std::string rel = fs::relative(p, dir).string();
    fs::file_status st = fs::symlink_status(p);
    if (fs::is_symlink(st)) {
      lines.push_back(fmt::format("L {} -> {}", rel, fs::read_symlink(p).string()));
    } else if (fs::is_directory(st)) {
      lines.push_back("D " + rel);
    } else {
      std::string bytes = tlc::testing::ReadFileText(p.string());
      std::string line = fmt::format("F {} {} {:x}", rel, bytes.size(), std::hash<std::string>{}(bytes));
      if (modes) line += fmt::format(" {:o}", static_cast<unsigned>(st.permissions()) | 0644);
      lines.push_back(line);
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

enum class Kind { kFresh, kOverlay };

struct Applier {
  Kind kind;
  const Built* b;
  std::string out;    // the folder that becomes the new build
  std::string stage;  // overlay only

  std::unique_ptr<bowl::Bowl> MakeBowl(Patcher& p, wsync::Pool& pool) const {
    if (kind == Kind::kFresh) {
      return bowl::NewFreshBowl({.TargetContainer = &p.GetTargetContainer(),
                                 .SourceContainer = &p.GetSourceContainer(),
                                 .TargetPool = &pool,
                                 .OutputFolder = out});
    }
    return bowl::NewOverlayBowl({.TargetContainer = &p.GetTargetContainer(),
                                 .SourceContainer = &p.GetSourceContainer(),
                                 .OutputFolder = out,
                                 .StageFolder = stage});
  }
  std::string OldFolder() const { return kind == Kind::kFresh ? b->old_dir : out; }
};

class StopEverySave final : public SaveConsumer {
 public:
  bool ShouldSave() override { return true; }
  AfterSaveAction Save(std::shared_ptr<Checkpoint> c) override {
    // Through the stored form, as apply2 keeps it.
    saved = std::make_shared<Checkpoint>();
    core::record::DecodeBinary(core::record::EncodeBinary(*c), saved.get());
    return AfterSaveStop;
  }
  std::shared_ptr<Checkpoint> saved;
};

// Applies the patch, stopping after every checkpoint and going on in a new
// patcher each time. Returns the number of stops.
int ApplyWithStops(const Applier& a, bool stop, const std::function<void()>& before_commit) {
  std::shared_ptr<Checkpoint> c;
  int stops = 0;
  for (;;) {
    core::io::OsFile f = core::io::Open(a.b->patch);
    auto src = keplin::seeksource::FromFile(f);
    auto p = New(*src, nullptr);
    auto sc = std::make_shared<StopEverySave>();
    if (stop) p->SetSaveConsumer(sc);
    pools::fspool::FsPool pool(p->GetTargetContainer(), a.OldFolder());
    auto bowl = a.MakeBowl(*p, pool);
    try {
      p->Resume(c, pool, *bowl);
    } catch (const core::Error& e) {
      if (!core::Is(e, ErrStop())) throw;
      c = sc->saved;
      stops++;
      continue;
    }
    before_commit();
    bowl->Commit();
    return stops;
  }
}

TEST(PatcherTest, BuildPairsRoundTrip) {
  RegisterAll();
  for (auto algo : {wire::CompressionAlgorithm::NONE, wire::CompressionAlgorithm::BROTLI}) {
    for (const Pair& pair : Pairs()) {
      auto b = Build(pair, algo);
      const std::string want = Describe(b->new_dir, false);
      const std::string want_modes = Describe(b->new_dir, true);
      const std::string old_snapshot = Describe(b->old_dir, true);
      for (Kind kind : {Kind::kFresh, Kind::kOverlay}) {
        for (bool stop : {false, true}) {
          SCOPED_TRACE(fmt::format("{} / {} / {} / stops {}", pair.name, static_cast<int>(algo),
                                   kind == Kind::kFresh ? "fresh" : "overlay", stop));
          TempDir work;
          Applier a{kind, b.get(), work / "out", work / "stage"};
          if (kind == Kind::kOverlay) Sh(work.Path(), "cp -a " + b->old_dir + " out");
          int stops = ApplyWithStops(a, stop, [&] {
            // Until the commit the old build is untouched.
            EXPECT_EQ(Describe(a.OldFolder(), true), old_snapshot);
          });
          if (kind == Kind::kFresh) {
            EXPECT_EQ(Describe(a.out, true), want_modes);
          } else {
            EXPECT_EQ(Describe(a.out, false), want);
          }
          EXPECT_EQ(Describe(b->old_dir, true), old_snapshot);
          if (stop && algo == wire::CompressionAlgorithm::NONE && pair.name == "big edits") {
            EXPECT_GT(stops, 2);
          }
        }
      }
    }
  }
}

// A patch written by hand: the containers and, per new file, a header and
// its ops.
struct HandPatch {
  tlc::Container oldc, newc;
  std::vector<std::function<void(wire::WriteContext&)>> series;

  std::string Bytes() {
    core::io::BufferWriter out;
    wire::WriteContext w(out);
    w.WriteMagic(wire::kPatchMagic);
    wire::PatchHeader h;
    h.Compression = wire::CompressionSettings{};
    w.WriteMessage(h);
    w.WriteMessage(ContainerMessage(oldc));
    w.WriteMessage(ContainerMessage(newc));
    for (auto& s : series) s(w);
    return std::string(out.String());
  }
};

void Header(wire::WriteContext& w, int64_t index, wire::SyncHeaderType t = wire::SyncHeaderType::RSYNC) {
  wire::SyncHeader h;
  h.FileIndex = index;
  h.Type = t;
  w.WriteMessage(h);
}
void Data(wire::WriteContext& w, std::string_view bytes) {
  wire::SyncOp op;
  op.Type = wire::SyncOpType::DATA;
  auto s = core::io::AsBytes(bytes);
  op.Data.assign(s.begin(), s.end());
  w.WriteMessage(op);
}
void End(wire::WriteContext& w) {
  wire::SyncOp op;
  op.Type = wire::SyncOpType::HEY_YOU_DID_IT;
  w.WriteMessage(op);
}

TEST(PatcherTest, CorruptPatches) {
  RegisterAll();
  struct Case {
    std::string name;
    std::function<void(HandPatch&)> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"rsync series past the declared size",
       [](HandPatch& h) {
         h.series.push_back([](wire::WriteContext& w) {
           Header(w, 0);
           Data(w, "12345");
           Data(w, "6");
           End(w);
         });
       },
       "corrupted patch: series writes past the size of 'f' (5 bytes)"},
      {"header of another file",
       [](HandPatch& h) { h.series.push_back([](wire::WriteContext& w) { Header(w, 3); }); },
       "corrupted patch or internal error: expected file 0, got file 3"},
      {"unknown series kind",
       [](HandPatch& h) {
         h.series.push_back([](wire::WriteContext& w) { Header(w, 0, static_cast<wire::SyncHeaderType>(2)); });
       },
       "unknown patch series kind 2 for 'f'"},
      {"block range of a missing old file",
       [](HandPatch& h) {
         h.series.push_back([](wire::WriteContext& w) {
           Header(w, 0);
           wire::SyncOp op;
           op.FileIndex = 7;
           op.BlockSpan = 1;
           w.WriteMessage(op);
         });
       },
       "corrupted patch: block range names old file 7 of 0"},
      {"truncated", [](HandPatch& h) { h.series.push_back([](wire::WriteContext& w) { Header(w, 0); }); }, "EOF"},
  };
  for (const auto& c : cases) {
    HandPatch h;
    h.newc.Files.push_back({.Path = "f", .Mode = 0644, .Size = 5, .Offset = 0});
    h.newc.Size = 5;
    c.make(h);
    std::string bytes = h.Bytes();
    core::io::BytesReader r{std::string_view(bytes)};
    auto src = keplin::seeksource::NewWithSize(r, static_cast<int64_t>(bytes.size()));
    TempDir work;
    Sh(work.Path(), "mkdir old");
    std::string err = ErrorOf([&] {
      auto p = New(*src, nullptr);
      pools::fspool::FsPool pool(p->GetTargetContainer(), work / "old");
      auto b = bowl::NewFreshBowl({.TargetContainer = &p->GetTargetContainer(),
                                   .SourceContainer = &p->GetSourceContainer(),
                                   .TargetPool = &pool,
                                   .OutputFolder = work / "out"});
      p->Resume(nullptr, pool, *b);
    });
    EXPECT_NE(err.find(c.want), std::string::npos) << c.name << ": " << err;
  }
}

TEST(PatcherTest, NotAPatch) {
  RegisterAll();
  std::string bytes = "\x01\x5f\xef\x0f\x00";
  core::io::BytesReader r{std::string_view(bytes)};
  auto src = keplin::seeksource::NewWithSize(r, static_cast<int64_t>(bytes.size()));
  EXPECT_NE(ErrorOf([&] { New(*src, nullptr); }).find("wrong magic (invalid input file)"), std::string::npos);
}

}  // namespace
}  // namespace quarn::pwr::patcher
