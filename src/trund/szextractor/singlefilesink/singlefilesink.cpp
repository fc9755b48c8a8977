/*
 * Joins an extractor thread to a reader thread through one pipe that the sink owns. GetWriter
 * lends the pipe's writing end to a single entry writer, while Read and CloseRead work on the
 * other end. Closing that writer only bars its own further writes; the pipe stays open until the
 * sink is closed.
 */
#include "trund/szextractor/singlefilesink/singlefilesink.h"

#include "core/io/pipe.h"

namespace trund::szextractor::singlefilesink {

namespace {

// The entry writer: bytes into the pipe, a Sync with nothing to flush.
class nopSync final : public keplin::EntryWriter {
 public:
  // The pipe end is borrowed from the sink, so the sink must outlive this writer; the entry is
  // shared.
  nopSync(core::io::PipeWriter* pw, std::shared_ptr<keplin::Entry> entry) : pw_(pw), entry_(std::move(entry)) {}
  void Write(core::io::ConstByteSpan data) override {
    if (closed_) throw core::ErrClosed();
    pw_->Write(data);
    // Counted only after the pipe's Write returned, so a write that throws leaves the offset
    // unchanged.
    if (entry_) entry_->WriteOffset += static_cast<int64_t>(data.size());
  }
  void Sync() override {}
  void Close() override { closed_ = true; }

 private:
  core::io::PipeWriter* pw_;
  std::shared_ptr<keplin::Entry> entry_;
  bool closed_ = false;
};

class singleFileSink final : public Sink {
 public:
  explicit singleFileSink(core::io::PipeEnds ends) : pr_(std::move(ends.reader)), pw_(std::move(ends.writer)) {}

  void Close() override { pw_.Close(); }
  std::shared_ptr<keplin::EntryWriter> GetWriter(std::shared_ptr<keplin::Entry> entry) override {
    // The flag is not reset when the writer closes, so a sink serves one entry in its whole life.
    if (taken_) throw core::Error("singleFileSink: already returned a writer", core::Error::NoStackTag{});
    taken_ = true;
    return std::make_shared<nopSync>(&pw_, std::move(entry));
  }
  void Mkdir(const keplin::Entry&) override {}
  void Nuke() override {}
  void Preallocate(const keplin::Entry&) override {}
  void Symlink(const keplin::Entry&, std::string_view) override {}

  size_t Read(core::io::ByteSpan buf) override { return pr_.Read(buf); }
  void CloseWithError(const core::Error& err) override { pw_.CloseWithError(err); }
  void CloseRead() override { pr_.Close(); }

 private:
  core::io::PipeReader pr_;
  core::io::PipeWriter pw_;
  bool taken_ = false;
};

}  // namespace

std::unique_ptr<Sink> New() { return std::make_unique<singleFileSink>(core::io::Pipe()); }

}  // namespace trund::szextractor::singlefilesink
