// The stand-in disk-image tool's entry point; the program lives in standin.cpp.
#include "plover/hdiutil/standin/standin.h"

int main(int argc, char** argv) { return plover::hdiutil::standin::Main(argc, argv); }
