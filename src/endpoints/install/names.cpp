/*
 * Builds pet names from three constant word lists, derives a folder name from a game address, and
 * searches numbered variants for a free one. Randomness and the test for a taken name come in as
 * callbacks, so the code keeps no state of its own. An empty string means that an address gave no
 * usable name, and the caller then has to supply another base before the variants are tried.
 */
#include "endpoints/install/names.h"

#include <fmt/format.h>

#include <iterator>

#include "core/error.h"
#include "core/packed_strings.h"
#include "core/random.h"
#include "core/url.h"

namespace endpoints::install {

namespace {

// Constant data: the lists are laid out by the compiler, no start-up work
// (packed: no relocation either).
constexpr auto kAdverbs = core::PackStrings([] {
  // Words hold lower-case letters only: a "-" inside one would break the three-part shape of the
  // name. The first and last word of each list are pinned by the tests.
  return std::to_array<std::string_view>({
    "ably",     "boldly",   "briskly",  "busily",   "calmly",   "cheerily", "closely",  "deeply",
    "eagerly",  "early",    "evenly",   "fairly",   "finely",   "firmly",   "freely",   "fully",
    "gently",   "gladly",   "greatly",  "happily",  "highly",   "honestly", "jolly",    "keenly",
    "kindly",   "lightly",  "loudly",   "lovingly", "merrily",  "mildly",   "neatly",   "newly",
    "nicely",   "openly",   "plainly",  "politely", "proudly",  "quickly",  "quietly",  "rapidly",
    "rarely",   "readily",  "really",   "simply",   "slowly",   "smoothly", "softly",   "solely",
    "steadily", "sweetly",  "swiftly",  "tightly",  "truly",    "vastly",   "warmly",   "wildly",
    "wisely",   "yearly",
  });
});
constexpr auto kAdjectives = core::PackStrings([] {
  return std::to_array<std::string_view>({
    "amber",   "ample",   "azure",   "bold",    "brave",   "bright",  "calm",    "clever",  "cosy",
    "crisp",   "dapper",  "daring",  "eager",   "early",   "fancy",   "fleet",   "fluent",  "frank",
    "gentle",  "giddy",   "glad",    "golden",  "grand",   "happy",   "hardy",   "honest",  "humble",
    "jolly",   "keen",    "kind",    "lively",  "loyal",   "lucid",   "lucky",   "merry",   "mellow",
    "modest",  "nimble",  "noble",   "patient", "plucky",  "polite",  "proud",   "quick",   "quiet",
    "rapid",   "ready",   "robust",  "rosy",    "sharp",   "shiny",   "silent",  "sleek",   "smart",
    "snappy",  "solid",   "steady",  "sturdy",  "sunny",   "swift",   "tender",  "tidy",    "trusty",
    "vivid",   "warm",    "wise",    "witty",   "zesty",
  });
});
constexpr auto kNouns = core::PackStrings([] {
  return std::to_array<std::string_view>({
    "badger",  "beaver",  "bison",   "bobcat",  "condor",  "cougar",  "coyote",  "crane",   "cricket",
    "dingo",   "dolphin", "donkey",  "eagle",   "egret",   "falcon",  "ferret",  "finch",   "gazelle",
    "gecko",   "gibbon",  "gopher",  "heron",   "hornet",  "ibex",    "iguana",  "jackal",  "jaguar",
    "koala",   "lemur",   "leopard", "lizard",  "llama",   "lynx",    "magpie",  "mammoth", "marmot",
    "marten",  "mole",    "moose",   "narwhal", "newt",    "ocelot",  "osprey",  "otter",   "panda",
    "parrot",  "pelican", "penguin", "puffin",  "python",  "quail",   "rabbit",  "raven",   "salmon",
    "seal",    "shrew",   "skunk",   "sloth",   "sparrow", "squid",   "stork",   "swan",    "tapir",
    "toucan",  "turtle",  "walrus",  "weasel",  "wombat",  "yak",     "zebra",
  });
});

template <class List>
std::string_view Pick(const List& list, const std::function<int64_t(int64_t)>& pick) {
  // The list must not be empty, because the fallback index 0 is read without a further check.
  const auto n = static_cast<int64_t>(list.size());
  int64_t i = pick(n);
  if (i < 0 || i >= n) i = 0;
  return list[static_cast<size_t>(i)];
}

}  // namespace

std::string PetName(const std::function<int64_t(int64_t)>& pick) {
  // Three separate statements fix the order in which `pick` is called. As arguments of one call
  // their order would be unspecified, and a picker with state could give different names.
  std::string_view adverb = Pick(kAdverbs, pick);
  std::string_view adjective = Pick(kAdjectives, pick);
  std::string_view noun = Pick(kNouns, pick);
  return fmt::format("{}-{}-{}", adverb, adjective, noun);
}

std::string RandomPetName() {
  return PetName([](int64_t n) { return core::RandomIntn(n); });
}

std::string FolderNameFromURL(std::string_view game_url, std::string* parse_error) {
  if (game_url.empty()) return "";
  core::URL url;
  try {
    // Only core::Error counts as a parse failure; other exceptions pass through. `parse_error` is
    // left untouched on success, so a caller that tests it must start with an empty string.
    url = core::ParseURL(game_url);
  } catch (const core::Error& e) {
    if (parse_error) *parse_error = e.Message();
    return "";
  }
  // The first segment of the decoded path: "^/([^/]+)".
  const std::string& path = url.Path;
  // A path of "" or "/" has no first segment.
  if (path.size() < 2 || path[0] != '/') return "";
  size_t end = path.find('/', 1);
  // For "/some-game/extra" the second slash is at index 10, so 9 characters from index 1 are
  // taken. For "//x" it is at index 1, which gives an empty name. A decoded "%2F" ends the segment
  // just as a plain slash does.
  std::string name = path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  // The name becomes one folder under the install location.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return "";
  return name;
}

std::optional<std::string> FirstFreeFolderName(const std::string& base,
                                               const std::function<bool(const std::string&)>& taken) {
  // Candidates are tried in order and `taken` is asked once for each, so a callback may keep track
  // of the name being tried. The bare base stands for number 1, which is why the first suffix is "
  // 2".
  for (int i = 1; i <= 200; ++i) {
    std::string name = i == 1 ? base : fmt::format("{} {}", base, i);
    if (!taken(name)) return name;
  }
  return std::nullopt;
}

}  // namespace endpoints::install
