// Packed relative relocations (src/CMakeLists.txt): glibc loads such an
// executable only when it depends on the C library's version
// GLIBC_ABI_DT_RELR. GNU ld adds that dependency itself, lld 14 does not;
// a reference to the symbol of that version makes lld record it.
#ifdef VESTORIA_PACKED_RELOCS
extern "C" [[gnu::weak]] const char GLIBC_ABI_DT_RELR;
[[gnu::used, gnu::retain]] const void* const vestoria_relr_version = &GLIBC_ABI_DT_RELR;
#endif
