// Small owning handle and readers over libplist nodes.
//
// Thread safety: a node belongs to one thread at a time.
#pragma once

#include <plist/plist.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace plover::hdiutil::standin {

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Parses XML or binary property-list bytes; null when they do not parse.
Plist ParsePlist(std::string_view bytes);
// The XML form of a node.
std::string ToXML(plist_t node);

// Typed reads of a dictionary's member; nullopt when missing or of another type.
std::optional<std::string> DictString(plist_t dict, const char* key);
std::optional<std::string> DictData(plist_t dict, const char* key);
plist_t DictOf(plist_t dict, const char* key, plist_type type);

}  // namespace plover::hdiutil::standin
