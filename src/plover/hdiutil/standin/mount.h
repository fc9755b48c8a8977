// "Mounting" on this platform: the volume of an image is written out as a
// tree of files into the mount point, and "detaching" empties it again.
//
// Attaches are recorded in a private state folder (mode 0700, owned by the
// user): $VESTORIA_HDIUTIL_STATE when set, else
// ${XDG_STATE_HOME:-$HOME/.local/state}/vestoria-hdiutil. A folder that is
// not private is refused rather than trusted.
//
// Thread safety: one call per process; several processes may attach onto
// different mount points at once.
#pragma once

#include <functional>
#include <string>

namespace plover::hdiutil::standin {

struct AttachResult {
  std::string MountPoint;  // absolute, links resolved
  std::string Hint;        // the partition's content hint ("Apple_HFS")
  std::string Kind;        // "hfs" or "apfs"
};

// Opens `image` through the 7-Zip library beside this program (its files'
// digests checked first), takes its HFS+, HFSX or APFS partition, opens that
// in turn and writes its tree into `mount_point` through a confined root:
// modes kept without setuid, setgid and sticky bits, links written as links
// (never followed), the volume-name folder dropped. The mount point must
// exist and be empty; one left recorded by an earlier run is detached first.
// `agree` is asked only when the image carries a license agreement. The
// partition is first written out as a sparse, nameless file in the state
// folder (see volume.h).
// SIGTERM, SIGINT, SIGHUP or SIGQUIT during the call end the process after
// removing the tree written so far and its record, and the mount point as
// well when the parent process is gone (the driver asks for SIGTERM when
// its caller ends).
// Throws, leaving the mount point empty and unrecorded: "mount point %s is
// not empty", "image carries a license agreement that was not accepted",
// "no HFS+, HFSX or APFS partition in %s", the errors of WritePartition, the
// reader's and library's errors.
AttachResult Attach(const std::string& image, const std::string& mount_point, const std::function<bool()>& agree);

// Empties a recorded mount point (links in it removed, never followed) and
// forgets it. Throws "no image is attached at %s" when it is not recorded.
void Detach(const std::string& mount_point);

}  // namespace plover::hdiutil::standin
