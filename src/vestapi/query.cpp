// Query: the keys of one request and how it is sent.
#include "vestapi/query.h"

#include "core/url.h"
#include "vestapi/client.h"
#include "vestapi/records_catalog.h"

namespace vestapi {

// Collects the keys of a request as ordered pairs and hands them to the client, which encodes and
// sends them. Each Add method ends in AddString, which appends and never replaces, so a key added
// twice is sent twice. Get puts the pairs into the URL, while Post and Put pass them apart from an
// address built from the path alone. The path is used as given, so callers escape ids with
// PathSegment before joining them in.
std::string PathSegment(std::string_view text) {
  // PathEscape keeps dots; a whole "." or ".." would still be a dot
  // segment that a URL normaliser folds away.
  if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
  return core::PathEscape(text);
}

void Query::AddString(std::string_view key, std::string_view value) {
  values_.emplace_back(std::string(key), std::string(value));
}

void Query::AddStrings(std::string_view key, const std::vector<std::string>& values) {
  for (const auto& v : values) AddString(key, v);
}

void Query::AddStringIfNonEmpty(std::string_view key, std::string_view value) {
  if (!value.empty()) AddString(key, value);
}

void Query::AddInt64(std::string_view key, int64_t value) { AddString(key, std::to_string(value)); }

// Zero counts as unset; a caller that must send 0 uses AddInt64.
void Query::AddInt64IfNonZero(std::string_view key, int64_t value) {
  if (value != 0) AddInt64(key, value);
}

void Query::AddTime(std::string_view key, const core::Time& value) { AddString(key, value.Format3339Nano()); }

void Query::AddTimePtr(std::string_view key, const std::optional<core::Time>& value) {
  if (value) AddTime(key, *value);
}

void Query::AddAPICredentials() { AddString("api_key", client_->Key); }

// With DownloadKeyID 0, Password "x" and an empty Secret, only password=x is added.
void Query::AddGameCredentials(const GameCredentials& credentials) {
  AddInt64IfNonZero("download_key_id", credentials.DownloadKeyID);
  AddStringIfNonEmpty("password", credentials.Password);
  AddStringIfNonEmpty("secret", credentials.Secret);
}

std::string Query::URL() const { return client_->MakeValuesPath(values_, path_); }

void Query::Get(const core::record::RecordDesc& desc, void* result) const {
  client_->GetResponse(URL(), desc, result);
}

void Query::Post(const core::record::RecordDesc& desc, void* result) const {
  client_->PostFormResponse(client_->MakePath(path_), values_, desc, result);
}

void Query::Put(const core::record::RecordDesc& desc, void* result) const {
  client_->PutFormResponse(client_->MakePath(path_), values_, desc, result);
}

}  // namespace vestapi
