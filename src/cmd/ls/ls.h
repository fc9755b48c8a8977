// The `ls` command: lists the files, folders and links of a folder, of the
// containers inside a patch, signature, manifest or wounds file, of a zip
// or tar archive, of any archive the probing can list, and of a local disk
// image. Human lines only (in JSON mode they travel as "log" messages).
//
// Thread safety: runs on the command's thread; SetDiskImageLister belongs
// to start-up.
#pragma once

#include <functional>
#include <string>

#include "quarn/tlc/container.h"

namespace ruruvud {
class Context;
}  // namespace ruruvud

namespace cmd::ls {

// Declares `ls <file>` on ctx.App and maps its handler, which ends the
// process through Must on an error. Cannot fail.
void Register(ruruvud::Context& ctx);

// Lists `path` (a local path or URL opened by the file opener). Ends the
// process ("%s: no such file or directory", status 1) when the opened
// file's information says it does not exist. A file no lister can read
// ends with "%s: not able to list contents" and no error. A local disk
// image that cannot be listed throws "listing disk image: <cause>". Throws, with a
// stack: the opener's and Stat's other errors, the folder walk's, "reading
// magic number: ..." for a file of 1 to 3 bytes, header, decompression and
// container errors of the framed kinds, a wound read that fails before the
// end of the stream, zip reader failures other than "not a valid zip file",
// and "listing <path>: ..." for a gzipped, bzip2'd or xz'd tar whose stream
// or tar is damaged or cut short (its entries are listed as a plain tar's,
// and its stream is read to the end).
void Do(const std::string& path);

// Lists a local disk image's volume (the disk-image extractor's List),
// given the image's path; throws what listing throws.
using DiskImageLister = std::function<quarn::tlc::Container(const std::string& path)>;

// Sets the lister `ls` uses for disk images. Until one is set, a disk
// image is warned about and reported as not listable.
void SetDiskImageLister(DiskImageLister lister);

}  // namespace cmd::ls
