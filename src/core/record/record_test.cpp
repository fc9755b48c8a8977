/*
 * Tests the run-time descriptions of the record fixtures and the registry that ties variant names
 * to record types. The tests get a description from Describe, look up a field by name, and use its
 * pointer and type operations to read or change a live object without naming the member. Expected
 * addresses are compared as well as values, because each type has a single description. The
 * variant tests work on one registry shared by the whole process, so a name or type registered in
 * one test stays taken for the next.
 */
#include "core/record/record.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/error.h"
#include "core/record/test_records_test.h"

namespace core::record::testing {
namespace {

TEST(RecordDesc, NamesKindsTagsInDeclarationOrder) {
  const RecordDesc& d = Describe<Game>();
  EXPECT_EQ(d.Name(), "Game");
  std::vector<std::string> names, json;
  for (const FieldDesc& f : d.Fields()) {
    names.push_back(f.Name());
    json.push_back(f.JsonName());
  }
  // The order is that of the FIELD lines in the Game record, not alphabetical. JSON names follow
  // the field name with a lower-case start unless a tag gives one, so HasDemo becomes hasDemo.
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "Title", "Platforms", "User", "HasDemo", "MinPrice",
                                              "PublishedAt", "ViewsCount"}));
  EXPECT_EQ(json, (std::vector<std::string>{"id", "title", "platforms", "user", "hasDemo", "minPrice",
                                             "publishedAt", "viewsCount"}));

  const FieldDesc* id = d.Field("ID");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->GetKind(), Kind::kInt64);
  EXPECT_EQ(id->Tag("orvane"), "primary_key");
  EXPECT_EQ(id->Tag("json"), "id");
  EXPECT_FALSE(id->Tag("gorm").has_value());
  // The name counts as given because the raw tag has a json key, even though no separate Json call
  // was made.
  EXPECT_TRUE(id->JsonNameGiven());

  const FieldDesc* views = d.Field("ViewsCount");
  EXPECT_TRUE(views->OmitEmpty());
  EXPECT_EQ(views->Tag("orvane"), "-");

  const FieldDesc* user = d.Field("User");
  EXPECT_EQ(user->GetKind(), Kind::kShared);
  EXPECT_EQ(user->Type().elem->kind, Kind::kRecord);
  // Comparing addresses proves that the nested type leads to the same description object, not to
  // an equal copy.
  EXPECT_EQ(&user->Type().elem->Record(), &Describe<User>());
  EXPECT_EQ(&user->Type().Base().Record(), &Describe<User>());

  const FieldDesc* published = d.Field("PublishedAt");
  EXPECT_EQ(published->GetKind(), Kind::kOptional);
  EXPECT_EQ(published->Type().elem->kind, Kind::kTime);
  EXPECT_EQ(d.Field("Nope"), nullptr);
  EXPECT_EQ(&d.Type(), &TypeOf<Game>());
}

TEST(RecordDesc, TagLookupFollowsGoSyntax) {
  const FieldDesc* f = Describe<Game>().Field("Platforms");
  EXPECT_EQ(f->TagText(), R"(orvane:"squash")");
  EXPECT_EQ(f->Tag("orvane"), "squash");
  // "orv" is only a prefix of the key "orvane", so a lookup that matched by prefix would wrongly
  // succeed here.
  EXPECT_FALSE(f->Tag("orv").has_value());
}

TEST(RecordDesc, KindsOfEveryFieldType) {
  const RecordDesc& d = Describe<AllKinds>();
  std::vector<Kind> kinds;
  for (const FieldDesc& f : d.Fields()) kinds.push_back(f.GetKind());
  // The list has to follow the 22 fields of AllKinds one for one. NullableList reports the
  // optional wrapper, not the list inside it.
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kBool, Kind::kInt8, Kind::kInt16, Kind::kInt32, Kind::kInt64, Kind::kUint8,
                                      Kind::kUint16, Kind::kUint32, Kind::kUint64, Kind::kFloat32, Kind::kFloat64,
                                      Kind::kText, Kind::kBytes, Kind::kTime, Kind::kDuration, Kind::kList,
                                      Kind::kOptional, Kind::kMap, Kind::kOptional, Kind::kShared, Kind::kVariant,
                                      Kind::kValue}));
  // Names are built from the outside in: "?" for the optional, "[]" for the list, then the
  // element.
  EXPECT_EQ(TypeName(d.Field("NullableList")->Type()), "?[]string");
  EXPECT_EQ(TypeName(d.Field("Map")->Type()), "map[string]int64");
  EXPECT_EQ(TypeName(Describe<Build>().Field("Files")->Type()), "[]*BuildFile");
}

TEST(RecordDesc, AccessorsWorkOnInstances) {
  Build b;
  const RecordDesc& d = Describe<Build>();
  d.Field("ID")->Get<int64_t>(&b) = 42;
  EXPECT_EQ(b.ID, 42);

  // Generic code appends to a list of records and fills the new element.
  const FieldDesc* files = d.Field("Files");
  const ListOps& list = files->Type().List();
  // The element type is a shared pointer, so append adds a null pointer and returns the address of
  // that pointer, not of a BuildFile.
  void* slot = list.append(files->Ptr(&b));
  const TypeDesc& elem = *files->Type().elem;
  // This creates the BuildFile behind the null pointer and returns its address. Using slot itself
  // as the record would write into the pointer.
  void* file = elem.Optional().ensure(slot);
  elem.elem->Record().Field("Size")->Get<int64_t>(file) = 7;
  ASSERT_EQ(b.Files.size(), 1u);
  ASSERT_NE(b.Files[0], nullptr);
  EXPECT_EQ(b.Files[0]->Size, 7);
  EXPECT_EQ(list.size(files->Ptr(&b)), 1u);

  // Optional: has, ensure, reset.
  const FieldDesc* created = d.Field("CreatedAt");
  const OptionalOps& opt = created->Type().Optional();
  EXPECT_FALSE(opt.has(created->Ptr(&b)));
  *static_cast<Time*>(opt.ensure(created->Ptr(&b))) = Time::FromUnix(100);
  EXPECT_TRUE(b.CreatedAt.has_value());
  opt.reset(created->Ptr(&b));
  EXPECT_FALSE(b.CreatedAt.has_value());

  // Maps: insert and ordered iteration.
  FileUploadSpec spec;
  const FieldDesc* headers = Describe<FileUploadSpec>().Field("UploadHeaders");
  // The keys go in as b, then a, so the expected text "a=1;b=2;" can only come from iteration in
  // key order.
  const MapOps& map = headers->Type().Map();
  *static_cast<std::string*>(map.insert(headers->Ptr(&spec), "b")) = "2";
  *static_cast<std::string*>(map.insert(headers->Ptr(&spec), "a")) = "1";
  std::string seen;
  // The visitor is a plain function pointer and its lambda cannot capture, so the output string
  // travels through ctx.
  map.for_each(headers->Ptr(&spec), &seen, [](void* ctx, const std::string& k, const void* v) {
    *static_cast<std::string*>(ctx) += k + "=" + *static_cast<const std::string*>(v) + ";";
  });
  EXPECT_EQ(seen, "a=1;b=2;");
  EXPECT_NE(map.find(headers->Ptr(&spec), "a"), nullptr);
  EXPECT_EQ(map.find(headers->Ptr(&spec), "z"), nullptr);
}

TEST(RecordDesc, InstancesAreMadeResetAndCopied) {
  const RecordDesc& d = Describe<User>();
  std::shared_ptr<void> p = d.New();
  // The pointer comes back without its type. The cast is valid only because d describes User.
  auto* u = static_cast<User*>(p.get());
  u->Username = "amos";
  User copy;
  // The destination comes first and the source second.
  d.Copy(&copy, u);
  EXPECT_EQ(copy.Username, "amos");
  d.Reset(u);
  EXPECT_EQ(u->Username, "");
}

TEST(RecordDesc, EmbeddedFieldsAreFlattenedAndOuterNamesWin) {
  const RecordDesc& d = Describe<WithEmbed>();
  std::vector<std::string> json;
  for (const JsonField& f : d.JsonFields()) json.push_back(f.field->JsonName());
  // Base is embedded first and holds Name and Count. Its Name gives way to the outer one, which
  // leaves count from Base, then the outer name and extra.
  EXPECT_EQ(json, (std::vector<std::string>{"count", "name", "extra"}));
  WithEmbed w;
  // A JsonField takes a pointer to the outer record and finds its own way into the embedded one,
  // so callers need not know that Count lives in Base.
  const JsonField* count = d.FindJson("count");
  ASSERT_NE(count, nullptr);
  *static_cast<int64_t*>(count->Ptr(&w)) = 5;
  EXPECT_EQ(w.Base.Count, 5);
  EXPECT_EQ(d.FindJson("name")->Ptr(&w), &w.Name);
  EXPECT_EQ(d.FindJson("EXTRA")->Ptr(&w), &w.Extra);  // case-insensitive fallback
}

TEST(RecordDesc, RecursiveTypesAreDescribed) {
  const RecordDesc& d = Describe<Node>();
  // A type reaches its record through a function, so Node can refer to its own description without
  // needing it finished first.
  EXPECT_EQ(&d.Field("Children")->Type().elem->Record(), &d);
  EXPECT_EQ(&d.Field("Next")->Type().elem->Record(), &d);
}

TEST(RecordDesc, DescribeIsThreadSafeAndStable) {
  // The vector gets its full size up front, so each thread writes a different element and nothing
  // is reallocated meanwhile.
  std::vector<const RecordDesc*> seen(8);
  {
    // The jthreads join when this scope ends, which makes the reads of seen below happen after all
    // writes.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] { seen[i] = &Describe<Upload>(); });
    }
  }
  for (const RecordDesc* d : seen) EXPECT_EQ(d, &Describe<Upload>());
}

TEST(RecordDesc, IsEmptyFollowsGoOmitempty) {
  AllKinds a;
  const RecordDesc& d = Describe<AllKinds>();
  for (const FieldDesc& f : d.Fields()) {
    bool expect_empty = f.GetKind() != Kind::kTime;  // a time is never empty
    EXPECT_EQ(IsEmpty(f.Type(), f.Ptr(&a)), expect_empty) << f.Name();
  }
  a.NullableList.emplace();  // present but empty: still empty, as a Go slice
  EXPECT_TRUE(IsEmpty(d.Field("NullableList")->Type(), &a.NullableList));
  a.OptInt = 0;  // a pointer to zero is not empty
  EXPECT_FALSE(IsEmpty(d.Field("OptInt")->Type(), &a.OptInt));
  a.Ref = std::make_shared<User>();
  EXPECT_FALSE(IsEmpty(d.Field("Ref")->Type(), &a.Ref));
}

TEST(Variant, RegistryByNameAndType) {
  RegisterTestVariants();
  RegisterTestVariants();  // the same pairs again: fine
  EXPECT_EQ(FindVariant("FlateSourceCheckpoint"), &Describe<FlateState>());
  EXPECT_EQ(FindVariant("Nope"), nullptr);
  ASSERT_NE(VariantName(Describe<Entry>()), nullptr);
  EXPECT_EQ(*VariantName(Describe<Entry>()), "TarExtractorState");
  EXPECT_EQ(VariantName(Describe<User>()), nullptr);
  // The registry is one to one: this name already belongs to FlateState, and on the next line
  // FlateState already has a name.
  EXPECT_THROW(RegisterVariant<User>("FlateSourceCheckpoint"), core::Error);
  EXPECT_THROW(RegisterVariant<FlateState>("Other"), core::Error);

  Variant v = Variant::Of(FlateState{{}, 9});
  EXPECT_EQ(v.Kind(), "FlateSourceCheckpoint");
  ASSERT_NE(v.As<FlateState>(), nullptr);
  EXPECT_EQ(v.As<FlateState>()->Bits, 9u);
  EXPECT_EQ(v.As<Entry>(), nullptr);
  // A clone owns its own record. Setting Bits to 1 in the clone must leave the 9 in v.
  Variant c = v.Clone();
  c.As<FlateState>()->Bits = 1;
  EXPECT_EQ(v.As<FlateState>()->Bits, 9u);
  // User has no registered name, so it cannot be put in a variant.
  EXPECT_THROW(Variant::Of(User{}), core::Error);
  EXPECT_THROW(Variant::Make("Nope"), core::Error);
  EXPECT_TRUE(Variant::Make("TarExtractorState").As<Entry>() != nullptr);
}

int registrar_calls = 0;
// Fails on its first run and registers Base on the second, which lets the test watch a retry.
void FlakyRegistrar() {
  ++registrar_calls;
  // A lookup from inside the registrar answers without waiting for itself.
  EXPECT_EQ(FindVariant("LateKind"), nullptr);
  // The throw comes before the registration, so the failed run leaves LateKind unknown.
  if (registrar_calls == 1) throw core::Error("first try fails");
  RegisterVariant<Base>("LateKind");
}

TEST(Variant, RegistrarRunsOnFirstLookup) {
  SetVariantRegistrar(&FlakyRegistrar);
  EXPECT_EQ(registrar_calls, 0);
  // The first lookup runs the registrar and passes its error on to the caller.
  EXPECT_THROW(FindVariant("LateKind"), core::Error);
  // A failed run does not count as done, so this lookup runs the registrar again and then finds
  // the name.
  EXPECT_EQ(FindVariant("LateKind"), &Describe<Base>());
  ASSERT_NE(VariantName(Describe<Base>()), nullptr);
  // The VariantName lookup above did not add a third call: after a success the registrar is not
  // run again.
  EXPECT_EQ(registrar_calls, 2);
}

}  // namespace
}  // namespace core::record::testing
