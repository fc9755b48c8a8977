// Internals of the zip package shared by its files and tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/io.h"
#include "core/io/le.h"

namespace tessel::zip {

struct File;

namespace detail {

using core::io::Le16;
using core::io::Le32;
using core::io::Le64;

// Signatures and fixed lengths of the APPNOTE records.
inline constexpr uint32_t kFileHeaderSignature = 0x04034b50;
inline constexpr uint32_t kDirectoryHeaderSignature = 0x02014b50;
inline constexpr uint32_t kDirectoryEndSignature = 0x06054b50;
inline constexpr uint32_t kDirectory64LocSignature = 0x07064b50;
inline constexpr uint32_t kDirectory64EndSignature = 0x06064b50;
inline constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
inline constexpr size_t kFileHeaderLen = 30;
inline constexpr size_t kDirectoryHeaderLen = 46;
inline constexpr size_t kDirectoryEndLen = 22;
inline constexpr size_t kDirectory64LocLen = 20;
inline constexpr size_t kDirectory64EndLen = 56;
inline constexpr size_t kDataDescriptorLen = 16;
inline constexpr size_t kDataDescriptor64Len = 24;

// Extra-field tags.
inline constexpr uint16_t kZip64ExtraID = 0x0001;
inline constexpr uint16_t kNtfsExtraID = 0x000a;
inline constexpr uint16_t kUnixExtraID = 0x000d;
inline constexpr uint16_t kExtTimeExtraID = 0x5455;
inline constexpr uint16_t kInfoZipUnixExtraID = 0x5855;

// What the charset detector answers: a charset name and a confidence from
// 0 to 100; an empty name when it has no answer.
struct Detected {
  std::string charset;
  int confidence = 0;
};
using CharsetDetector = std::function<Detected(std::string_view sample)>;

// Replaces the detector (null restores the real one). For tests.
void SetCharsetDetectorForTesting(CharsetDetector d);

// Re-decodes the names of flagged entries (Shift_JIS or code page 437).
void normalizeNameEncoding(std::vector<File*>& files);

// Converts text from `charset` (an iconv name) to UTF-8; false when it
// cannot be converted.
bool DecodeCharset(const char* charset, std::string_view in, std::string& out);

}  // namespace detail
}  // namespace tessel::zip
