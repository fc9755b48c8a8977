/*
 * Copies a container's files one at a time, in index order, from one pool to another, reporting
 * progress over the whole container.
 */
#include "quarn/pwr/copy.h"

#include "quarn/counter/counter.h"

namespace quarn::pwr {

void CopyContainer(const tlc::Container& container, wsync::WritablePool& dst, wsync::Pool& src,
                   const state::Consumer* consumer) {
  int64_t offset = 0;
  for (size_t i = 0; i < container.Files.size(); i++) {
    const tlc::File& f = container.Files[i];
    const auto index = static_cast<int64_t>(i);
    if (consumer != nullptr) consumer->ProgressLabel(f.Path);
    core::io::Reader& r = src.GetReader(index);
    std::unique_ptr<core::io::WriteCloser> w = dst.GetWriter(index);
    counter::Writer counting(
        [&](int64_t count) {
          if (consumer != nullptr && container.Size > 0) {
            // With 100 bytes in finished files, 25 in this one and a container of 200, this
            // reports 0.625.
            consumer->Progress(static_cast<double>(count + offset) /
                               static_cast<double>(container.Size));
          }
        },
        w.get());
    try {
      core::io::Copy(counting, r);
    } catch (...) {
      try {
        w->Close();
      } catch (const core::Error&) {
        // The copy's failure is the one reported.
      }
      throw;
    }
    // Outside the try, so a failed close reaches the caller and is not attempted twice.
    w->Close();
    offset += f.Size;
  }
}

}  // namespace quarn::pwr
