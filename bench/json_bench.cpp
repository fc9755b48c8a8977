// Our JSON writer and record decoder against Boost.JSON on a ~10 MB
// document of nested records. Each benchmark runs both sides on the same
// data in the same iteration and reports their speeds and the time ratio
// ours/boost as counters (below 1: ours is faster).
#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "side_by_side.h"
#include "core/record/describe.h"
#include "core/record/json.h"
#include "core/time.h"

namespace bench_json {

struct BuildInfo {
  int64_t ID = 0;
  std::string Version;
  core::Time UpdatedAt;
  std::optional<int64_t> ParentBuildID;
};
VESTORIA_RECORD_DECL(BuildInfo);
VESTORIA_RECORD(BuildInfo) {
  FIELD(ID).Json("id");
  FIELD(Version).Json("version");
  FIELD(UpdatedAt).Json("updatedAt");
  FIELD(ParentBuildID).Json("parentBuildId").OmitEmpty();
}

struct Upload {
  int64_t ID = 0;
  std::string Filename;
  int64_t Size = 0;
  bool Demo = false;
  std::vector<std::string> Platforms;
  std::shared_ptr<BuildInfo> Build;
};
VESTORIA_RECORD_DECL(Upload);
VESTORIA_RECORD(Upload) {
  FIELD(ID).Json("id");
  FIELD(Filename).Json("filename");
  FIELD(Size).Json("size");
  FIELD(Demo).Json("demo");
  FIELD(Platforms).Json("platforms");
  FIELD(Build).Json("build").OmitEmpty();
}

struct Game {
  int64_t ID = 0;
  std::string Title;
  std::string ShortText;
  std::string URL;
  double Rating = 0;
  bool Published = false;
  core::Time CreatedAt;
  std::map<std::string, std::string> Traits;
  std::vector<Upload> Uploads;
};
VESTORIA_RECORD_DECL(Game);
VESTORIA_RECORD(Game) {
  FIELD(ID).Json("id");
  FIELD(Title).Json("title");
  FIELD(ShortText).Json("shortText");
  FIELD(URL).Json("url");
  FIELD(Rating).Json("rating");
  FIELD(Published).Json("published");
  FIELD(CreatedAt).Json("createdAt");
  FIELD(Traits).Json("traits");
  FIELD(Uploads).Json("uploads");
}

struct Catalog {
  std::vector<Game> Games;
};
VESTORIA_RECORD_DECL(Catalog);
VESTORIA_RECORD(Catalog) { FIELD(Games).Json("games"); }

std::string Words(std::mt19937& rng, int n) {
  static const char* const kWords[] = {"quiet", "ember", "forest", "pixel", "rune", "<tide>", "glass",
                                       "lantern", "orbit", "moss", "café", "hollow", "&", "spire"};
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

Catalog MakeCatalog(size_t target_bytes) {
  std::mt19937 rng(42);
  Catalog c;
  size_t approx = 0;
  for (int64_t id = 1; approx < target_bytes; ++id) {
    Game g;
    g.ID = id;
    g.Title = Words(rng, 3);
    g.ShortText = Words(rng, 12);
    g.URL = "https://example.invalid/games/" + std::to_string(id);
    g.Rating = static_cast<double>(rng() % 5000) / 1000.0 + 0.001;
    g.Published = rng() % 2 == 0;
    g.CreatedAt = core::Time::FromUnix(1500000000 + static_cast<int64_t>(rng() % 100000000), rng() % 1000000000);
    g.Traits = {{"genre", Words(rng, 1)}, {"engine", Words(rng, 1)}, {"mood", Words(rng, 2)}};
    int uploads = 1 + static_cast<int>(rng() % 4);
    for (int u = 0; u < uploads; ++u) {
      Upload up;
      up.ID = id * 10 + u;
      up.Filename = Words(rng, 2) + ".zip";
      up.Size = static_cast<int64_t>(rng());
      up.Demo = u == 0;
      up.Platforms = {"windows", "linux"};
      if (rng() % 3 != 0) {
        up.Build = std::make_shared<BuildInfo>();
        up.Build->ID = up.ID * 7;
        up.Build->Version = "1." + std::to_string(rng() % 100);
        up.Build->UpdatedAt = core::Time::FromUnix(1600000000 + static_cast<int64_t>(rng() % 1000000));
        if (rng() % 2) up.Build->ParentBuildID = up.Build->ID - 1;
      }
      g.Uploads.push_back(std::move(up));
    }
    approx += 330 + 180 * static_cast<size_t>(uploads);
    c.Games.push_back(std::move(g));
  }
  return c;
}

struct Fixture {
  Catalog records = MakeCatalog(10'000'000);
  std::string text = core::record::ToJSON(records);
  boost::json::value dom = boost::json::parse(text);
};

const Fixture& Data() {
  static const Fixture* f = new Fixture();
  return *f;
}


// Runs `ours` and `theirs` once per iteration; the benchmark's own time is
// ours, the counters tell both and their ratio.
template <class Ours, class Theirs>
void Compare(benchmark::State& state, size_t bytes, Ours ours, Theirs theirs) {
  bench::SideBySide r = bench::RunSideBySide(state, ours, theirs);
  double ours_s = r.first_s;
  double theirs_s = r.second_s;
  double n = r.iterations;
  state.counters["doc_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["ours_MB/s"] = static_cast<double>(bytes) * n / ours_s / 1e6;
  state.counters["boost_MB/s"] = static_cast<double>(bytes) * n / theirs_s / 1e6;
  state.counters["ours/boost"] = ours_s / theirs_s;
}

void BM_Write(benchmark::State& state) {
  const Fixture& f = Data();
  std::string out;
  Compare(
      state, f.text.size(),
      [&] {
        out.clear();
        core::record::AppendJSON(&out, core::record::Describe<Catalog>(), &f.records);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        std::string s = boost::json::serialize(f.dom);
        benchmark::DoNotOptimize(s.data());
      });
}
BENCHMARK(BM_Write)->UseManualTime()->Unit(benchmark::kMillisecond);

// Our parse plus the strict decode into records, against Boost's parse into
// its DOM: what each gives a caller that wants the data.
void BM_DecodeIntoRecords(benchmark::State& state) {
  const Fixture& f = Data();
  Compare(
      state, f.text.size(),
      [&] {
        Catalog c;
        core::record::DecodeJSON(f.text, &c);
        benchmark::DoNotOptimize(c.Games.data());
      },
      [&] {
        boost::json::value v = boost::json::parse(f.text);
        benchmark::DoNotOptimize(&v);
      });
}
BENCHMARK(BM_DecodeIntoRecords)->UseManualTime()->Unit(benchmark::kMillisecond);

// DOM against DOM: our generic Value parse against Boost's.
void BM_ParseDOM(benchmark::State& state) {
  const Fixture& f = Data();
  Compare(
      state, f.text.size(),
      [&] {
        core::record::Value v = core::record::ParseJSON(f.text);
        benchmark::DoNotOptimize(&v);
      },
      [&] {
        boost::json::value v = boost::json::parse(f.text);
        benchmark::DoNotOptimize(&v);
      });
}
BENCHMARK(BM_ParseDOM)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace bench_json

// Both sides of a comparison run in one iteration; freed memory stays in the
// process so that neither side pays the page faults of the other's frees
// (on a virtual machine those cost more than the codecs themselves).
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
