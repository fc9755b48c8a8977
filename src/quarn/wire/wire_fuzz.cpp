// libFuzzer entry point for the frame reader and the message decoders. Not
// built by default (GCC has no libFuzzer); with clang, build with
// -DVESTORIA_FUZZ=ON.
//
// Every input must read or fail with core::Error: a patch-shaped stream is
// read frame by frame, alternating the message kinds, until it ends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/io/buffer.h"
#include "keplin/seek_source.h"
#include "quarn/wire/messages.h"
#include "quarn/wire/read_context.h"
#include "quarn/wire/write_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn::wire;
  core::io::BytesReader reader(std::string_view(reinterpret_cast<const char*>(data), size));
  auto source = keplin::seeksource::NewWithSize(reader, static_cast<int64_t>(size));
  ReadContext rc(*source);
  PatchHeader ph;
  SyncHeader sh;
  SyncOp op;
  BlockHash bh;
  Control ctl;
  Wound w;
  Message* kinds[] = {&ph, &sh, &op, &bh, &ctl, &w};
  try {
    rc.Resume(nullptr);
    rc.ExpectMagic(kPatchMagic);
    for (size_t i = 0;; i++) {
      Message& m = *kinds[i % std::size(kinds)];
      rc.ReadMessage(m);
      (void)m.ToString();
    }
  } catch (const core::Error&) {
    // Refusing bad input is an expected outcome.
  }
  return 0;
}
