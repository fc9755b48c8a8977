#include <fcntl.h>
#include <openssl/evp.h>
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
// The SSE4.2 crc32 instruction computes this very polynomial, 8 bytes at a
// time: an order of magnitude faster than the table on whole installs.
__attribute__((target("sse4.2"))) static uint32_t CRC32CHardware(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = static_cast<uint32_t>(~crc);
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
  static const bool hardware = __builtin_cpu_supports("sse4.2");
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
