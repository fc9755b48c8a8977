// One operation per staging folder, across requests and processes.
#pragma once

#include <string>

namespace endpoints::downloads {

// An advisory lock on a staging folder, held while an install runs from it:
// Install.Perform and the download driver both take it, so neither starts
// while the other runs. A missing folder is not locked (the operation
// reports it); a taken one fails "Staging folder (%s) is in use by another
// operation, refusing to start another". Owned by one caller.
class StagingLock {
 public:
  explicit StagingLock(const std::string& folder);
  ~StagingLock();
  StagingLock(const StagingLock&) = delete;
  StagingLock& operator=(const StagingLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace endpoints::downloads
