// The format table of 7z.so and the object layout of its handlers.
#include "sz/drevko_impl.h"

#include <dlfcn.h>

#include <cctype>

namespace drevko {

std::string Lower(std::string s) {
  // The cast keeps bytes above 0x7F from reaching tolower as negative values, for which it is
  // undefined.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Appends formats in the library's order, which is also the order Candidates tries them in. One
// variant serves all queries and is cleared after each to free its string. BstrText and BstrBytes
// go through g_codec, not c, so its string functions must be set beforehand.
void ReadFormats(Codec& c) {
  uint32_t n = 0;
  if (c.get_number_of_formats(&n) != kOk) return;
  for (uint32_t i = 0; i < n; ++i) {
    Format f;
    PropVariant v;
    if (c.get_handler_property2(i, kHandlerName, &v) == kOk && v.vt == kVtBstr) f.name = BstrText(v.bstr);
    c.variant_clear(&v);
    bool have_id = false;
    // The class id comes as 16 raw bytes in a BSTR; the length is checked so that the copy stays
    // inside it.
    if (c.get_handler_property2(i, kHandlerClassId, &v) == kOk && v.vt == kVtBstr &&
        c.sys_string_byte_len(v.bstr) == sizeof(Guid)) {
      std::memcpy(&f.clsid, v.bstr, sizeof(Guid));
      have_id = true;
    }
    c.variant_clear(&v);
    if (c.get_handler_property2(i, kHandlerExtension, &v) == kOk && v.vt == kVtBstr) {
      std::string exts = Lower(BstrText(v.bstr));
      size_t at = 0;
      // "xz txz" yields "xz" and "txz"; repeated spaces add no empty entries.
      while (at < exts.size()) {
        size_t sp = exts.find(' ', at);
        if (sp == std::string::npos) sp = exts.size();
        if (sp > at) f.extensions.push_back(exts.substr(at, sp - at));
        at = sp + 1;
      }
    }
    c.variant_clear(&v);
    if (c.get_handler_property2(i, kHandlerSignature, &v) == kOk && v.vt == kVtBstr) {
      std::string sig = BstrBytes(v.bstr);
      if (!sig.empty()) f.signatures.push_back(sig);
    }
    c.variant_clear(&v);
    if (c.get_handler_property2(i, kHandlerMultiSignature, &v) == kOk && v.vt == kVtBstr) {
      // A run of (length byte, bytes) records.
      std::string all = BstrBytes(v.bstr);
      size_t at = 0;
      while (at < all.size()) {
        size_t len = static_cast<uint8_t>(all[at++]);
        // Bytes 02 41 42 01 43 give "AB" and "C". A zero length or a record running past the end
        // stops the loop and keeps those already read.
        if (len == 0 || at + len > all.size()) break;
        f.signatures.push_back(all.substr(at, len));
        at += len;
      }
    }
    c.variant_clear(&v);
    if (c.get_handler_property2(i, kHandlerSignatureOffset, &v) == kOk && v.vt == kVtUi4) {
      f.signature_offset = v.u32;
    }
    c.variant_clear(&v);
    if (c.get_is_arc != nullptr) c.get_is_arc(i, &f.is_arc);
    // Without a class id NewHandler could not create the format's handler, so the entry is
    // dropped.
    if (have_id) c.formats.push_back(std::move(f));
  }
}

// The caller owns the returned object and gives it back with ComRelease; null means it could not
// be created.
void* NewHandler(const Format& f) {
  void* obj = nullptr;
  if (g_codec.create_object(&f.clsid, &g_codec.iid_in_archive, &obj) != kOk) return nullptr;
  return obj;
}

// Finds the layout from the name of the function in the handler's slot 3:
// a destructor there means IUnknown has a virtual destructor. Returns false
// when the symbol cannot be named.
bool DetectLayout(void* handler, Layout& layout) {
  Dl_info info{};
  void* slot3 = (*static_cast<void***>(handler))[3];
  if (dladdr(slot3, &info) == 0 || info.dli_sname == nullptr) return false;
  std::string name = info.dli_sname;
  // Mangled C++ names mark destructors with D0, D1 or D2. All are accepted, as one address can
  // carry several of these names.
  if (name.find("D0Ev") != std::string::npos || name.find("D1Ev") != std::string::npos ||
      name.find("D2Ev") != std::string::npos) {
    layout.base = 5;
    return true;
  }
  // The mangled form puts the name's length first, so this finds a method called Open, the first
  // of the handler's own.
  if (name.find("4Open") != std::string::npos) {
    layout.base = 3;
    return true;
  }
  return false;
}

}  // namespace drevko
