/*
 * Pins Validate mostly by the exact text of the error it throws, which fixes the messages, the
 * order of the keys and the punctuation of nested failures together. Failure turns a call into
 * that text, or "ok" when nothing is thrown, so each expectation is one string comparison.
 * RequiredKinds and Holder are declared here for blankness and for rules reached only through a
 * held record; the other records come from the shared test header.
 */
#include "core/record/validate.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/record/describe.h"
#include "core/record/test_records_test.h"

namespace core::record::testing {

// Every kind under "required", to pin what counts as blank.
struct RequiredKinds {
  std::optional<int64_t> Opt;
  std::shared_ptr<testing::Filters> Ref;
  std::vector<int64_t> List;
  std::map<std::string, std::string> Map;
  core::Time When;
  testing::Filters Rec;
  Value Any;
  bool Flag = false;
  double Ratio = 0;
  Variant Var;
  std::string Zeta;
};
VESTORIA_RECORD_DECL(RequiredKinds);

VESTORIA_RECORD(RequiredKinds) {
  FIELD(Opt).Required();
  FIELD(Ref).Required();
  FIELD(List).Required();
  FIELD(Map).Required();
  FIELD(When).Required();
  FIELD(Rec).Required();
  FIELD(Any).Required();
  FIELD(Flag).Required();
  FIELD(Ratio).Required();
  FIELD(Var).Required();
  // The explicit name keeps the capital letter, while the other fields are reported in lower case.
  // Declared last yet expected first, it shows that failures are sorted by key and not by
  // declaration.
  FIELD(Zeta).Json("Zeta").Required();
}

// No rules of its own: those of the records it holds still count.
struct Holder {
  std::map<std::string, std::shared_ptr<testing::Filters>> ByName;
};
VESTORIA_RECORD_DECL(Holder);

VESTORIA_RECORD(Holder) { FIELD(ByName); }

namespace {

// Catches core::Error only; any other exception escapes and fails the test.
std::string Failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return e.Message();
  }
  return "ok";
}

TEST(Validate, RequiredFieldsInKeyOrder) {
  LaunchParams p;
  std::string text = Failure([&] { Validate(p); });
  EXPECT_EQ(text, "caveId: cannot be blank; prereqsDir: cannot be blank.");
  // Validated a second time to reach the payload. The text comparison above has already shown that
  // this call throws.
  try {
    Validate(p);
  } catch (const core::Error& e) {
    const ValidationErrors* errs = core::As<ValidationErrors>(e);
    ASSERT_NE(errs, nullptr);
    EXPECT_EQ(errs->fields.size(), 2u);
    EXPECT_EQ(errs->fields.at("caveId").message, "cannot be blank");
  }
  p.CaveID = "c";
  p.PrereqsDir = "/p";
  EXPECT_EQ(Failure([&] { Validate(p); }), "ok");
}

TEST(Validate, WhatCountsAsBlank) {
  RequiredKinds r;
  // Upper-case keys sort before lower-case ones; a record by value is never blank.
  EXPECT_EQ(Failure([&] { Validate(r); }),
            "Zeta: cannot be blank; any: cannot be blank; flag: cannot be blank; list: cannot be blank; "
            "map: cannot be blank; opt: cannot be blank; ratio: cannot be blank; ref: cannot be blank; "
            "var: cannot be blank; when: cannot be blank.");
  r.Opt = 0;  // a present zero is still blank
  // Replaces null with an empty array, which is blank too.
  r.Any = Value::MakeArray();
  EXPECT_NE(Failure([&] { Validate(r); }).find("opt: cannot be blank"), std::string::npos);
  EXPECT_NE(Failure([&] { Validate(r); }).find("any: cannot be blank"), std::string::npos);
  RegisterTestVariants();
  r.Opt = 1;
  r.Ref = std::make_shared<Filters>();  // a present record with empty fields passes
  // One element is enough, even a zero: a list is judged by its length and not by its contents,
  // and the map below likewise.
  r.List = {0};
  r.Map = {{"", ""}};
  // The Unix epoch is a real time, distinct from the zero Time that counts as blank.
  r.When = Time::FromUnix(0);
  r.Any = 0.5;
  r.Flag = true;
  r.Ratio = -1;
  r.Var = Variant::Of(Entry{});
  r.Zeta = "z";
  EXPECT_EQ(Failure([&] { Validate(r); }), "ok");
}

TEST(Validate, OneOfAndNestedRecords) {
  // Each case changes one thing in params that are otherwise valid. In the list case element 0 is
  // missing from the expected text because its fields are blank and so skip the one-of rule;
  // element 1 fails on one field and element 2 on both.
  struct Case {
    std::function<void(FetchParams&)> change;
    std::string want;
  } cases[] = {
      {[](FetchParams&) {}, "ok"},
      {[](FetchParams& p) { p.ProfileID.clear(); }, "profileId: cannot be blank."},
      {[](FetchParams& p) { p.SortBy = "title"; }, "ok"},
      {[](FetchParams& p) { p.SortBy = "Title"; }, "sortBy: must be a valid value."},
      {[](FetchParams& p) { p.Limit = 20; }, "ok"},
      {[](FetchParams& p) { p.Limit = 30; }, "limit: must be a valid value."},
      {[](FetchParams& p) { p.Filters = std::make_shared<Filters>(Filters{"tool", "free"}); }, "ok"},
      {[](FetchParams& p) { p.Filters = std::make_shared<Filters>(Filters{"toy", "free"}); },
       "filters: (classification: must be a valid value.)."},
      {[](FetchParams& p) { p.Many = {Filters{}, Filters{"", "cheap"}, Filters{"x", "y"}}; },
       "many: (1: (paidStatus: must be a valid value.); 2: (classification: must be a valid value; "
       "paidStatus: must be a valid value.).)."},
      {[](FetchParams& p) {
         p.ProfileID.clear();
         p.SortBy = "x";
       },
       "profileId: cannot be blank; sortBy: must be a valid value."},
  };
  for (const Case& c : cases) {
    FetchParams p;
    p.ProfileID = "1";
    c.change(p);
    EXPECT_EQ(Failure([&] { Validate(p); }), c.want);
  }
}

// Holder has no rules itself, so Validate would return early if the rule scan did not look through
// the map and the shared_ptr to Filters.
TEST(Validate, RulesOfHeldRecordsCount) {
  Holder h;
  EXPECT_EQ(Failure([&] { Validate(h); }), "ok");
  h.ByName["a"] = std::make_shared<Filters>(Filters{"tool", "free"});
  EXPECT_EQ(Failure([&] { Validate(h); }), "ok");
  h.ByName["b"] = std::make_shared<Filters>(Filters{"toy", "free"});
  // Entry "a" is valid and leaves no trace. The ending ".).)." comes from three levels, the
  // record, the map and the holder, each closing its text with a full stop.
  EXPECT_EQ(Failure([&] { Validate(h); }), "byName: (b: (classification: must be a valid value.).).");
}

}  // namespace
}  // namespace core::record::testing
