/*
 * Binds the fields of the result records to the JSON member names they are printed under.
 */
#include "ruruvud/results.h"

#include "core/record/describe.h"

namespace ruruvud {

VESTORIA_RECORD(FileExtractedResult) {
  FIELD(Type).Json("type");
  FIELD(Path).Json("path");
}

VESTORIA_RECORD(FileMirroredResult) {
  FIELD(Type).Json("type");
  FIELD(Path).Json("path");
}

// With an empty Path and a Size of 0, the record comes out with "type" as its one member.
VESTORIA_RECORD(WalkResult) {
  FIELD(Type).Json("type");
  FIELD(Path).Json("path").OmitEmpty();
  FIELD(Size).Json("size").OmitEmpty();
}

VESTORIA_RECORD(ContainerResult) {
  FIELD(Type).Json("type");
  FIELD(Spell).Json("spell");
  FIELD(NumFiles).Json("numFiles");
  FIELD(NumDirs).Json("numDirs");
  FIELD(NumSymlinks).Json("numSymlinks");
  FIELD(UncompressedSize).Json("uncompressedSize");
}

}  // namespace ruruvud
