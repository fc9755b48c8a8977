// Records shaped like the program's real ones, shared by the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.h"
#include "core/record/value.h"
#include "core/time.h"
#include "testing/error_of_test.h"

namespace core::record::testing {

// What fn throws, "<no error>" when it throws nothing.
inline std::string ErrorOf(const std::function<void()>& fn) { return testing_support::ErrorOf(fn, "<no error>"); }

struct User {
  int64_t ID = 0;
  std::string Username;
  std::string DisplayName;
  bool Developer = false;
};
// Declares the description at namespace scope. The matching VESTORIA_RECORD block in the source
// file defines it.
VESTORIA_RECORD_DECL(User);

struct Platforms {
  std::string Windows;
  std::string Linux;
  std::string OSX;
};
VESTORIA_RECORD_DECL(Platforms);

struct BuildFile {
  int64_t ID = 0;
  int64_t Size = 0;
  std::string State;
  std::optional<core::Time> CreatedAt;
};
VESTORIA_RECORD_DECL(BuildFile);

struct Build {
  int64_t ID = 0;
  int64_t ParentBuildID = 0;
  std::string State;
  // Elements are pointers, so one can be null. A generic append leaves it null until ensure
  // creates the file.
  std::vector<std::shared_ptr<BuildFile>> Files;
  // The type is qualified because the member has the same name and would otherwise hide it inside
  // the struct.
  std::shared_ptr<testing::User> User;
  std::optional<core::Time> CreatedAt;
};
VESTORIA_RECORD_DECL(Build);

struct Game {
  int64_t ID = 0;
  std::string Title;
  testing::Platforms Platforms;
  std::shared_ptr<testing::User> User;
  bool HasDemo = false;
  int64_t MinPrice = 0;
  // A plain time never counts as empty, so it takes the optional to give OmitEmpty an absent state
  // to drop.
  std::optional<core::Time> PublishedAt;
  int64_t ViewsCount = 0;
};
VESTORIA_RECORD_DECL(Game);

struct Upload {
  int64_t ID = 0;
  std::string Filename;
  int64_t Size = 0;
  std::shared_ptr<testing::Build> Build;
  testing::Platforms Platforms;
  bool Demo = false;
  std::optional<core::Time> CreatedAt;
};
VESTORIA_RECORD_DECL(Upload);

struct FileUploadSpec {
  int64_t ID = 0;
  // An ordered map, which is what lets MapOps promise ascending keys.
  std::map<std::string, std::string> UploadHeaders;
  std::string AccessKey;
};
VESTORIA_RECORD_DECL(FileUploadSpec);

// Covers the kinds with one field or more, except a record held by value. A default object must
// stay empty in every field but T, because the emptiness test starts from one.
struct AllKinds {
  bool B = false;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string Text;
  std::vector<std::byte> Bytes;
  core::Time T;
  core::Duration D;
  std::vector<std::string> List;
  // Can be absent, present with no elements, or filled. IsEmpty treats the first two alike.
  std::optional<std::vector<std::string>> NullableList;
  std::map<std::string, int64_t> Map;
  // Absent and zero differ here: a held 0 is not empty.
  std::optional<int64_t> OptInt;
  std::shared_ptr<testing::User> Ref;
  Variant Var;
  Value Any;
};
VESTORIA_RECORD_DECL(AllKinds);

// Keep this type out of RegisterTestVariants: the registrar test registers it under its own name,
// and a type can have only one.
struct Base {
  std::string Name;
  int64_t Count = 0;
};
VESTORIA_RECORD_DECL(Base);

struct WithEmbed {
  // Holds a second Name. The outer Name wins in JSON, while this one stays reachable as Base.Name.
  testing::Base Base;
  std::string Name;
  int64_t Extra = 0;
};
VESTORIA_RECORD_DECL(WithEmbed);

// Checkpoint-shaped records with {kind, value} state.
struct FlateState {
  std::vector<std::byte> Window;
  uint32_t Bits = 0;
};
VESTORIA_RECORD_DECL(FlateState);

struct SourceCheckpoint {
  int64_t Offset = 0;
  // Holds a record of a registered type, so that type needs a name in the registry before a value
  // can be made.
  Variant Data;
};
VESTORIA_RECORD_DECL(SourceCheckpoint);

struct Entry {
  std::string CanonicalPath;
  int32_t Kind = 0;
  uint32_t Mode = 0;
  int64_t UncompressedSize = 0;
  int64_t WriteOffset = 0;
};
VESTORIA_RECORD_DECL(Entry);

struct ExtractorCheckpoint {
  // Held by pointer, so a checkpoint can exist without a source state.
  std::shared_ptr<testing::SourceCheckpoint> SourceCheckpoint;
  int64_t EntryIndex = 0;
  std::shared_ptr<testing::Entry> Entry;
  double Progress = 0;
  Variant Data;
};
VESTORIA_RECORD_DECL(ExtractorCheckpoint);

// Params-shaped records with rules.
struct Filters {
  std::string Classification;
  std::string PaidStatus;
};
VESTORIA_RECORD_DECL(Filters);

struct LaunchParams {
  std::string CaveID;
  std::string PrereqsDir;
  bool ForcePrereqs = false;
  // Absent arguments can be told apart from an empty list in C++, though both count as empty.
  std::optional<std::vector<std::string>> Args;
};
VESTORIA_RECORD_DECL(LaunchParams);

struct FetchParams {
  std::string ProfileID;
  // One Filters sits behind a pointer here and several by value in Many, so nested records are
  // reached in both ways.
  std::shared_ptr<testing::Filters> Filters;
  std::vector<testing::Filters> Many;
  std::string SortBy;
  int64_t Limit = 0;
  std::optional<core::Time> Since;
};
VESTORIA_RECORD_DECL(FetchParams);

// A recursive record.
struct Node {
  std::string Name;
  // A vector may be declared with the still incomplete Node as its element. A plain Node member
  // could not be.
  std::vector<Node> Children;
  std::shared_ptr<Node> Next;
};
VESTORIA_RECORD_DECL(Node);

// Registers the variant types of the tests (idempotent).
void RegisterTestVariants();

}  // namespace core::record::testing
