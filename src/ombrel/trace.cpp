// The library tree a file loads, following the loader's search folders.
#include <glob.h>

#include <filesystem>
#include <functional>
#include <set>

#include "core/error.h"
#include "core/io/os_file.h"
#include "core/record/describe.h"
#include "ombrel/arch_impl.h"
#include "ombrel/ombrel.h"
#include "quarn/eos/eos.h"

namespace ombrel {

// Sets the JSON keys and their order, which ombrel_test.cpp compares as text.
VESTORIA_RECORD(ElfInfo) {
  FIELD(Arch).Json("arch");
  FIELD(Imports).Json("imports");
  FIELD(GlibcVersion).Json("glibcVersion");
  FIELD(CxxAbiVersion).Json("cxxAbiVersion");
}

namespace {

// A file that includes itself would recurse forever.
constexpr int kMaxIncludeDepth = 16;
constexpr size_t kMaxLine = 65536;

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  // An all-blank text has to leave here, because the length below would be computed from npos.
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// Appends to *out depth first, so the folders of an included file land where its include line
// stands. The top file has depth 0, and depth 16 is still read.
void ParseConfigInto(const std::string& path, int depth, std::vector<std::string>* out) {
  if (depth > kMaxIncludeDepth) {
    throw core::Errorf("ld.so.conf: includes nested deeper than {} levels ({})", kMaxIncludeDepth, path);
  }
  std::vector<std::byte> raw = core::io::ReadFile(path);
  std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Drops the rest of this file without an error; folders already taken stay.
    if (line.size() > kMaxLine) break;  // as a line scanner stops at an over-long token
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Cut before trimming, so the blanks between a pattern and its trailing comment go too.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::string l = TrimSpace(line);
    if (l.empty()) continue;
    if (l.starts_with("include ")) {
      std::string pattern = TrimSpace(std::string_view(l).substr(8));
      glob_t g{};
      // Without flags glob sorts the matches, which keeps the folder order the same from run to
      // run.
      int rc = glob(pattern.c_str(), 0, nullptr, &g);
      std::vector<std::string> matches;
      if (rc == 0) {
        for (size_t i = 0; i < g.gl_pathc; i++) matches.emplace_back(g.gl_pathv[i]);
      }
      // Freed before the throw and the recursion below; the matches were copied out first.
      globfree(&g);
      // A pattern that matches nothing is normal, for example an empty conf.d, and adds no folder.
      if (rc != 0 && rc != GLOB_NOMATCH) throw core::Errorf("ld.so.conf: bad include pattern {:?}", pattern);
      for (const std::string& m : matches) ParseConfigInto(m, depth + 1, out);
    } else if (l.starts_with("/")) {
      out->push_back(l);
    }
  }
}

// An absolute `name` replaces `dir`. Normalising makes the text fit as a cache key: "/usr/lib"
// with "../lib64/x.so" gives "/usr/lib64/x.so".
std::string Join(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// Walks the imports depth first. Both caches are keyed by the normalised path: one makes a library
// reached twice a single node, the other remembers each candidate's architecture.
class Tracer {
 public:
  explicit Tracer(std::vector<std::string> paths) : paths_(std::move(paths)) {}

  void TraceNode(TraceNode& node) {
    // Imports that could not be read make the node a leaf.
    if (!node.Info.Imports) return;
    for (const std::string& imp : *node.Info.Imports) {
      std::string path = Lookup(imp, node.Info.Arch);
      if (path.empty()) {
        node.UnresolvedImports.push_back(imp);
        continue;
      }
      if (auto it = cache_.find(path); it != cache_.end()) {
        node.Children.push_back(it->second);
        continue;
      }
      // The method hides the type of the same name, so the type is written with its namespace.
      auto child = std::make_shared<ombrel::TraceNode>();
      child->Name = imp;
      child->FullPath = path;
      {
        std::unique_ptr<core::io::File> f = quarn::eos::Open(path);
        core::io::CloseOnExit closer(f.get());
        child->Info = Probe(*f, nullptr);
      }
      // Stored before the recursion: two libraries that import each other then find the existing
      // node instead of descending forever.
      cache_[path] = child;
      node.Children.push_back(child);
      TraceNode(*child);
    }
  }

  // Public because Trace puts the root in before the walk starts.
  std::map<std::string, std::shared_ptr<ombrel::TraceNode>> cache_;

 private:
  std::string Lookup(const std::string& name, const std::string& arch) {
    for (const std::string& dir : paths_) {
      std::string candidate = Join(dir, name);
      auto it = arch_cache_.find(candidate);
      // Failures are stored as well, so a candidate path is opened for its architecture once
      // however many files import it.
      if (it == arch_cache_.end()) it = arch_cache_.emplace(candidate, ArchAtPath(candidate)).first;
      // An importer of unknown architecture has an empty `arch`, which equals that of an ELF file
      // for another machine but not a nullopt.
      if (it->second && *it->second == arch) return candidate;
    }
    return {};
  }

  std::vector<std::string> paths_;
  std::map<std::string, std::optional<std::string>> arch_cache_;
};

// `done` is shared by the whole walk, which prints a shared library once and also ends cycles.
// Each return adds two blanks, so a line from two levels down gets four.
void Stringify(const ombrel::TraceNode& n, std::set<std::string>* done, std::vector<std::string>* lines) {
  lines->push_back("- " + n.FullPath);
  for (const std::string& u : n.UnresolvedImports) lines->push_back("  - MISSING " + u);
  for (const auto& c : n.Children) {
    if (!done->insert(c->FullPath).second) continue;
    std::vector<std::string> sub;
    Stringify(*c, done, &sub);
    for (std::string& l : sub) lines->push_back("  " + l);
  }
}

}  // namespace

std::vector<std::string> ParseLoaderConfig(const std::string& path) {
  std::vector<std::string> out;
  ParseConfigInto(path, 0, &out);
  return out;
}

std::shared_ptr<TraceNode> Trace(const ElfInfo& info, const std::string& path, const TraceSeam& seam) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) throw core::Errorf("making {} absolute: {}", path, ec.message());
  std::string full = abs.lexically_normal().string();
  // Normalising keeps a trailing slash, and filename() of "/a/prog/" would be empty. The size test
  // spares "/" itself.
  if (full.size() > 1 && full.back() == '/') full.pop_back();
  auto root = std::make_shared<TraceNode>();
  root->Name = std::filesystem::path(full).filename().string();
  root->FullPath = full;
  root->Info = info;

  std::vector<std::string> paths{seam.FirstSearchPath};
  for (std::string& p : ParseLoaderConfig(seam.LoaderConfig)) paths.push_back(std::move(p));
  Tracer t(std::move(paths));
  // A library that imports the traced file links back to the root instead of getting a second
  // node.
  t.cache_[full] = root;
  t.TraceNode(*root);
  return root;
}

std::string TraceNode::String() const {
  std::set<std::string> done;
  std::vector<std::string> lines;
  Stringify(*this, &done, &lines);
  // The text starts with a line feed and ends without one.
  std::string out = "\n";
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace ombrel
