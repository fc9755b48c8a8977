// Zip method 14 (LZMA) through the program's own LZMA decoder.
//
// The entry data is: 16-bit version (ignored), 16-bit properties size N,
// N property bytes, then the range-coded data. The decoder gets the
// stand-alone header made of the properties and the entry's
// UncompressedSize64, so decoding ends at that size. No save and resume:
// a method-14 entry is always read from its first byte.
#pragma once

#include <memory>

#include "core/io/io.h"
#include "tessel/zip/reader.h"

namespace tessel::zip {

// The method-14 decompressor: reads nothing until the first Read, which
// reads the framing (errors wrapped as "while reading LZMA zip entry
// version info", "... properties size" or "... properties"; a later Read
// tries again from where the input stands) and starts the decoder.
// Close closes the decoder when there is one, else does nothing.
std::unique_ptr<core::io::ReadCloser> lzmaDecompressor(std::unique_ptr<core::io::Reader> compressed,
                                                       const File& f);

// Registers lzmaDecompressor for method 14 in the process-wide registry.
// Called once from main at start-up; a second call throws core::Panic
// "decompressor already registered".
void RegisterLzmaSupport();

}  // namespace tessel::zip
