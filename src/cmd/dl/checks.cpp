#include <fcntl.h>
#include <openssl/evp.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "cmd/dl/dl.h"
#include "core/io/os_file.h"
#include "core/time.h"

namespace cmd::dl {

namespace {

// The lookup table of the reversed Castagnoli polynomial.
const std::array<uint32_t, 256>& Table() {
  static const std::array<uint32_t, 256> t = [] {
    std::array<uint32_t, 256> out{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      out[i] = c;
    }
    return out;
  }();
  return t;
}

std::string Hex(const std::vector<uint8_t>& b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Standard padded base64; nullopt-like failure as a thrown error.
std::vector<uint8_t> DecodeBase64(const std::string& s) {
  if (s.size() % 4 != 0) throw core::Errorf("illegal base64 data at input byte {}", s.size() / 4 * 4);
  std::vector<uint8_t> out(s.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) throw core::New("illegal base64 data");
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad++;
  if (s.size() > 1 && s[s.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

int64_t SizeNoFollow(const std::string& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

std::vector<uint8_t> BigEndian(uint32_t crc) {
  return {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
}

std::vector<uint8_t> FileCRC32C(const std::string& path) {
  // Never follows a link standing at the path.
  core::io::OsFile f = core::io::OpenFile(path, O_RDONLY | O_NOFOLLOW);
  std::vector<std::byte> buf(256 * 1024);
  uint32_t crc = 0;
  for (size_t n; (n = f.Read(buf)) > 0;) crc = CRC32C(crc, buf.data(), n);
  return BigEndian(crc);
}

}  // namespace

#if defined(__x86_64__)
namespace {

// Appending n zero bytes to a message is linear on the CRC register: a
// 32x32 matrix over GF(2), one column per register bit.
using ZerosOp = std::array<uint32_t, 32>;

uint32_t Apply(const ZerosOp& op, uint32_t v) {
  uint32_t out = 0;
  for (int i = 0; v != 0; ++i, v >>= 1) {
    if (v & 1) out ^= op[i];
  }
  return out;
}

// a after b.
ZerosOp Compose(const ZerosOp& a, const ZerosOp& b) {
  ZerosOp out{};
  for (int i = 0; i < 32; ++i) out[i] = Apply(a, b[i]);
  return out;
}

// The register shifted over `n` zero bytes, one table per register byte.
using ShiftTables = std::array<std::array<uint32_t, 256>, 4>;

ShiftTables MakeShift(size_t n) {
  ZerosOp bit{};  // one zero bit
  bit[0] = 0x82F63B78u;
  for (int i = 1; i < 32; ++i) bit[i] = 1u << (i - 1);
  ZerosOp byte = Compose(bit, bit);
  byte = Compose(byte, byte);
  byte = Compose(byte, byte);
  ZerosOp op{};
  for (int i = 0; i < 32; ++i) op[i] = 1u << i;
  for (ZerosOp sq = byte; n != 0; n >>= 1, sq = Compose(sq, sq)) {
    if (n & 1) op = Compose(sq, op);
  }
  ShiftTables t{};
  for (int k = 0; k < 4; ++k) {
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = Apply(op, b << (8 * k));
  }
  return t;
}

uint32_t Shift(const ShiftTables& t, uint32_t crc) {
  return t[0][crc & 0xff] ^ t[1][(crc >> 8) & 0xff] ^ t[2][(crc >> 16) & 0xff] ^ t[3][crc >> 24];
}

// Three lanes of `lane` bytes each, while they fit; returns the register.
__attribute__((target("sse4.2"))) uint64_t ThreeLanes(uint64_t c0, const uint8_t*& p, size_t& n, size_t lane,
                                                      const ShiftTables& shift) {
  for (; n >= 3 * lane; n -= 3 * lane, p += 3 * lane) {
    uint64_t c1 = 0;
    uint64_t c2 = 0;
    for (size_t i = 0; i < lane; i += 8) {
      uint64_t v0;
      uint64_t v1;
      uint64_t v2;
      std::memcpy(&v0, p + i, 8);
      std::memcpy(&v1, p + lane + i, 8);
      std::memcpy(&v2, p + 2 * lane + i, 8);
      c0 = __builtin_ia32_crc32di(c0, v0);
      c1 = __builtin_ia32_crc32di(c1, v1);
      c2 = __builtin_ia32_crc32di(c2, v2);
    }
    c0 = Shift(shift, static_cast<uint32_t>(c0)) ^ c1;
    c0 = Shift(shift, static_cast<uint32_t>(c0)) ^ c2;
  }
  return c0;
}

constexpr size_t kLongLane = 8192;
constexpr size_t kShortLane = 256;

}  // namespace

// The SSE4.2 crc32 instruction computes this very polynomial, 8 bytes at a
// time. It takes three cycles and can start every cycle, so three streams
// go at once and are joined by shifting over the bytes of the later ones.
__attribute__((target("sse4.2"))) static uint32_t CRC32CHardware(uint32_t crc, const uint8_t* p, size_t n) {
  static const ShiftTables long_shift = MakeShift(kLongLane);
  static const ShiftTables short_shift = MakeShift(kShortLane);
  uint64_t c = static_cast<uint32_t>(~crc);
  c = ThreeLanes(c, p, n, kLongLane, long_shift);
  c = ThreeLanes(c, p, n, kShortLane, short_shift);
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
  }
  auto c32 = static_cast<uint32_t>(c);
  for (; n > 0; n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return ~c32;
}
#endif

uint32_t CRC32C(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  // cpuid here rather than __builtin_cpu_supports: that one links libgcc's
  // feature probe, a static initialiser that costs every start some dozen
  // cpuid instructions (each a trap to the hypervisor on a virtual machine).
  static const bool hardware = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_SSE4_2) != 0;
  }();
  if (hardware) return CRC32CHardware(crc, p, n);
#endif
  const std::array<uint32_t, 256>& t = Table();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = t[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

namespace {

// `crc` gives the file's CRC-32C in its big-endian bytes; it is called at
// most once, only when a "crc32c=" value is to be checked.
void Check(const quarn::state::Consumer* consumer, const webrig::timeout::Header& header, int64_t expected_size,
           const std::string& path, const std::function<std::vector<uint8_t>()>& crc) {
  const int64_t actual = SizeNoFollow(path);
  if (expected_size > 0) {
    if (actual != expected_size) {
      throw core::Errorf("size on disk didn't match expected size: wanted {}, got {}", expected_size, actual)
          .WithPayload(BadSizeErr{expected_size, actual});
    }
    quarn::state::Debugf(consumer, "{:>10} pass ({} bytes)", "size", actual);
  }
  std::optional<std::vector<uint8_t>> computed;
  for (const std::string& value : header.Values("x-goog-hash")) {
    const size_t eq = value.find('=');
    const std::string kind = value.substr(0, eq);
    std::vector<uint8_t> expected;
    try {
      if (eq == std::string::npos) throw core::New("no '=' in hash value");
      expected = DecodeBase64(value.substr(eq + 1));
    } catch (const core::Error& e) {
      quarn::state::Infof(consumer, "Could not verify {} hash: {}", kind, e);
      continue;
    }
    if (kind != "crc32c") {
      quarn::state::Debugf(consumer, "{:>10} skip", kind);
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    try {
      if (!computed) computed = crc();
      const std::vector<uint8_t>& got = *computed;
      if (got != expected) {
        throw core::Errorf("{} hash mismatch: wanted {}, got {}", kind, Hex(expected), Hex(got))
            .WithPayload(BadHashErr{kind, expected, got});
      }
    } catch (const core::Error& e) {
      quarn::state::Warnf(consumer, "{:>10} fail: {}", kind, e);
      throw core::Wrapf(e, "checking {} hash", kind);
    }
    quarn::state::Debugf(consumer, "{:>10} pass (took {})", kind,
                         core::Duration(std::chrono::steady_clock::now() - start).String());
  }
}

}  // namespace

void CheckIntegrity(const quarn::state::Consumer* consumer, const webrig::timeout::Header& header,
                    int64_t expected_size, const std::string& path) {
  Check(consumer, header, expected_size, path, [&path] { return FileCRC32C(path); });
}

void CheckIntegrity(const quarn::state::Consumer* consumer, const webrig::timeout::Header& header,
                    int64_t expected_size, const std::string& path, uint32_t crc32c) {
  Check(consumer, header, expected_size, path, [crc32c] { return BigEndian(crc32c); });
}

bool IsIntegrityError(const core::Error& err) {
  return core::As<BadSizeErr>(err) != nullptr || core::As<BadHashErr>(err) != nullptr;
}

}  // namespace cmd::dl
