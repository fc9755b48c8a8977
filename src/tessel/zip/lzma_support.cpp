/*
 * Adapts LZMA zip entries to a decoder that expects a stand-alone header. InitReadCloser parses
 * the entry's framing on the first Read and rebuilds that header; ConcatReader then feeds the
 * decoder the header followed by the rest of the same input.
 */
#include "tessel/zip/lzma_support.h"

#include <functional>
#include <vector>

#include "core/io/buffer.h"
#include "lzma/lzma.h"
#include "tessel/zip/zip_impl.h"

namespace tessel::zip {

namespace {

using core::io::ByteSpan;

// Reads its parts one after another, filling the whole buffer when it can.
class ConcatReader final : public core::io::Reader {
 public:
  ConcatReader(std::vector<std::byte> head, std::unique_ptr<core::io::Reader> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}
  size_t Read(ByteSpan buf) override {
    size_t got = 0;
    if (pos_ < head_.size()) {
      got = std::min(buf.size(), head_.size() - pos_);
      std::copy_n(head_.begin() + std::ptrdiff_t(pos_), got, buf.begin());
      pos_ += got;
    }
    // Going on into rest_ lets one read span the seam between header and data; a count of 0 means
    // rest_ has ended.
    while (got < buf.size()) {
      size_t n = rest_->Read(buf.subspan(got));
      if (n == 0) break;
      got += n;
    }
    return got;
  }

 private:
  std::vector<std::byte> head_;
  size_t pos_ = 0;
  std::unique_ptr<core::io::Reader> rest_;
};

class InitReadCloser final : public core::io::ReadCloser {
 public:
  InitReadCloser(std::unique_ptr<core::io::Reader> in, uint64_t size) : in_(std::move(in)), size_(size) {}
  size_t Read(ByteSpan buf) override {
    if (!rc_) Init();
    return rc_->Read(buf);
  }
  void Close() override {
    if (rc_) rc_->Close();
  }

 private:
  void ReadPart(ByteSpan buf, const char* what) {
    try {
      core::io::ReadFull(*in_, buf);
    } catch (const core::Error& e) {
      throw core::Wrap(e, what);
    }
  }
  void Init() {
    std::byte word[2];
    ReadPart(word, "while reading LZMA zip entry version info");
    ReadPart(word, "while reading LZMA zip entry properties size");
    std::vector<std::byte> head(detail::Le16(word));
    ReadPart(head, "while reading LZMA zip entry properties");
    // The size goes in as 8 little-endian bytes: 300 becomes 2C 01 and six zeros.
    for (int i = 0; i < 8; i++) head.push_back(std::byte(size_ >> (8 * i)));
    // Ownership of the input passes to the decoder's reader here, so in_ must not be used
    // afterwards; with rc_ set, Read no longer calls Init.
    rc_ = lzma::NewReader(std::make_unique<ConcatReader>(std::move(head), std::move(in_)));
  }

  std::unique_ptr<core::io::Reader> in_;
  uint64_t size_;
  std::unique_ptr<core::io::ReadCloser> rc_;
};

}  // namespace

std::unique_ptr<core::io::ReadCloser> lzmaDecompressor(std::unique_ptr<core::io::Reader> compressed,
                                                       const File& f) {
  return std::make_unique<InitReadCloser>(std::move(compressed), f.UncompressedSize64);
}

void RegisterLzmaSupport() { RegisterDecompressor(kLZMA, lzmaDecompressor); }

}  // namespace tessel::zip
