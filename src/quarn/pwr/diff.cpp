#include "quarn/pwr/diff.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/context.h"
#include "core/error.h"
#include "core/io/buffer.h"
#include "quarn/counter/counter.h"
#include "quarn/multiread/multiread.h"
#include "quarn/pwr/compression.h"
#include "quarn/pwr/sign.h"
#include "quarn/taskgroup/taskgroup.h"
#include "quarn/werrors/werrors.h"
#include "quarn/wire/write_context.h"
#include "quarn/wsync/wsync.h"

namespace quarn::pwr {
namespace {

// A container framed without copying it (ContainerMessage wants a mutable
// one because it also decodes).
class ConstContainerMessage final : public wire::Message {
 public:
  explicit ConstContainerMessage(const tlc::Container& c) : c_(&c) {}
  void Reset() override {}
  void Encode(std::string& out) const override { tlc::MarshalTo(*c_, out); }
  void Decode(std::string_view) override { throw core::New("ConstContainerMessage: read-only"); }
  std::string ToString() const override { return tlc::TextForm(*c_); }
  std::string_view Name() const override { return "Container"; }

 private:
  const tlc::Container* c_;
};

// A DATA SyncOp encoded straight from the engine's buffer: the same bytes
// as wire::SyncOp {type: DATA, data} without copying the data into it.
class DataOpMessage final : public wire::Message {
 public:
  void Set(core::io::ConstByteSpan data) { data_ = data; }
  void Reset() override { data_ = {}; }
  void Encode(std::string& out) const override {
    out.push_back('\x08');  // field 1, varint
    out.push_back('\x01');  // DATA
    if (data_.empty()) return;
    out.push_back('\x2a');  // field 5, length-delimited
    wire::AppendUvarint(out, data_.size());
    out.append(core::io::AsString(data_));
  }
  void Decode(std::string_view) override { throw core::New("DataOpMessage: write-only"); }
  std::string ToString() const override { return "type:DATA"; }
  std::string_view Name() const override { return "SyncOp"; }

 private:
  core::io::ConstByteSpan data_;
};

// Files up to this size are read whole instead of streamed.
constexpr int64_t kInMemoryLimit = int64_t{1} << 20;

// Reads `r` into `out` while it holds at most `limit` bytes (the size the
// container records); true when the reader ended within the limit. A read failure is thrown as the fan-out's
// would be ("task 3: ..."); the context is polled first.
bool ReadUpTo(const core::Context& ctx, core::io::Reader& r, std::vector<std::byte>& out,
              int64_t limit) {
  werrors::ThrowIfDone(ctx);
  out.resize(size_t(limit) + 1);
  size_t have = 0;
  core::Wrapped("task 3", [&] {
    while (have < out.size()) {
      const size_t n = r.Read(core::io::ByteSpan(out).subspan(have));
      if (n == 0) break;
      have += n;
    }
  });
  out.resize(have);
  return have <= size_t(limit);
}

const tlc::Container& EmptyContainer() {
  static const tlc::Container empty;
  return empty;
}

}  // namespace

void DiffContext::WritePatch(const core::Context& ctx, core::io::Writer& patch_writer,
                             core::io::Writer& signature_writer) {
  if (!Compression) throw core::New("No compression settings specified, bailing out");
  if (SourceContainer == nullptr) throw core::New("diff: SourceContainer is required");
  if (Pool == nullptr) throw core::New("diff: Pool is required");
  const tlc::Container& source = *SourceContainer;
  const tlc::Container& target = TargetContainer != nullptr ? *TargetContainer : EmptyContainer();
  const auto target_files = static_cast<int64_t>(target.Files.size());
  for (const auto& h : TargetSignature) {
    if (h.FileIndex < 0 || h.FileIndex >= target_files) {
      throw core::Errorf(
          "diff: target signature names file {}, but the target container has {} files",
          h.FileIndex, target_files);
    }
  }

  std::shared_ptr<wire::WriteContext> sig;
  std::shared_ptr<wire::WriteContext> patch;
  try {
    sig = StartSignature(signature_writer, *Compression);
    sig->WriteMessage(ConstContainerMessage(source));

    auto raw = wire::NewWriteContext(patch_writer);
    raw->WriteMagic(wire::kPatchMagic);
    wire::PatchHeader header;
    header.Compression = *Compression;
    raw->WriteMessage(header);
    patch = CompressWire(raw, &*Compression);
    patch->WriteMessage(ConstContainerMessage(target));
    patch->WriteMessage(ConstContainerMessage(source));
  } catch (const core::Error& e) {
    throw core::WithStack(e);
  }

  wsync::SignatureWriter sig_writer = BlockHashWriter(*sig);

  wire::SyncOp range_op;
  range_op.Type = wire::SyncOpType::BLOCK_RANGE;
  DataOpMessage data_op;
  wire::WriteContext& pw = *patch;
  wsync::OperationWriter ops_writer = [&](const wsync::Operation& op) {
    switch (op.Type) {
      case wsync::OpData:
        data_op.Set(op.Data);
        FreshBytes += static_cast<int64_t>(op.Data.size());
        pw.WriteMessage(data_op);
        data_op.Reset();
        break;
      case wsync::OpBlockRange: {
        if (op.FileIndex < 0 || op.FileIndex >= target_files) {
          throw core::Errorf("diff: block range names old file {} of {}", op.FileIndex, target_files);
        }
        range_op.FileIndex = op.FileIndex;
        range_op.BlockIndex = op.BlockIndex;
        range_op.BlockSpan = op.BlockSpan;
        const int64_t size = target.Files[size_t(op.FileIndex)].Size;
        const int64_t last = size < (op.BlockIndex + op.BlockSpan) * wsync::kBlockSize
                                 ? size % wsync::kBlockSize
                                 : wsync::kBlockSize;
        ReusedBytes += (op.BlockSpan - 1) * wsync::kBlockSize + last;
        pw.WriteMessage(range_op);
        break;
      }
      default:
        throw core::Errorf("unknown rsync op type: {}", static_cast<int>(op.Type));
    }
  };

  wsync::Context diff_ctx(wsync::kBlockSize);
  wsync::Context sign_ctx(wsync::kBlockSize);
  const wsync::BlockLibrary library(TargetSignature);
  // A later old file of the same path wins, as a map filled in order does.
  std::unordered_map<std::string, int64_t> old_by_path;
  for (int64_t i = 0; i < target_files; i++) old_by_path[target.Files[size_t(i)].Path] = i;

  wire::SyncHeader sync_header;
  sync_header.Type = wire::SyncHeaderType::RSYNC;
  wire::SyncOp done_op;
  done_op.Type = wire::SyncOpType::HEY_YOU_DID_IT;
  const double total = static_cast<double>(source.Size);

  std::vector<std::byte> whole;  // a small file's bytes, reused
  try {
    for (size_t i = 0; i < source.Files.size(); i++) {
      const tlc::File& f = source.Files[i];
      if (Consumer != nullptr) Consumer->ProgressLabel(f.Path);
      const int64_t offset = f.Offset;
      sync_header.FileIndex = static_cast<int64_t>(i);
      try {
        pw.WriteMessage(sync_header);
      } catch (const core::Error& e) {
        throw core::WithStack(e);
      }
      core::io::Reader* reader = nullptr;
      try {
        reader = &Pool->GetReader(static_cast<int64_t>(i));
      } catch (const core::Error& e) {
        throw core::WithStack(e);
      }
      const auto it = old_by_path.find(f.Path);
      const int64_t preferred = it == old_by_path.end() ? -1 : it->second;

      const counter::CountCallback counting_callback = [&](int64_t count) {
        if (Consumer != nullptr && total > 0) {
          Consumer->Progress(static_cast<double>(count + offset) / total);
        }
      };
      counter::Reader counting(counting_callback, reader);
      const auto index = static_cast<int64_t>(i);
      // A small file is read whole and then diffed and hashed on this
      // thread: the same bytes out, without the hand-overs between three
      // threads that would cost more than the work on a busy machine.
      if (f.Size >= 0 && f.Size <= kInMemoryLimit && ReadUpTo(ctx, counting, whole, f.Size)) {
        core::Wrapped("task 1", [&] {
          core::io::BytesReader r{core::io::ConstByteSpan(whole)};
          diff_ctx.ComputeDiff(r, library, ops_writer, preferred);
        });
        try {
          core::io::BytesReader r{core::io::ConstByteSpan(whole)};
          sign_ctx.CreateSignature(ctx, index, r, sig_writer);
        } catch (const core::Error& e) {
          if (core::Is(e, werrors::ErrCancelled()) && e.Cause() == nullptr) throw;
          throw core::Wrap(e, "task 2");
        }
      } else {
        core::io::Reader* from = &counting;
        // A file larger than its recorded size: start again from its first
        // byte, streaming.
        std::optional<counter::Reader> again;
        if (f.Size >= 0 && f.Size <= kInMemoryLimit) {
          try {
            reader = &Pool->GetReader(index);
          } catch (const core::Error& e) {
            throw core::WithStack(e);
          }
          again.emplace(counting_callback, reader);
          from = &*again;
        }
        multiread::Multiread fan(*from);
        std::unique_ptr<core::io::ReadCloser> diff_tap = fan.Reader();
        std::unique_ptr<core::io::ReadCloser> sign_tap = fan.Reader();
        try {
          taskgroup::Do(
              ctx,
              {
                  [&] { diff_ctx.ComputeDiff(*diff_tap, library, ops_writer, preferred); },
                  [&] { sign_ctx.CreateSignature(ctx, index, *sign_tap, sig_writer); },
                  [&] { fan.Do(ctx); },
              },
              // The tasks left may be blocked on the pipes: closing them
              // with an error frees both the consumers and the fan-out.
              [&] { fan.Abort(werrors::ErrCancelled()); });
        } catch (const core::Error& e) {
          if (core::Is(e, werrors::ErrCancelled()) && e.Cause() == nullptr) throw;
          throw core::WithStack(e);
        }
      }
      try {
        pw.WriteMessage(done_op);
      } catch (const core::Error& e) {
        throw core::WithStack(e);
      }
    }
  } catch (...) {
    try {
      Pool->Close();
    } catch (const core::Error&) {
      // The first failure is the one reported.
    }
    throw;
  }
  try {
    Pool->Close();
  } catch (const core::Error& e) {
    throw core::WithStack(e);
  }

  try {
    patch->Close();
    sig->Close();
  } catch (const core::Error& e) {
    throw core::WithStack(e);
  }
}

}  // namespace quarn::pwr
