/*
 * Defines the descriptions of the fixture records that the header declares, and registers two of
 * them as variant types. The order of FIELD lines is the order in which a description lists its
 * fields, and tests compare against it. The options on a field set its JSON name, emptiness
 * handling, tags and rules, through calls or as raw tag text.
 */
#include "core/record/test_records_test.h"

#include "core/record/describe.h"

namespace core::record::testing {

VESTORIA_RECORD(User) {
  FIELD(ID).Json("id");
  FIELD(Username);
  FIELD(DisplayName);
  FIELD(Developer).Tag(R"(orvane:"-")");
}

VESTORIA_RECORD(Platforms) {
  FIELD(Windows).OmitEmpty();
  FIELD(Linux).OmitEmpty();
  FIELD(OSX).Json("osx").OmitEmpty();
}

VESTORIA_RECORD(BuildFile) {
  FIELD(ID).Json("id");
  FIELD(Size);
  FIELD(State);
  FIELD(CreatedAt);
}

VESTORIA_RECORD(Build) {
  FIELD(ID).Json("id");
  FIELD(ParentBuildID).Json("parentBuildId");
  FIELD(State);
  FIELD(Files);
  FIELD(User);
  FIELD(CreatedAt);
}

VESTORIA_RECORD(Game) {
  // One raw tag carries two keys, so the tests can look each of them up on its own.
  FIELD(ID).Tag(R"(json:"id" orvane:"primary_key")");
  FIELD(Title).OmitEmpty();
  FIELD(Platforms).Tag(R"(orvane:"squash")");
  FIELD(User).OmitEmpty();
  FIELD(HasDemo).OmitEmpty();
  FIELD(MinPrice).OmitEmpty();
  FIELD(PublishedAt).OmitEmpty();
  // The ",omitempty" part of the json key has the effect of calling OmitEmpty, which the tests
  // check.
  FIELD(ViewsCount).Tag(R"(json:"viewsCount,omitempty" orvane:"-")");
}

VESTORIA_RECORD(Upload) {
  FIELD(ID).Json("id");
  FIELD(Filename);
  FIELD(Size);
  FIELD(Build);
  FIELD(Platforms).Tag(R"(orvane:"squash")");
  FIELD(Demo);
  FIELD(CreatedAt);
}

VESTORIA_RECORD(FileUploadSpec) {
  FIELD(ID).Json("id");
  FIELD(UploadHeaders);
  FIELD(AccessKey).Secret().OmitEmpty();
}

// The kinds test expects exactly this order, so a field added or moved here needs the same change
// there.
VESTORIA_RECORD(AllKinds) {
  FIELD(B);
  FIELD(I8);
  FIELD(I16);
  FIELD(I32);
  FIELD(I64);
  FIELD(U8);
  FIELD(U16);
  FIELD(U32);
  FIELD(U64);
  FIELD(F32);
  FIELD(F64);
  FIELD(Text);
  FIELD(Bytes);
  FIELD(T);
  FIELD(D);
  FIELD(List);
  FIELD(NullableList);
  FIELD(Map);
  FIELD(OptInt);
  FIELD(Ref);
  FIELD(Var);
  FIELD(Any);
}

VESTORIA_RECORD(Base) {
  FIELD(Name);
  FIELD(Count);
}

VESTORIA_RECORD(WithEmbed) {
  // Embedding lifts the fields of Base to this level, at this position. Count therefore comes
  // before Name in JSON order.
  FIELD(Base).Embed();
  FIELD(Name);
  FIELD(Extra);
}

VESTORIA_RECORD(FlateState) {
  FIELD(Window);
  FIELD(Bits);
}

VESTORIA_RECORD(SourceCheckpoint) {
  FIELD(Offset);
  FIELD(Data);
}

VESTORIA_RECORD(Entry) {
  FIELD(CanonicalPath);
  FIELD(Kind);
  FIELD(Mode);
  FIELD(UncompressedSize);
  FIELD(WriteOffset);
}

VESTORIA_RECORD(ExtractorCheckpoint) {
  FIELD(SourceCheckpoint);
  FIELD(EntryIndex);
  FIELD(Entry);
  FIELD(Progress);
  FIELD(Data);
}

VESTORIA_RECORD(Filters) {
  // The rule is passed through Rules here and written as a raw validate tag on the next field.
  FIELD(Classification).Rules("oneof=game tool assets");
  FIELD(PaidStatus).Tag(R"(validate:"oneof=paid free")");
}

VESTORIA_RECORD(LaunchParams) {
  FIELD(CaveID).Json("caveId").Required();
  FIELD(PrereqsDir).Rules("required");
  FIELD(ForcePrereqs);
  FIELD(Args).OmitEmpty();
}

VESTORIA_RECORD(FetchParams) {
  FIELD(ProfileID).Json("profileId").Required();
  FIELD(Filters).OmitEmpty();
  FIELD(Many).OmitEmpty();
  // The allowed values are given as a list here, and as space-separated rule text for Limit below.
  FIELD(SortBy).OneOf({"default", "title"});
  FIELD(Limit).Rules("oneof=10 20");
  FIELD(Since).OmitEmpty();
}

VESTORIA_RECORD(Node) {
  FIELD(Name);
  FIELD(Children);
  FIELD(Next);
}

void RegisterTestVariants() {
  // Repeating these same pairs is accepted, but giving either name or type another partner throws.
  RegisterVariant<FlateState>("FlateSourceCheckpoint");
  RegisterVariant<Entry>("TarExtractorState");
}

}  // namespace core::record::testing
