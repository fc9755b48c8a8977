// The `file` command: tells what one file is (a patch, signature, manifest
// or wounds file by its magic number, a zip archive, or what libmagic
// says) and prints a few statistics about its content; in JSON mode it
// also emits a ContainerResult.
//
// Thread safety: one call per thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/io/file.h"

namespace keplin {
class SeekSource;
}  // namespace keplin

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::file {

// Declares `file <file>` on ctx.App and maps its handler, which ends the
// process through Must on an error. Cannot fail.
void Register(ruruvud::Context& ctx);

// Identifies `path` (a local path or URL opened by the file opener) and
// prints one line per finding. A directory or an empty file ends after its
// line, without result. Ends the process ("%s: no such file or directory",
// status 1) when the opened file's information says it does not exist.
// Throws, with a stack: the opener's errors; the four-byte magic read's
// ("unexpected EOF" for 1 to 3 bytes); header, decompression and container
// errors of the framed kinds; zip reader failures other than "not a valid
// zip file"; the zip walk's errors.
void Do(const std::string& path);

// The opening steps that `ls` shares: the file's information, or the end of
// the process ("%s: no such file or directory" with `name`, status 1) when
// Stat says it does not exist. Other Stat failures are thrown.
core::io::FileInfo StatOrDie(core::io::File& file, const std::string& name);

// The next four bytes of `source` as a little-endian signed 32-bit number.
// Ending early throws core::ErrEOF() (no byte) or core::ErrUnexpectedEOF()
// wrapped with `phrase`; read errors pass through.
int32_t ReadMagic(keplin::SeekSource& source, const char* phrase);

}  // namespace cmd::file
