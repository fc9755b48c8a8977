/*
 * Checks a digest list's Ed25519 signature, parses the list and compares an extracted folder with
 * it, throwing core::Error at the first mismatch. The functions share no state: the same list
 * bytes go to VerifySignature and ParseSums, and the resulting map goes to CheckFiles. ParseSums
 * looks at no signature, so its map means something only once VerifySignature has returned true
 * for those bytes. Listed and extracted paths go through the same cleaning, so both sides meet
 * under one spelling.
 */
#include "cmd/upgrade/verify.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/error.h"
#include "core/io/confine.h"
#include "core/io/path.h"

namespace cmd::upgrade {

namespace {

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// CheckFiles compares digests as plain strings and Sha256Of writes lower case, so an upper-case
// list must be folded first. Changing A to F is enough because IsHex64 has already accepted the
// text.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  }
  return out;
}

// Hashes from the file's current position to its end in 64 KiB pieces, so memory use does not grow
// with the file. Callers must pass a freshly opened file.
std::string Sha256Of(core::io::OsFile& file, const std::string& name) {
  using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  Ctx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw core::New("cannot start a digest");
  std::vector<std::byte> buf(1 << 16);
  for (;;) {
    size_t n = file.Read(buf);
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) throw core::Errorf("{}: cannot digest", name);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) throw core::Errorf("{}: cannot digest", name);
  std::string hex;
  // Two digits per byte keep leading zeros: byte 10 becomes "0a", and 32 bytes become the 64
  // characters ParseSums stores.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// The cleaned relative form of an archive path; nullopt when it is absolute,
// empty or climbs out.
std::optional<std::string> Inside(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return std::nullopt;
  std::string clean = core::io::CleanPath(path);
  // Tested after cleaning, so "a/../../b" is caught as "../b", while a plain name such as "..b"
  // passes.
  if (clean == "." || clean == ".." || clean.starts_with("../")) return std::nullopt;
  return clean;
}

}  // namespace

Sums ParseSums(std::string_view text) {
  Sums sums;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Without a final newline, end is npos and substr takes the rest, so the last line is still
    // parsed.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_no;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    // 67 is 64 digits, two separators and at least one path character. The size test comes first
    // because it keeps line[64] and line[65] in range.
    if (line.size() < 67 || !IsHex64(line.substr(0, 64)) || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) {
      throw core::Errorf("digest list line {}: not \"<sha256> <path>\"", line_no);
    }
    std::string path(line.substr(66));
    std::optional<std::string> clean = Inside(path);
    if (!clean) {
      throw core::Errorf("digest list line {}: path {} leads outside the folder", line_no, path);
    }
    // The key is the cleaned path, so "a" and "./a" count as the same file listed twice.
    if (!sums.emplace(*clean, Lower(line.substr(0, 64))).second) {
      throw core::Errorf("digest list line {}: {} is listed twice", line_no, *clean);
    }
  }
  return sums;
}

bool VerifySignature(std::string_view message, std::string_view signature, std::string_view keys_pem) {
  using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  Bio bio(BIO_new_mem_buf(keys_pem.data(), int(keys_pem.size())), &BIO_free);
  if (!bio) throw core::New("cannot read the update keys");
  bool any_key = false;
  for (;;) {
    // Each read moves on through the BIO to the next key; a null result ends the loop.
    Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!key) break;
    // Other key types are passed over without setting any_key, so a file holding only RSA keys
    // throws instead of returning false.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) continue;
    any_key = true;
    Ctx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses a
    // named digest for it.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) continue;
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1) {
      return true;
    }
  }
  if (!any_key) throw core::New("no Ed25519 public key in the update keys");
  return false;
}

void CheckFiles(const std::string& folder, const std::vector<std::string>& paths,
                const std::vector<std::string>& other_entries, const Sums& sums) {
  // Links and special entries cannot be digests' subjects.
  if (!other_entries.empty()) throw core::Errorf("{}: not a regular file", other_entries.front());
  core::io::Root root = core::io::Root::Open(folder);
  std::set<std::string> seen;
  for (const std::string& raw : paths) {
    // A path that Inside refuses keeps its raw form and then fails the lookup, since keys made by
    // ParseSums are cleaned and relative.
    std::string path = Inside(raw).value_or(raw);
    auto it = sums.find(path);
    if (it == sums.end()) throw core::Errorf("{}: not in the signed list", path);
    core::io::FileInfo info = root.LstatBeneath(path);
    if (!info.Mode().IsRegular()) throw core::Errorf("{}: not a regular file", path);
    core::io::OsFile file = root.OpenBeneath(path);
    if (Sha256Of(file, path) != it->second) throw core::Errorf("{}: digest mismatch", path);
    seen.insert(path);
  }
  // The loop above finds files that are not listed; this one finds listed files that were not
  // extracted.
  for (const auto& [path, digest] : sums) {
    if (!seen.count(path)) throw core::Errorf("{}: missing from the archive", path);
  }
}

}  // namespace cmd::upgrade
