// TypeOf<T>(): the TypeDesc of a field type, built on first use. The
// supported types are listed at the top of record.h; any other type fails to
// compile here. Included by record.h; include that.
//
// The descriptions and their operation tables hold function and object
// addresses. As constant data, each such address is a relocation that the
// loader applies on every start, to thousands of types whether a run uses
// them or not; built on first use they cost only the runs that need them.
//
// Thread safety: built once under a function-local static's guard,
// immutable after.
#pragma once

#include <cassert>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/record/record.h"

namespace core::record {

// Declared ahead because the recursion runs both ways: TypeOf calls MakeType, and MakeType calls
// TypeOf for what a container holds. For std::vector<std::optional<int32_t>> the list asks for the
// optional, which asks for the integer.
template <class T>
const TypeDesc& TypeOf();

namespace detail {

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
// Only string keys match. A std::map<int, T> stays false here, takes no container branch in
// MakeType and falls to its last one.
template <class T, class C, class A> struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsShared : std::false_type {};
template <class T> struct IsShared<std::shared_ptr<T>> : std::true_type {};

// `p` as code computes it: opaque to the optimiser, so that a table made
// of such values is built when first used instead of being folded into
// relocated constant data.
template <class P>
P* Computed(P* p) {
  // Emits no instruction. The "+r" operand declares p both read and written, so the compiler must
  // treat the result as unknown although the pointer comes out unchanged.
  asm("" : "+r"(p));
  return p;
}

template <class T>
TypeDesc MakeType();

// Operations on a vector through void*, for code that holds only a TypeDesc. Each function casts
// back to L unchecked, so the pointer must address a live object of the very type the description
// was made for.
template <class L>
struct ListImpl {
  static size_t Size(const void* p) { return static_cast<const L*>(p)->size(); }
  static const void* At(const void* p, size_t i) {
    // Callers keep i below the size: operator[] does no check of its own, and under NDEBUG the
    // assert is gone.
    assert(i < Size(p));
    return &(*static_cast<const L*>(p))[i];
  }
  static void* AtMut(void* p, size_t i) {
    assert(i < Size(p));
    return &(*static_cast<L*>(p))[i];
  }
  // Adds a value-initialised element (0 for an integer) and returns its address to be filled in
  // place. If the vector has to reallocate, element addresses handed out earlier become dangling.
  static void* Append(void* p) { return &static_cast<L*>(p)->emplace_back(); }
  static void Resize(void* p, size_t n) { static_cast<L*>(p)->resize(n); }
  static void Reserve(void* p, size_t n) { static_cast<L*>(p)->reserve(n); }
  static const ListOps& Ops() {
    // The initialisers are positional and must follow the member order of ListOps. Resize and
    // Reserve have the same signature, so swapping the two would still compile.
    static const ListOps ops{Computed(&Size),   Computed(&At),     Computed(&AtMut),
                             Computed(&Append), Computed(&Resize), Computed(&Reserve)};
    return ops;
  }
};

template <class M>
struct MapImpl {
  static size_t Size(const void* p) { return static_cast<const M*>(p)->size(); }
  // The callback is a plain function pointer, so its state travels through ctx, which is passed on
  // untouched. It must not erase the entry it is given, since the loop still advances from it.
  static void ForEach(const void* p, void* ctx, void (*visit)(void*, const std::string&, const void*)) {
    for (const auto& [k, v] : *static_cast<const M*>(p)) visit(ctx, k, &v);
  }
  static void ForEachMut(void* p, void* ctx, void (*visit)(void*, const std::string&, void*)) {
    for (auto& [k, v] : *static_cast<M*>(p)) visit(ctx, k, &v);
  }
  static void* Insert(void* p, std::string_view key) {
    // Creates a value-initialised entry for a new key. For a key already present it returns the
    // existing value with its old content, so a caller that wants a fresh value has to overwrite
    // it.
    return &(*static_cast<M*>(p))[std::string(key)];
  }
  static const void* Find(const void* p, std::string_view key) {
    const M& m = *static_cast<const M*>(p);
    auto it = m.find(std::string(key));
    return it == m.end() ? nullptr : &it->second;
  }
  static void Clear(void* p) { static_cast<M*>(p)->clear(); }
  static const MapOps& Ops() {
    static const MapOps ops{Computed(&Size),   Computed(&ForEach), Computed(&ForEachMut),
                            Computed(&Insert), Computed(&Find),    Computed(&Clear)};
    return ops;
  }
};

// Serves std::optional and std::shared_ptr alike, since both test, dereference and reset with the
// same syntax. Only creation and sharing differ, and those are split by IsShared.
template <class O>
struct OptionalImpl {
  static bool Has(const void* p) { return static_cast<bool>(*static_cast<const O*>(p)); }
  static const void* Get(const void* p) {
    const O& o = *static_cast<const O*>(p);
    return o ? &*o : nullptr;
  }
  static void* GetMut(void* p) {
    O& o = *static_cast<O*>(p);
    return o ? &*o : nullptr;
  }
  static void* Ensure(void* p) {
    O& o = *static_cast<O*>(p);
    // A value already present is kept. With a shared_ptr, writes through the returned address are
    // then seen by every other holder of that object.
    if (!o) {
      if constexpr (IsShared<O>::value) {
        o = std::make_shared<typename O::element_type>();
      } else {
        o.emplace();
      }
    }
    return &*o;
  }
  static void Reset(void* p) { static_cast<O*>(p)->reset(); }
  static std::shared_ptr<void> GetShared(const void* p) {
    if constexpr (IsShared<O>::value) {
      // A shared_ptr to a const type does not convert to shared_ptr<void>, so const is cast away
      // first. The result shares ownership with the field and copies no object.
      return std::const_pointer_cast<std::remove_const_t<typename O::element_type>>(*static_cast<const O*>(p));
    } else {
      return nullptr;
    }
  }
  // The cast back is unchecked: value must point to the element type of O, as one obtained from
  // GetShared of the same O does. A null value leaves the field absent.
  static void SetShared(void* p, std::shared_ptr<void> value) {
    if constexpr (IsShared<O>::value) {
      *static_cast<O*>(p) = std::static_pointer_cast<typename O::element_type>(std::move(value));
    }
  }
  static const OptionalOps& Ops() {
    // The last two entries are null for std::optional, which has no ownership to share, so they
    // need a null test before a call.
    static const OptionalOps ops{Computed(&Has),
                                 Computed(&Get),
                                 Computed(&GetMut),
                                 Computed(&Ensure),
                                 Computed(&Reset),
                                 IsShared<O>::value ? Computed(&GetShared) : nullptr,
                                 IsShared<O>::value ? Computed(&SetShared) : nullptr};
    return ops;
  }
};

template <class B>
struct BytesImpl {
  static std::span<const std::byte> View(const void* p) {
    const B& b = *static_cast<const B*>(p);
    // The span borrows the vector's storage and is valid only until the vector is changed or
    // destroyed.
    return {reinterpret_cast<const std::byte*>(b.data()), b.size()};
  }
  static void Assign(void* p, std::span<const std::byte> bytes) {
    using E = typename B::value_type;
    // Works because MakeType uses this only for std::byte and uint8_t, where one element is one
    // byte and the byte count is the element count. The source must not lie inside the vector
    // being assigned.
    const E* first = reinterpret_cast<const E*>(bytes.data());
    static_cast<B*>(p)->assign(first, first + bytes.size());
  }
  static const BytesOps& Ops() {
    static const BytesOps ops{Computed(&View), Computed(&Assign)};
    return ops;
  }
};

// MakeType stores the address of this function instead of calling Describe, so making the TypeDesc
// of a record does not build the description of its fields.
template <class T>
const RecordDesc& DescribeThunk() {
  return Describe<T>();
}

// Chosen by size and signedness, not by name: long long and an 8-byte long both give kInt64. Any
// size other than 1, 2 or 4 counts as 8.
template <class T>
constexpr Kind IntKind() {
  if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? Kind::kInt8 : sizeof(T) == 2 ? Kind::kInt16 : sizeof(T) == 4 ? Kind::kInt32 : Kind::kInt64;
  } else {
    return sizeof(T) == 1 ? Kind::kUint8 : sizeof(T) == 2 ? Kind::kUint16 : sizeof(T) == 4 ? Kind::kUint32 : Kind::kUint64;
  }
}

// The first matching branch wins, so the order matters. bool is also integral and must come first;
// byte vectors must precede the general vector branch. Thus std::vector<uint8_t> becomes kBytes,
// while std::vector<int8_t> becomes a kList of kInt8.
template <class T>
TypeDesc MakeType() {
  if constexpr (std::is_same_v<T, bool>) {
    return {Kind::kBool, nullptr, nullptr, nullptr};
  } else if constexpr (std::is_enum_v<T>) {
    // Stored as its underlying integer: the enumerations of stored formats
    // all fix theirs (`enum Strategy : int32_t`).
    return {IntKind<std::underlying_type_t<T>>(), nullptr, nullptr, nullptr};
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(!std::is_same_v<T, char>, "use int8_t/uint8_t for byte-sized integers");
    static_assert(sizeof(T) <= 8);
    return {IntKind<T>(), nullptr, nullptr, nullptr};
  } else if constexpr (std::is_same_v<T, float>) {
    return {Kind::kFloat32, nullptr, nullptr, nullptr};
  } else if constexpr (std::is_same_v<T, double>) {
    return {Kind::kFloat64, nullptr, nullptr, nullptr};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {Kind::kText, nullptr, nullptr, nullptr};
  } else if constexpr (std::is_same_v<T, std::vector<std::byte>> || std::is_same_v<T, std::vector<uint8_t>>) {
    // The type of the table in the fourth member depends on the kind, so the kind has to be
    // checked before the table is used.
    return {Kind::kBytes, nullptr, nullptr, Computed(&BytesImpl<T>::Ops())};
  } else if constexpr (std::is_same_v<T, core::Time>) {
    return {Kind::kTime, nullptr, nullptr, nullptr};
  } else if constexpr (std::is_same_v<T, core::Duration>) {
    return {Kind::kDuration, nullptr, nullptr, nullptr};
  } else if constexpr (std::is_same_v<T, Variant>) {
    return {Kind::kVariant, nullptr, nullptr, nullptr};
  } else if constexpr (std::is_same_v<T, Value>) {
    return {Kind::kValue, nullptr, nullptr, nullptr};
  } else if constexpr (IsVector<T>::value) {
    // std::vector<bool> packs its bits and has no addressable elements, which ListImpl::At needs.
    static_assert(!std::is_same_v<typename T::value_type, bool>, "std::vector<bool> is not supported");
    return {Kind::kList, Computed(&TypeOf<typename T::value_type>()), nullptr, Computed(&ListImpl<T>::Ops())};
  } else if constexpr (IsStringMap<T>::value) {
    return {Kind::kMap, Computed(&TypeOf<typename T::mapped_type>()), nullptr, Computed(&MapImpl<T>::Ops())};
  } else if constexpr (IsOptional<T>::value) {
    return {Kind::kOptional, Computed(&TypeOf<typename T::value_type>()), nullptr,
            Computed(&OptionalImpl<T>::Ops())};
  } else if constexpr (IsShared<T>::value) {
    return {Kind::kShared, Computed(&TypeOf<typename T::element_type>()), nullptr,
            Computed(&OptionalImpl<T>::Ops())};
  } else {
    static_assert(Described<T>, "field type is not supported by core::record (no VESTORIA_RECORD_DECL?)");
    return {Kind::kRecord, nullptr, Computed(&DescribeThunk<T>), nullptr};
  }
}

}  // namespace detail

// The description of field type T. The same object for every call.
template <class T>
const TypeDesc& TypeOf() {
  // One object per T, so type identity can be tested by address, as FieldDesc::Get does.
  static const TypeDesc type = detail::MakeType<T>();
  return type;
}

template <class F>
F& FieldDesc::Get(void* record) const {
  // F must be the declared type exactly. An enumeration over int32_t has a TypeDesc of its own, so
  // reading such a field as int32_t fails here although both have kind kInt32.
  assert(type_ == &TypeOf<F>());
  return *static_cast<F*>(Ptr(record));
}
template <class F>
const F& FieldDesc::Get(const void* record) const {
  assert(type_ == &TypeOf<F>());
  return *static_cast<const F*>(Ptr(record));
}

}  // namespace core::record
