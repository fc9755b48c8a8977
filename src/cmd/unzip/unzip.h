// The hidden `unzip` command: a zip archive extracted by several workers,
// with an optional resume file and a dry run.
//
// Thread safety: one run per process; the output layer is the process's.
#pragma once

#include <string>

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::unzip {

struct UnzipParams {
  std::string File;        // path or URL of the zip archive
  std::string Dir;         // destination folder
  std::string ResumeFile;  // empty: no resume file
  bool DryRun = false;     // read and count everything, write nothing
  int Concurrency = -1;    // negative: processors minus one; below 1: 1
};

// Declares `unzip <file> [--dir] [--resume-file] [--dry-run]
// [--concurrency]` on ctx.App and maps its handler, which calls Do and
// ends through ctx.Must on an error. Cannot fail.
void Register(ruruvud::Context& ctx);

// Extracts params.File into params.Dir through the archiver with the
// console consumer and progress bar; in JSON mode one "entry" result per
// extracted or skipped file or link. Ends with the info line "Extracted %d
// dirs, %d files, %d symlinks, %s at %s/s". Throws "unzip: File must be
// specified" / "unzip: Dir must be specified" before opening anything, and
// "unzipping" around the archiver's error.
void Do(const UnzipParams& params);

}  // namespace cmd::unzip
