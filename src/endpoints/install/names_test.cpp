/*
 * Checks the name helpers with fixed pickers and in-memory sets, so apart from the random draws
 * the results are exact. No folder or database is touched.
 */
#include "endpoints/install/names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace endpoints::install {
namespace {

TEST(PetName, ThreeWordsOfTheLists) {
  // Answering 0 selects the first word of each list and n - 1 the last, so a change at either end
  // of a list must be repeated here.
  EXPECT_EQ(PetName([](int64_t) { return 0; }), "ably-amber-badger");
  std::string last = PetName([](int64_t n) { return n - 1; });
  EXPECT_EQ(last, "yearly-zesty-zebra");
  // Out-of-range answers of the picker fall back to the first word.
  EXPECT_EQ(PetName([](int64_t n) { return n; }), "ably-amber-badger");
}

TEST(PetName, RandomNamesAreFolderNames) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string name = RandomPetName();
    EXPECT_EQ(std::count(name.begin(), name.end(), '-'), 2) << name;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos) << name;
    seen.insert(name);
  }
  // The lists allow 58 * 68 * 70 = 276080 names. Repeats among 200 draws are possible but few, and
  // the bound leaves ample room for them.
  EXPECT_GT(seen.size(), 150u);
}

TEST(FolderNameFromURL, FirstSegmentWhenItIsOneSafeName) {
  struct Case {
    const char* url;
    const char* want;
  };
  // The percent-encoded rows prove that the checks run on the decoded path: "%2e%2e" is refused
  // like "..", and "a%2Fb" stops at the decoded slash.
  const Case cases[] = {
      {"https://tester.example/some-game/extra", "some-game"},
      {"https://tester.example/hop", "hop"},
      {"https://tester.example/Über%20Spiel", "Über Spiel"},
      {"", ""},
      {"https://tester.example", ""},
      {"https://tester.example/", ""},
      {"https://tester.example//x", ""},
      {"https://tester.example/../etc", ""},
      {"https://tester.example/./x", ""},
      {"https://tester.example/%2e%2e/x", ""},
      {"https://tester.example/a%2Fb", "a"},
      {"https://tester.example/%2F", ""},
      {"https://tester.example/a%00b", ""},
      {"https://tester.example/..%00", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FolderNameFromURL(c.url, nullptr), c.want) << c.url;
  }
}

TEST(FolderNameFromURL, ParseFailureIsReported) {
  std::string err;
  EXPECT_EQ(FolderNameFromURL("https://tester.example/100%", &err), "");
  // Only a part of the message is compared, so its other wording may change. The trailing "%"
  // lacks its two hex digits.
  EXPECT_NE(err.find("invalid URL escape"), std::string::npos) << err;
}

TEST(FirstFreeFolderName, NumbersFromTwoToTwoHundred) {
  std::set<std::string> taken = {"hop", "hop 2"};
  auto is_taken = [&](const std::string& n) { return taken.contains(n); };
  EXPECT_EQ(FirstFreeFolderName("hop", is_taken), "hop 3");
  EXPECT_EQ(FirstFreeFolderName("other", is_taken), "other");
  int asked = 0;
  // Every name but the last is reported as taken, so the count covers the bare base plus the
  // suffixes 2 to 200: 1 + 199 = 200 questions.
  EXPECT_EQ(FirstFreeFolderName("hop", [&](const std::string& n) {
              ++asked;
              return n != "hop 200";
            }),
            "hop 200");
  EXPECT_EQ(asked, 200);
  // With no free name the search ends with nothing instead of going past 200.
  EXPECT_EQ(FirstFreeFolderName("hop", [](const std::string&) { return true; }), std::nullopt);
}

}  // namespace
}  // namespace endpoints::install
