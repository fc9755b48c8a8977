// Query: one web API request under construction, its path and its keys.
//
//   GetGameResponse r;
//   Query q = client.NewQuery("/games/" + PathSegment(id));
//   q.AddGameCredentials(creds);
//   q.Get(&r);   // GET: the keys travel in the query string
//   q.Post(&r);  // POST: the keys travel as an urlencoded form body
//
// Keys are encoded in ascending byte order, the values of one key in the
// order they were added (a key added twice repeats in the encoding).
//
// Thread safety: a Query is used by one thread for one request. It borrows
// its client, which must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record/record.h"
#include "core/time.h"

namespace vestapi {

class Client;
struct GameCredentials;

// The keys of a request: pairs in the order they were added.
using Values = std::vector<std::pair<std::string, std::string>>;

// `text` escaped as one URL path segment, so that an id, slug or name
// cannot add segments, a query or a dot segment to a path ("a/b?c" gives
// "a%2Fb%3Fc", ".." gives "%2E%2E"). Never fails.
std::string PathSegment(std::string_view text);

class Query {
 public:
  // A query for `client` with the finished path below its base address.
  Query(const Client& client, std::string path) : client_(&client), path_(std::move(path)) {}

  const Client& GetClient() const { return *client_; }
  const std::string& Path() const { return path_; }
  const vestapi::Values& Values() const { return values_; }

  // Appends `value` under `key`.
  void AddString(std::string_view key, std::string_view value);
  // Appends every value under `key`, in order.
  void AddStrings(std::string_view key, const std::vector<std::string>& values);
  // AddString unless `value` is empty.
  void AddStringIfNonEmpty(std::string_view key, std::string_view value);
  // The number in base 10; the IfNonZero form skips 0.
  void AddInt64(std::string_view key, int64_t value);
  void AddInt64IfNonZero(std::string_view key, int64_t value);
  // RFC 3339 with the fraction digits that are not zero (up to nine) and
  // the zone as "Z" or an offset; the Ptr form skips an absent time.
  void AddTime(std::string_view key, const core::Time& value);
  void AddTimePtr(std::string_view key, const std::optional<core::Time>& value);
  // The client's key under "api_key".
  void AddAPICredentials();
  // "download_key_id" unless 0, "password" and "secret" unless empty.
  void AddGameCredentials(const GameCredentials& credentials);

  // The full URL with the values in its query string (it may carry the
  // API key: show it only through RedactURL).
  std::string URL() const;

  // Sends and decodes the reply into *result (Client::GetResponse and the
  // others); throws as they do.
  void Get(const core::record::RecordDesc& desc, void* result) const;
  void Post(const core::record::RecordDesc& desc, void* result) const;
  void Put(const core::record::RecordDesc& desc, void* result) const;
  template <core::record::Described T>
  void Get(T* result) const {
    Get(core::record::Describe<T>(), result);
  }
  template <core::record::Described T>
  void Post(T* result) const {
    Post(core::record::Describe<T>(), result);
  }
  template <core::record::Described T>
  void Put(T* result) const {
    Put(core::record::Describe<T>(), result);
  }

 private:
  const Client* client_;
  std::string path_;
  vestapi::Values values_;
};

}  // namespace vestapi
