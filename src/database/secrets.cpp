/*
 * Encrypts single text values with AES-256-GCM under a key kept in a file for its owner alone.
 * LoadOrCreate reads that file or makes it, in such a way that processes racing to make it end up
 * with one key. Seal returns a prefix followed by the base64 of nonce, ciphertext and tag; Open
 * reverses this and gives nullopt when the text does not decode or authenticate. The associated
 * text, which Place can build from table, column and row key, is authenticated but not stored, so
 * both calls must be given the same one.
 */
#include "database/secrets.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/error.h"
#include "core/random.h"

namespace database {
namespace {

// The sealed bytes are laid out as nonce, ciphertext, tag, with the ciphertext as long as the
// clear text: 7 clear bytes give 12 + 7 + 16 = 35.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string Base64(std::span<const unsigned char> in) {
  // Four characters for each started group of three bytes: 35 bytes give 4 * 12 = 48.
  // EVP_EncodeBlock also writes a zero byte after them, which falls on the string's own
  // terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), int(in.size()));
  out.resize(size_t(n));
  return out;
}

// Strict standard base64 with padding; nullopt on anything else.
std::optional<std::vector<unsigned char>> Unbase64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  // Needed because EVP_DecodeBlock itself tolerates white space around the text.
  for (char c : in) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  // Padding may stand only at the end: "A=B=" counts one pad character, and the "=" left in "A=B"
  // refuses it.
  if (in.substr(0, in.size() - pad).find('=') != std::string_view::npos) return std::nullopt;
  std::vector<unsigned char> out(3 * (in.size() / 4));
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off: "QQ==" decodes to
  // 3 bytes, less 2, leaving the one byte "A".
  out.resize(size_t(n) - pad);
  return out;
}

std::string Hex(std::span<const std::byte> in) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::byte b : in) {
    out.push_back(kDigits[std::to_integer<unsigned>(b) >> 4]);
    out.push_back(kDigits[std::to_integer<unsigned>(b) & 15]);
  }
  return out;
}

// Accepts lower case only, as Hex writes it; -1 marks any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Owns a descriptor and closes it on every way out of the scope, exceptions included. It may hold
// the negative result of a failed open, which the caller then checks. Copying is off because two
// owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// write may take only part of the data, so the rest is offered again until nothing is left; a call
// interrupted by a signal is repeated.
void WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::ErrnoError("write", path);
    }
    data.remove_prefix(size_t(n));
  }
}

// "k.key" gives ".", "/k.key" gives "/" and "/a/k.key" gives "/a".
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The key file's bytes, or nullopt when it does not exist.
std::optional<std::array<std::byte, SecretBox::kKeySize>> ReadKeyFile(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) {
    // Only a missing file counts as "no key yet". Any other failure throws, so that LoadOrCreate
    // does not go on to make a new key while the old one exists but cannot be read. O_NOFOLLOW
    // makes a symbolic link in the last place such a failure.
    if (errno == ENOENT) return std::nullopt;
    throw core::ErrnoError("open", path);
  }
  struct stat st {};
  // Checks and mode change go through the open descriptor, so they apply to the very file that is
  // read even if the name is moved meanwhile.
  if (::fstat(f.fd, &st) != 0) throw core::ErrnoError("stat", path);
  if (!S_ISREG(st.st_mode)) throw core::Errorf("reading key file {}: not a regular file", path);
  // Only the owner may read the key; narrow a file that others could read.
  if ((st.st_mode & 077) != 0 && ::fchmod(f.fd, 0600) != 0) throw core::ErrnoError("chmod", path);
  // One byte more than a valid file has. A longer file fills the buffer and fails the length check
  // instead of passing for its first part.
  char buf[2 * SecretBox::kKeySize + 2];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(f.fd, buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::ErrnoError("read", path);
    }
    if (n == 0) break;
    got += size_t(n);
  }
  if (got != 2 * SecretBox::kKeySize + 1 || buf[2 * SecretBox::kKeySize] != '\n') {
    throw core::Errorf("reading key file {}: not a key file (want {} hexadecimal digits and a newline)", path,
                       2 * SecretBox::kKeySize);
  }
  std::array<std::byte, SecretBox::kKeySize> key{};
  for (size_t i = 0; i < key.size(); ++i) {
    int hi = HexDigit(buf[2 * i]);
    int lo = HexDigit(buf[2 * i + 1]);
    if (hi < 0 || lo < 0) throw core::Errorf("reading key file {}: not a key file (bad digit)", path);
    // The high digit comes first, as in Hex: "1f" gives 1 * 16 + 15 = 31.
    key[i] = std::byte(hi * 16 + lo);
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return key;
}

// Makes the key file; false when another process made it first.
bool CreateKeyFile(const std::string& path, std::span<const std::byte, SecretBox::kKeySize> key) {
  // Beside the final name, because link works only within one file system, and with a random
  // suffix so that racing makers do not share a file.
  std::string tmp = path + ".tmp-" + core::RandomHex(8);
  {
    // The mode is given at creation, so there is no moment at which others could open the file.
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (f.fd < 0) throw core::ErrnoError("create", tmp);
    std::string text = Hex(key) + "\n";
    try {
      WriteAll(f.fd, text, tmp);
      if (::fsync(f.fd) != 0) throw core::ErrnoError("fsync", tmp);
    } catch (...) {
      OPENSSL_cleanse(text.data(), text.size());
      ::unlink(tmp.c_str());
      throw;
    }
    OPENSSL_cleanse(text.data(), text.size());
  }
  // link() fails when the name exists: the exclusive create of the final
  // name, with the content already complete and on disk.
  bool made = ::link(tmp.c_str(), path.c_str()) == 0;
  // Saved at once, because the unlink that follows may change errno.
  int link_errno = errno;
  ::unlink(tmp.c_str());
  // EEXIST means that another maker was first, which is reported as false and not as an error.
  if (!made && link_errno != EEXIST) throw core::ErrnoError("link", path, link_errno);
  std::string dir = DirOf(path);
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the new directory entry durable. This is best effort: a failure is ignored, since the
  // key file itself is already in place.
  if (d.fd >= 0) ::fsync(d.fd);
  return made;
}

}  // namespace

SecretBox::SecretBox(std::span<const std::byte, kKeySize> key) {
  std::memcpy(key_.data(), key.data(), kKeySize);
}

// OPENSSL_cleanse is not optimised away, as a plain memset on memory about to be freed could be.
SecretBox::~SecretBox() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::shared_ptr<const SecretBox> SecretBox::LoadOrCreate(const std::string& path) {
  if (auto key = ReadKeyFile(path)) {
    auto box = std::make_shared<const SecretBox>(*key);
    OPENSSL_cleanse(key->data(), key->size());
    return box;
  }
  std::array<std::byte, kKeySize> fresh{};
  core::RandomFill(fresh);
  bool made = CreateKeyFile(path, fresh);
  if (made) {
    auto box = std::make_shared<const SecretBox>(fresh);
    OPENSSL_cleanse(fresh.data(), fresh.size());
    return box;
  }
  OPENSSL_cleanse(fresh.data(), fresh.size());
  // The race was lost, so the key made here is discarded and the winner's is read. Its content is
  // complete, because the name appears only once the file has been written. A box with the losing
  // key would seal values that no later start could open.
  auto key = ReadKeyFile(path);
  if (!key) throw core::Errorf("reading key file {}: it vanished while being made", path);
  return std::make_shared<const SecretBox>(*key);
}

// The key exists only in memory, so what this box seals cannot be opened once the box is gone.
std::shared_ptr<const SecretBox> SecretBox::Ephemeral() {
  std::array<std::byte, kKeySize> key{};
  core::RandomFill(key);
  auto box = std::make_shared<const SecretBox>(key);
  OPENSSL_cleanse(key.data(), key.size());
  return box;
}

bool SecretBox::IsSealed(std::string_view stored) { return stored.starts_with(kPrefix); }

// The zero bytes keep the boundaries apart: without them "ab" with "c" and "a" with "bc" would
// name the same place.
std::string SecretBox::Place(std::string_view table, std::string_view column, std::string_view key) {
  std::string out;
  out.reserve(table.size() + column.size() + key.size() + 2);
  out.append(table).push_back('\0');
  out.append(column).push_back('\0');
  out.append(key);
  return out;
}

std::string SecretBox::Seal(std::string_view clear, std::string_view associated) const {
  // Empty text stays empty and unsealed, so an empty column does not gain a sealed value.
  if (clear.empty()) return {};
  std::vector<unsigned char> out(kNonceSize + clear.size() + kTagSize);
  // A new nonce for each call: GCM loses its protection when one is used twice under the same key.
  // It is also why sealing the same text twice gives different results.
  core::Wrapped("sealing secret", [&] { core::RandomFill(std::as_writable_bytes(std::span(out.data(), kNonceSize))); });
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto key = reinterpret_cast<const unsigned char*>(key_.data());
  // The chain stops at the first step that fails, and its order matters: cipher, nonce length, key
  // and nonce, associated text with a null output, clear text, end. The tag can be read only after
  // the final step.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, out.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(associated.data()),
                              int(associated.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len,
                              reinterpret_cast<const unsigned char*>(clear.data()), int(clear.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize),
                                out.data() + kNonceSize + clear.size()) == 1;
  if (!ok) throw core::New("sealing secret: cipher failed");
  return std::string(kPrefix) + Base64(out);
}

std::optional<std::string> SecretBox::Open(std::string_view stored, std::string_view associated) const {
  // Text without the prefix is returned unchanged, so values stored before sealing remain
  // readable.
  if (!IsSealed(stored)) return std::string(stored);
  auto raw = Unbase64(stored.substr(kPrefix.size()));
  // Fewer than 28 bytes cannot hold a nonce and a tag, and the subtraction below would wrap
  // around. Exactly 28 would mean empty clear text.
  if (!raw || raw->size() < kNonceSize + kTagSize) return std::nullopt;
  size_t text_size = raw->size() - kNonceSize - kTagSize;
  std::string clear(text_size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto key = reinterpret_cast<const unsigned char*>(key_.data());
  unsigned char* tag = raw->data() + kNonceSize + text_size;
  // Mirrors Seal, except that the expected tag is set before the final step, which compares it.
  // Until that step returns 1 the decrypted bytes are unauthenticated and must not be used.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, raw->data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(associated.data()),
                              int(associated.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &len,
                              raw->data() + kNonceSize, int(text_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + len, &len) == 1;
  if (!ok) {
    // Decryption may already have written text that then failed the tag check; it is wiped and not
    // returned.
    OPENSSL_cleanse(clear.data(), clear.size());
    return std::nullopt;
  }
  return clear;
}

}  // namespace database
