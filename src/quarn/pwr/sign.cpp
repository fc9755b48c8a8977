/*
 * Hashes a build block by block into a callback, and reads such hashes back from a signature
 * stream. The stream is a plain magic and header, then the container and one hash message per
 * block, compressed as the header says. Hash messages carry no position, so writing and reading
 * must walk files and blocks in the same order. To write one, call StartSignature, write the
 * container, then pass BlockHashWriter to ComputeSignatureToWriter.
 */
#include "quarn/pwr/sign.h"

#include "core/context.h"
#include "core/error.h"
#include "quarn/counter/counter.h"
#include "quarn/pwr/compression.h"
#include "quarn/pwr/container_message.h"
#include "quarn/werrors/werrors.h"
#include "quarn/wire/read_context.h"

namespace quarn::pwr {
namespace {

// Cancellation travels unwrapped; everything else gets a stack.
[[noreturn]] void Rethrow(const core::Error& e) {
  // The bare throw rethrows the exception being handled, so this may only be called from inside a
  // catch block.
  if (core::Is(e, werrors::ErrCancelled())) throw;
  throw core::WithStack(e);
}

// Looks at the root cause, so a wrapped EOF counts too. A frame cut inside its body gives a
// different error and is not matched.
bool IsEOF(const core::Error& e) { return core::Is(core::RootCause(e), core::ErrEOF()); }

void Sign(const core::Context& ctx, const tlc::Container& container, wsync::Pool& pool,
          const state::Consumer* consumer, const wsync::SignatureWriter& writer) {
  wsync::Context bctx(wsync::kBlockSize);
  const int64_t total = container.Size;
  for (size_t i = 0; i < container.Files.size(); i++) {
    werrors::ThrowIfDone(ctx);
    const tlc::File& f = container.Files[i];
    if (consumer != nullptr) consumer->ProgressLabel(f.Path);
    core::io::Reader* r = nullptr;
    try {
      r = &pool.GetReader(static_cast<int64_t>(i));
    } catch (const core::Error& e) {
      Rethrow(e);
    }
    // No progress for an empty build: there is no fraction to give.
    counter::Reader counting(
        [&](int64_t count) {
          // Offset is where the file starts in the whole build: for files of 100 and 300 bytes,
          // finishing the second reports (100 + 300) / 400 = 1.0.
          if (consumer != nullptr && total > 0) {
            consumer->Progress(static_cast<double>(f.Offset + count) / static_cast<double>(total));
          }
        },
        r);
    try {
      bctx.CreateSignature(ctx, static_cast<int64_t>(i), counting, writer);
    } catch (const core::Error& e) {
      Rethrow(e);
    }
  }
}

}  // namespace

void ComputeSignatureToWriter(const core::Context& ctx, const tlc::Container& container,
                              wsync::Pool& pool, const state::Consumer* consumer,
                              const wsync::SignatureWriter& writer) {
  try {
    Sign(ctx, container, pool, consumer, writer);
  } catch (...) {
    try {
      pool.Close();
    } catch (const core::Error&) {
      // The first failure is the one reported.
    }
    // The inner handler has ended by now, so this rethrows Sign's error, not the one from Close.
    throw;
  }
  // Kept apart from the first try, so a failing Close is not followed by a second one.
  try {
    pool.Close();
  } catch (const core::Error& e) {
    throw core::WithStack(e);
  }
}

std::vector<wsync::BlockHash> ComputeSignature(const core::Context& ctx,
                                               const tlc::Container& container, wsync::Pool& pool,
                                               const state::Consumer* consumer) {
  std::vector<wsync::BlockHash> hashes;
  ComputeSignatureToWriter(ctx, container, pool, consumer,
                           [&](const wsync::BlockHash& h) { hashes.push_back(h); });
  return hashes;
}

SignatureInfo ReadSignature(const core::Context& ctx, keplin::SeekSource& source) {
  SignatureInfo info;
  wire::ReadContext raw(source);
  std::unique_ptr<wire::ReadContext> rc;
  try {
    raw.ExpectMagic(wire::kSignatureMagic);
    wire::SignatureHeader header;
    raw.ReadMessage(header);
    // A header without compression settings is passed on as null.
    rc = DecompressWire(raw, header.Compression ? &*header.Compression : nullptr);
  } catch (const core::Error& e) {
    throw core::WithStack(e);
  }
  ContainerMessage cm(info.Container, *rc);
  try {
    rc->ReadMessage(cm);
  } catch (const core::Error& e) {
    // Without its container a signature describes no build at all: read
    // as an empty one, it would pass any folder.
    if (IsEOF(e)) throw core::New("signature ends before its container");
    throw core::WithStack(e);
  }

  wire::BlockHash bh;
  const auto& files = info.Container.Files;
  for (size_t i = 0; i < files.size(); i++) {
    werrors::ThrowIfDone(ctx);
    const int64_t size = files[i].Size;
    // An empty file (or a nonsensical negative size) has one empty block.
    const int64_t n = size <= 0 ? 1 : (size - 1) / wsync::kBlockSize + 1;
    for (int64_t k = 0; k < n; k++) {
      if (k > 0 && k % 129 == 0) werrors::ThrowIfDone(ctx);
      try {
        rc->ReadMessage(bh);
      } catch (const core::Error& e) {
        if (IsEOF(e)) return info;
        throw core::WithStack(e);
      }
      wsync::BlockHash& h = info.Hashes.emplace_back();
      // The position comes from the loops, not from the message.
      h.FileIndex = static_cast<int64_t>(i);
      h.BlockIndex = k;
      h.WeakHash = bh.WeakHash;
      h.StrongHash = bh.StrongHash;
      // Zero means a full block or an empty file. For 65537 bytes, block 1 would end at 131072,
      // past the size, so it gets 65537 % 65536 = 1.
      h.ShortSize = size > 0 && (k + 1) * wsync::kBlockSize > size
                        ? static_cast<int32_t>(size % wsync::kBlockSize)
                        : 0;
    }
  }
  return info;
}

std::shared_ptr<wire::WriteContext> StartSignature(core::io::Writer& out,
                                                   const wire::CompressionSettings& settings) {
  auto raw = wire::NewWriteContext(out);
  raw->WriteMagic(wire::kSignatureMagic);
  wire::SignatureHeader header;
  header.Compression = settings;
  raw->WriteMessage(header);
  // Only what follows is compressed: ReadSignature needs the header in plain form to choose its
  // decompressor.
  return CompressWire(raw, &settings);
}

wsync::SignatureWriter BlockHashWriter(wire::WriteContext& ctx) {
  // Copies of the returned function share this one message, which is refilled for each hash.
  auto msg = std::make_shared<wire::BlockHash>();
  return [&ctx, msg](const wsync::BlockHash& h) {
    msg->WeakHash = h.WeakHash;
    msg->StrongHash = h.StrongHash;
    ctx.WriteMessage(*msg);
  };
}

}  // namespace quarn::pwr
