/*
 * Chooses a pool by opening the path and looking at what it is, then its name. An opened file is
 * either closed again, for a directory, or handed to the pool that reads from it, so the caller
 * has only the pool to keep.
 */
#include "quarn/pools/pools.h"

#include <algorithm>
#include <cctype>

#include "core/io/path.h"
#include "quarn/eos/eos.h"
#include "quarn/pools/fspool/fspool.h"
#include "quarn/pools/zippool/zippool.h"
#include "tessel/zip/reader.h"

namespace quarn::pools {

namespace {

// The length test comes first because size() - 4 would wrap around for a shorter name.
bool HasZipSuffix(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
}

}  // namespace

std::unique_ptr<wsync::Pool> New(const tlc::Container& container, const std::string& path) {
  if (path == "/dev/null") return fspool::New(container, path);
  std::unique_ptr<core::io::File> file = eos::Open(path);
  core::io::FileInfo info = file->Stat();
  if (info.IsDir()) {
    file->Close();
    return fspool::New(container, path);
  }
  if (HasZipSuffix(info.Name())) {
    // The input and the reader live as long as the pool.
    std::shared_ptr<core::io::File> input(std::move(file));
    std::shared_ptr<tessel::zip::Reader> zip(tessel::zip::NewReader(*input, info.Size()));
    auto pool = zippool::New(container, *zip);
    // A pair destroys its second member first, so the zip reader goes before the input it was
    // built on.
    pool->Own(std::make_shared<std::pair<std::shared_ptr<core::io::File>, std::shared_ptr<tessel::zip::Reader>>>(
        std::move(input), std::move(zip)));
    return pool;
  }
  auto pool = fspool::New(container, core::io::DirName(path));
  pool->SetUniqueReader(std::move(file));
  return pool;
}

}  // namespace quarn::pools
