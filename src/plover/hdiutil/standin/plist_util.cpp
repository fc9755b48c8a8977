/*
 * Wraps libplist's C calls so that text and data come back as owned strings with nothing for the
 * caller to free. DictString and DictData both go through DictOf, which checks the node types
 * before a value is read.
 */
#include "plover/hdiutil/standin/plist_util.h"

#include <cstdlib>
#include <limits>

namespace plover::hdiutil::standin {

Plist ParsePlist(std::string_view bytes) {
  // plist_from_memory takes a 32-bit length, so a longer input is turned away instead of being cut
  // short by the cast.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return nullptr;
  plist_t out = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &out);
  return Plist(out);
}

std::string ToXML(plist_t node) {
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(node, &xml, &len);
  std::string out(xml != nullptr ? xml : "", xml != nullptr ? len : 0);
  free(xml);
  return out;
}

// The result is borrowed from the dictionary and lives no longer than it. A null dictionary gives
// null, so lookups can be nested without checks between them.
plist_t DictOf(plist_t dict, const char* key, plist_type type) {
  if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  plist_t v = plist_dict_get_item(dict, key);
  if (v == nullptr || plist_get_node_type(v) != type) return nullptr;
  return v;
}

std::optional<std::string> DictString(plist_t dict, const char* key) {
  plist_t v = DictOf(dict, key, PLIST_STRING);
  if (v == nullptr) return std::nullopt;
  // By pointer and length: the copying getter aborts the process on a
  // string holding a NUL byte, which a crafted image can carry.
  uint64_t len = 0;
  const char* s = plist_get_string_ptr(v, &len);
  return std::string(s != nullptr ? s : "", s != nullptr ? len : 0);
}

std::optional<std::string> DictData(plist_t dict, const char* key) {
  plist_t v = DictOf(dict, key, PLIST_DATA);
  if (v == nullptr) return std::nullopt;
  char* s = nullptr;
  uint64_t len = 0;
  plist_get_data_val(v, &s, &len);
  std::string out(s != nullptr ? s : "", s != nullptr ? len : 0);
  free(s);
  return out;
}

}  // namespace plover::hdiutil::standin
