// The disk-image tool on this platform: a program named "hdiutil" installed
// beside the executable, serving the verbs the driver runs ("imageinfo",
// "udifderez", "attach", "detach"), printing XML property lists on standard
// output.
//
// Thread safety: one call per process.
#pragma once

namespace plover::hdiutil::standin {

// Runs the verb of argv[1]. Returns the exit status: 0, or 1 after a
// message naming the verb and the failure on standard error (unknown verb,
// bad arguments, an unreadable, damaged, encrypted or unsupported image).
// Nothing is printed on standard output unless the verb succeeded.
int Main(int argc, char** argv);

}  // namespace plover::hdiutil::standin
