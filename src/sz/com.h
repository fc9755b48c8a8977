// Private to libdrevko: the slice of 7z.so's COM-style object model we use.
//
// Declared here from the behaviour of the interfaces, not from 7-Zip's
// headers. Objects are a pointer to a table of function pointers; slots 0..2
// are QueryInterface, AddRef and Release. Some builds of 7z.so add a virtual
// destructor to IUnknown, which takes two more slots (the complete and the
// deleting destructor) before every interface's own methods, so method slots
// are counted from `Layout::base`.
#pragma once

#include <cstdint>
#include <cstring>

namespace drevko {

using HRESULT = int32_t;
constexpr HRESULT kOk = 0;
constexpr HRESULT kFalse = 1;
constexpr HRESULT kNotImpl = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT kAbort = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);
// E_OUTOFMEMORY: a coder could not allocate its buffers (its dictionary).
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000Eu);
// HRESULT_FROM_WIN32(ERROR_NEGATIVE_SEEK): what 7-Zip expects for a seek before 0.
constexpr HRESULT kNegativeSeek = static_cast<HRESULT>(0x80070083u);

struct Guid {
  uint32_t d1;
  uint16_t d2;
  uint16_t d3;
  uint8_t d4[8];
  bool operator==(const Guid& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};

// 7-Zip's interface ids follow one pattern: {23170F69-40C1-278A-0000-00gg00ii0000}.
constexpr Guid SevenZipIid(uint8_t group, uint8_t id) {
  return Guid{0x23170F69, 0x40C1, 0x278A, {0, 0, 0, group, 0, id, 0, 0}};
}
constexpr Guid kIidUnknown{0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// PROPVARIANT: a 16-bit type tag, three reserved words, an 8-byte union.
// Padded: the library only ever writes the first 16 bytes.
struct PropVariant {
  uint16_t vt = 0;
  uint16_t r1 = 0, r2 = 0, r3 = 0;
  union {
    uint64_t u64;
    int64_t i64;
    uint32_t u32;
    int32_t i32;
    uint16_t u16;
    int16_t boolean;  // VARIANT_BOOL: -1 true, 0 false
    uint8_t u8;
    wchar_t* bstr;
  };
  uint64_t pad = 0;
  PropVariant() : u64(0) {}
};

enum VarType : uint16_t {
  kVtEmpty = 0,
  kVtI2 = 2,
  kVtI4 = 3,
  kVtBstr = 8,
  kVtBool = 11,
  kVtI1 = 16,
  kVtUi1 = 17,
  kVtUi2 = 18,
  kVtUi4 = 19,
  kVtI8 = 20,
  kVtUi8 = 21,
  kVtInt = 22,
  kVtUint = 23,
};

// Item property ids of IInArchive::GetProperty.
enum : uint32_t {
  kpidPath = 3,
  kpidIsDir = 6,
  kpidSize = 7,
  kpidPackSize = 8,
  kpidAttrib = 9,
  kpidMethod = 22,
  kpidPosixAttrib = 53,
  kpidSymLink = 54,
  kpidErrorFlags = 71,
  kpidHardLink = 90,
};

// Bits of the archive's kpidErrorFlags that make an extraction fail; the
// others (data after the end, an unconfirmed start) are only warnings.
enum : uint32_t {
  kErrorFlagIsNotArc = 1u << 0,
  kErrorFlagHeadersError = 1u << 1,
  kErrorFlagEncryptedHeadersError = 1u << 2,
  kErrorFlagUnexpectedEnd = 1u << 5,
  kErrorFlagUnsupportedFeature = 1u << 7,
  kErrorFlagUnsupportedMethod = 1u << 8,
  kErrorFlagDataError = 1u << 9,
  kErrorFlagCrcError = 1u << 10,
};

// Handler property ids of GetHandlerProperty2.
enum : uint32_t {
  kHandlerName = 0,
  kHandlerClassId = 1,
  kHandlerExtension = 2,
  kHandlerSignature = 6,
  kHandlerMultiSignature = 7,
  kHandlerSignatureOffset = 8,
};

// Operation results of IArchiveExtractCallback::SetOperationResult.
enum : int32_t {
  kOpOk = 0,
  kOpUnsupportedMethod = 1,
  kOpDataError = 2,
  kOpCrcError = 3,
  kOpUnavailable = 4,
  kOpUnexpectedEnd = 5,
  kOpDataAfterEnd = 6,
  kOpIsNotArc = 7,
  kOpHeadersError = 8,
  kOpWrongPassword = 9,
};

// IInArchive methods, counted from the layout's base slot.
enum InArchiveMethod : int {
  kArcOpen = 0,
  kArcClose = 1,
  kArcGetNumberOfItems = 2,
  kArcGetProperty = 3,
  kArcExtract = 4,
  kArcGetArchiveProperty = 5,
};

struct Layout {
  int base = 3;  // 5 with a virtual destructor in IUnknown
};

// Calls method `slot` (counted from slot 0, IUnknown included) of a COM object.
template <class R, class... A>
R Call(void* obj, int slot, A... args) {
  auto* vtbl = *static_cast<void***>(obj);
  return reinterpret_cast<R (*)(void*, A...)>(vtbl[slot])(obj, args...);
}

inline void ComRelease(void* obj) {
  if (obj != nullptr) Call<uint32_t>(obj, 2);
}

}  // namespace drevko
