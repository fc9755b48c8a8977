// The manifest's XML as JSON, over pugixml (kept inside this file).
#include <pugixml.hpp>

#include <cstring>

#include "cormil/cormil.h"
#include "core/error.h"
#include "core/record/json.h"
#include "core/record/value.h"

namespace cormil {

namespace {

using core::record::Value;

// Drops a namespace prefix, so "asmv3:trustInfo" and "trustInfo" give the same key.
std::string_view LocalName(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}

// Trimmed like the text of an element: XML white space only.
std::string_view TrimXMLSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // For " a b " the first kept index is 1 and the last is 3, so three characters remain; inner
  // space is untouched.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// An element with neither attributes nor child elements becomes a plain string, empty for an empty
// element. Anything else becomes an object of attributes, children and text.
Value Convert(const pugi::xml_node& node, int depth) {
  if (depth > 200) throw core::Error("xml: elements nested deeper than 200 levels");
  std::string text;
  bool has_children = false;
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      // Text split by child elements or CDATA is joined first and trimmed once as a whole.
      text += c.value();
    } else if (c.type() == pugi::node_element) {
      has_children = true;
    }
  }
  std::string_view trimmed = TrimXMLSpace(text);
  if (!has_children && node.first_attribute().empty()) return Value(std::string(trimmed));
  Value obj = Value::MakeObject();
  for (pugi::xml_attribute a : node.attributes()) {
    // The dash keeps attributes apart from child elements, as no XML name starts with one.
    obj.AsObject().Set("-" + std::string(LocalName(a.name())), Value(std::string(a.value())));
  }
  for (pugi::xml_node c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c.name());
    Value child = Convert(c, depth + 1);
    Value* existing = obj.AsObject().Find(name);
    if (!existing) {
      obj.AsObject().Set(name, std::move(child));
    } else if (existing->IsArray()) {
      // Convert itself returns only strings and objects, so an array here can only come from an
      // earlier repeat of this name.
      existing->AsArray().push_back(std::move(child));
    } else {
      core::record::Array list;
      // The second element of a name turns the single value into a list: one "file" child gives a
      // value, two give an array in document order.
      list.push_back(std::move(*existing));
      list.push_back(std::move(child));
      *existing = Value(std::move(list));
    }
  }
  if (!trimmed.empty()) obj.AsObject().Set("#content", Value(std::string(trimmed)));
  return obj;
}

}  // namespace

std::string XMLToJSON(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result res =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default,
                      pugi::encoding_auto);
  if (!res) throw core::Errorf("xml: {} at offset {}", res.description(), res.offset);
  pugi::xml_node root = doc.document_element();
  // The root's own name becomes the single key of the outer object.
  if (root.empty()) throw core::Error("xml: no root element");
  Value top = Value::MakeObject();
  top.AsObject().Set(LocalName(root.name()), Convert(root, 0));
  std::string out;
  core::record::AppendJSON(&out, top);
  return out;
}

}  // namespace cormil
