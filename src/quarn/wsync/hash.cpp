// Context, the two block hashes and signature creation.
#include <openssl/evp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cassert>
#include <cstring>
#include <optional>

#include "core/context.h"
#include "core/error.h"
#include "quarn/splitfunc/splitfunc.h"
#include "quarn/werrors/werrors.h"
#include "quarn/wsync/wsync.h"

namespace quarn::wsync {
namespace {

// Signing polls its context after every this many blocks plus one.
constexpr int kPollEvery = 128;

const EVP_MD* Md5() {
  // Fetched once: a per-block implicit fetch costs more than hashing a
  // small block.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (md == nullptr) throw core::Panic(core::New("md5: not available from the crypto library"));
  return md;
}

}  // namespace

struct Context::Hasher {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Operation Operation::MakeData(std::vector<std::byte> bytes) {
  Operation op;
  op.Type = OpData;
  op.storage_ = std::make_shared<const std::vector<std::byte>>(std::move(bytes));
  op.Data = *op.storage_;
  return op;
}

Operation Operation::Owned() const {
  Operation op = *this;
  if (!storage_ && !Data.empty()) {
    op.storage_ = std::make_shared<const std::vector<std::byte>>(Data.begin(), Data.end());
    op.Data = *op.storage_;
  }
  return op;
}

uint32_t WeakHash(core::io::ConstByteSpan block) {
  // b = sum of (n - i) * x_i, which is also the sum of the running byte sum
  // after each byte; 32-bit sums wrap, which keeps them right mod 2^16.
  const auto* x = reinterpret_cast<const uint8_t*>(block.data());
  const size_t n = block.size();
  uint32_t a = 0;
  uint32_t b = 0;
  size_t i = 0;
#if defined(__SSE2__)
  // 16 bytes a step: b gains 16 times the sum so far plus the chunk's own
  // weighted sum (weights 16 .. 1). Signing hashes every byte, so this
  // keeps the weak hash well below the cost of MD5.
  if (n >= 16) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i w_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i w_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i va = zero;  // byte sums
    __m128i vp = zero;  // sums of va before each chunk
    __m128i vb = zero;  // weighted sums within chunks
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
      vp = _mm_add_epi32(vp, va);
      va = _mm_add_epi32(va, _mm_sad_epu8(v, zero));
      vb = _mm_add_epi32(vb, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), w_lo));
      vb = _mm_add_epi32(vb, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), w_hi));
    }
    auto sum = [](__m128i v) {
      alignas(16) uint32_t lanes[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
      return lanes[0] + lanes[1] + lanes[2] + lanes[3];
    };
    a = sum(va);
    b = 16 * sum(vp) + sum(vb);
  }
#endif
  for (; i < n; ++i) {
    a += x[i];
    b += a;
  }
  return ((b & 0xffff) << 16) | (a & 0xffff);
}

Context::Context(int64_t block_size) : block_size_(block_size), unique_hasher_(std::make_unique<Hasher>()) {
  assert(block_size > 0);
  if (unique_hasher_->ctx == nullptr) throw core::Panic(core::New("md5: cannot allocate a hasher"));
}

Context::~Context() = default;
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;

std::array<std::byte, kStrongHashSize> Context::UniqueHash(core::io::ConstByteSpan data) {
  std::array<std::byte, kStrongHashSize> digest{};
  EVP_MD_CTX* ctx = unique_hasher_->ctx.get();
  unsigned int len = 0;
  // MD5 cannot refuse bytes; a failure here means a broken crypto library.
  if (EVP_DigestInit_ex2(ctx, Md5(), nullptr) != 1 || EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(digest.data()), &len) != 1 ||
      len != kStrongHashSize) {
    throw core::Panic(core::New("md5: hashing failed"));
  }
  return digest;
}

std::pair<uint32_t, std::vector<std::byte>> Context::HashBlock(core::io::ConstByteSpan block) {
  auto digest = UniqueHash(block);
  return {WeakHash(block), std::vector<std::byte>(digest.begin(), digest.end())};
}

void Context::CreateSignature(const core::Context& ctx, int64_t file_index, core::io::Reader& reader,
                              const SignatureWriter& writer) {
  const auto bs = size_t(block_size_);
  if (buffer_.size() < bs) buffer_.assign(bs, std::byte{0});
  std::byte* buf = buffer_.data();
  auto split = splitfunc::New(block_size_);

  size_t start = 0;
  size_t end = 0;
  bool at_eof = false;
  std::optional<core::Error> read_error;
  int64_t block_index = 0;
  int since_poll = 0;

  auto hand_over = [&](core::io::ConstByteSpan block) {
    auto [weak, strong] = HashBlock(block);
    writer(BlockHash{
        .FileIndex = file_index,
        .BlockIndex = block_index,
        .WeakHash = weak,
        .ShortSize = block.size() < bs ? int32_t(block.size()) : 0,
        .StrongHash = std::move(strong),
    });
    ++block_index;
  };

  for (;;) {
    splitfunc::Split s = split({buf + start, end - start}, at_eof);
    if (s.token) {
      hand_over(*s.token);
      start += s.advance;
      if (++since_poll > kPollEvery) {
        since_poll = 0;
        if (ctx.Err()) throw werrors::ErrCancelled();
      }
      continue;
    }
    if (at_eof) break;
    if (start > 0) {
      std::memmove(buf, buf + start, end - start);
      end -= start;
      start = 0;
    }
    try {
      size_t n = reader.Read({buf + end, bs - end});
      if (n == 0) at_eof = true;
      end += n;
    } catch (const core::Error& err) {
      // What arrived before the failure still makes a last block.
      read_error = err;
      at_eof = true;
    }
  }
  if (read_error) throw *read_error;
  if (block_index == 0) hand_over({});
}

}  // namespace quarn::wsync
