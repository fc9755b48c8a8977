/*
 * Takes a non-blocking exclusive flock on the folder's own descriptor in the constructor and gives
 * it up by closing that descriptor in the destructor.
 */
#include "endpoints/downloads/staging_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"

namespace endpoints::downloads {

StagingLock::StagingLock(const std::string& folder) {
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Kept before close, which may overwrite errno.
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    if (err == EWOULDBLOCK) {
      throw core::Errorf("Staging folder ({}) is in use by another operation, refusing to start another", folder);
    }
    throw core::ErrnoError("lock", folder, err);
  }
}

StagingLock::~StagingLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace endpoints::downloads
