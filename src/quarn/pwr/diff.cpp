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

// Every block hash must name an old file: the block ranges built from it
// are written as they are.
void CheckSignatureFiles(const std::vector<wsync::BlockHash>& signature, int64_t target_files) {
  for (const auto& h : signature) {
    if (h.FileIndex < 0 || h.FileIndex >= target_files) {
      throw core::Errorf(
          "diff: target signature names file {}, but the target container has {} files",
          h.FileIndex, target_files);
    }
  }
}

struct Streams {
  std::shared_ptr<wire::WriteContext> sig;
  std::shared_ptr<wire::WriteContext> patch;
};

// The signature stream with the new container, and the patch stream with
// its header and both containers.
Streams StartStreams(core::io::Writer& patch_writer, core::io::Writer& signature_writer,
                     const wire::CompressionSettings& compression, const tlc::Container& source,
                     const tlc::Container& target) {
  std::shared_ptr<wire::WriteContext> sig;
  std::shared_ptr<wire::WriteContext> patch;
  try {
    sig = StartSignature(signature_writer, compression);
    sig->WriteMessage(ConstContainerMessage(source));

    auto raw = wire::NewWriteContext(patch_writer);
    raw->WriteMagic(wire::kPatchMagic);
    wire::PatchHeader header;
    header.Compression = compression;
    raw->WriteMessage(header);
    patch = CompressWire(raw, &compression);
    patch->WriteMessage(ConstContainerMessage(target));
    patch->WriteMessage(ConstContainerMessage(source));
  } catch (const core::Error& e) {
    throw core::WithStack(e);
  }
  return Streams{.sig = sig, .patch = patch};
}

// Writes the diff's operations to the patch stream, adding up the bytes
// they take from old files and the literal ones.
class OpsWriter {
 public:
  OpsWriter(wire::WriteContext& pw, const tlc::Container& target, int64_t& reused_bytes, int64_t& fresh_bytes)
      : pw_(pw), target_(target), target_files_(static_cast<int64_t>(target.Files.size())),
        reused_bytes_(reused_bytes), fresh_bytes_(fresh_bytes) {
    range_op_.Type = wire::SyncOpType::BLOCK_RANGE;
  }

  void operator()(const wsync::Operation& op) {
    switch (op.Type) {
      case wsync::OpData:
        data_op_.Set(op.Data);
        fresh_bytes_ += static_cast<int64_t>(op.Data.size());
        pw_.WriteMessage(data_op_);
        data_op_.Reset();
        break;
      case wsync::OpBlockRange: {
        if (op.FileIndex < 0 || op.FileIndex >= target_files_) {
          throw core::Errorf("diff: block range names old file {} of {}", op.FileIndex, target_files_);
        }
        range_op_.FileIndex = op.FileIndex;
        range_op_.BlockIndex = op.BlockIndex;
        range_op_.BlockSpan = op.BlockSpan;
        const int64_t size = target_.Files[size_t(op.FileIndex)].Size;
        const int64_t last = size < (op.BlockIndex + op.BlockSpan) * wsync::kBlockSize
                                 ? size % wsync::kBlockSize
                                 : wsync::kBlockSize;
        reused_bytes_ += (op.BlockSpan - 1) * wsync::kBlockSize + last;
        pw_.WriteMessage(range_op_);
        break;
      }
      default:
        throw core::Errorf("unknown rsync op type: {}", static_cast<int>(op.Type));
    }
  }

 private:
  wire::WriteContext& pw_;
  const tlc::Container& target_;
  const int64_t target_files_;
  int64_t& reused_bytes_;
  int64_t& fresh_bytes_;
  wire::SyncOp range_op_;
  DataOpMessage data_op_;
};

// Diffs the new files one at a time against the old build's blocks into
// the patch stream and hashes them into the signature stream.
class FileDiffer {
 public:
  FileDiffer(const core::Context& ctx, const DiffContext& d, const tlc::Container& target, wire::WriteContext& pw,
             wire::WriteContext& sig, OpsWriter& ops)
      : ctx_(ctx),
        consumer_(d.Consumer),
        pool_(d.Pool),
        pw_(pw),
        sig_writer_(BlockHashWriter(sig)),
        ops_writer_(std::ref(ops)),
        library_(d.TargetSignature),
        total_(static_cast<double>(d.SourceContainer->Size)) {
    // A later old file of the same path wins, as a map filled in order does.
    const auto target_files = static_cast<int64_t>(target.Files.size());
    for (int64_t i = 0; i < target_files; i++) old_by_path_[target.Files[size_t(i)].Path] = i;
    sync_header_.Type = wire::SyncHeaderType::RSYNC;
    done_op_.Type = wire::SyncOpType::HEY_YOU_DID_IT;
  }

  void DiffFile(size_t i, const tlc::File& f) {
    if (consumer_ != nullptr) consumer_->ProgressLabel(f.Path);
    const int64_t offset = f.Offset;
    sync_header_.FileIndex = static_cast<int64_t>(i);
    try {
      pw_.WriteMessage(sync_header_);
    } catch (const core::Error& e) {
      throw core::WithStack(e);
    }
    core::io::Reader* reader = nullptr;
    try {
      reader = &pool_->GetReader(static_cast<int64_t>(i));
    } catch (const core::Error& e) {
      throw core::WithStack(e);
    }
    const auto it = old_by_path_.find(f.Path);
    const int64_t preferred = it == old_by_path_.end() ? -1 : it->second;

    const counter::CountCallback counting_callback = [&](int64_t count) {
      if (consumer_ != nullptr && total_ > 0) {
        consumer_->Progress(static_cast<double>(count + offset) / total_);
      }
    };
    counter::Reader counting(counting_callback, reader);
    const auto index = static_cast<int64_t>(i);
    if (f.Size >= 0 && f.Size <= kInMemoryLimit && ReadUpTo(ctx_, counting, whole_, f.Size)) {
      DiffWhole(index, preferred);
    } else {
      DiffStreamed(f, index, preferred, counting, counting_callback);
    }
    try {
      pw_.WriteMessage(done_op_);
    } catch (const core::Error& e) {
      throw core::WithStack(e);
    }
  }

 private:
  // A small file is read whole and then diffed and hashed on this thread:
  // the same bytes out, without the hand-overs between three threads that
  // would cost more than the work on a busy machine.
  void DiffWhole(int64_t index, int64_t preferred) {
    core::Wrapped("task 1", [&] {
      core::io::BytesReader r{core::io::ConstByteSpan(whole_)};
      diff_ctx_.ComputeDiff(r, library_, ops_writer_, preferred);
    });
    try {
      core::io::BytesReader r{core::io::ConstByteSpan(whole_)};
      sign_ctx_.CreateSignature(ctx_, index, r, sig_writer_);
    } catch (const core::Error& e) {
      if (core::Is(e, werrors::ErrCancelled()) && e.Cause() == nullptr) throw;
      throw core::Wrap(e, "task 2");
    }
  }

  // The diff, the signature and the reading of the file on three threads.
  void DiffStreamed(const tlc::File& f, int64_t index, int64_t preferred, counter::Reader& counting,
                    const counter::CountCallback& counting_callback) {
    core::io::Reader* from = &counting;
    // A file larger than its recorded size: start again from its first
    // byte, streaming.
    std::optional<counter::Reader> again;
    if (f.Size >= 0 && f.Size <= kInMemoryLimit) {
      core::io::Reader* reader = nullptr;
      try {
        reader = &pool_->GetReader(index);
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
          ctx_,
          {
              [&] { diff_ctx_.ComputeDiff(*diff_tap, library_, ops_writer_, preferred); },
              [&] { sign_ctx_.CreateSignature(ctx_, index, *sign_tap, sig_writer_); },
              [&] { fan.Do(ctx_); },
          },
          // The tasks left may be blocked on the pipes: closing them
          // with an error frees both the consumers and the fan-out.
          [&] { fan.Abort(werrors::ErrCancelled()); });
    } catch (const core::Error& e) {
      if (core::Is(e, werrors::ErrCancelled()) && e.Cause() == nullptr) throw;
      throw core::WithStack(e);
    }
  }

  const core::Context& ctx_;
  const state::Consumer* consumer_;
  wsync::Pool* pool_;
  wire::WriteContext& pw_;
  wsync::SignatureWriter sig_writer_;
  wsync::OperationWriter ops_writer_;
  wsync::Context diff_ctx_{wsync::kBlockSize};
  wsync::Context sign_ctx_{wsync::kBlockSize};
  const wsync::BlockLibrary library_;
  std::unordered_map<std::string, int64_t> old_by_path_;
  wire::SyncHeader sync_header_;
  wire::SyncOp done_op_;
  const double total_;
  std::vector<std::byte> whole_;  // a small file's bytes, reused
};

void ClosePoolAfterFailure(wsync::Pool& pool) {
  try {
    pool.Close();
  } catch (const core::Error&) {
    // The first failure is the one reported.
  }
}

}  // namespace

void DiffContext::WritePatch(const core::Context& ctx, core::io::Writer& patch_writer,
                             core::io::Writer& signature_writer) {
  if (!Compression) throw core::New("No compression settings specified, bailing out");
  if (SourceContainer == nullptr) throw core::New("diff: SourceContainer is required");
  if (Pool == nullptr) throw core::New("diff: Pool is required");
  const tlc::Container& source = *SourceContainer;
  const tlc::Container& target = TargetContainer != nullptr ? *TargetContainer : EmptyContainer();
  CheckSignatureFiles(TargetSignature, static_cast<int64_t>(target.Files.size()));

  Streams streams = StartStreams(patch_writer, signature_writer, *Compression, source, target);
  OpsWriter ops(*streams.patch, target, ReusedBytes, FreshBytes);
  FileDiffer differ(ctx, *this, target, *streams.patch, *streams.sig, ops);
  try {
    for (size_t i = 0; i < source.Files.size(); i++) differ.DiffFile(i, source.Files[i]);
  } catch (...) {
    ClosePoolAfterFailure(*Pool);
    throw;
  }
  try {
    Pool->Close();
  } catch (const core::Error& e) {
    throw core::WithStack(e);
  }

  try {
    streams.patch->Close();
    streams.sig->Close();
  } catch (const core::Error& e) {
    throw core::WithStack(e);
  }
}

}  // namespace quarn::pwr
