// Secret columns at rest: AES-256-GCM with a key kept outside the database.
//
// A sealed value is stored as text: "vsec1:" followed by the standard base64
// (with padding) of a 12-byte random nonce, the ciphertext and the 16-byte
// tag. The associated data names the row's table, column and key, so a
// sealed value copied into another row or column does not open there.
// Values without the prefix are clear values from before sealing; they read
// as they are and are sealed on their next save.
//
// The key lives in a key file of its own beside the database (mode 0600, 64
// hexadecimal digits and a newline), this machine's stand-in for the
// system's credential store. It is made once: written to a temporary file,
// synced, then linked into place, so a crash never leaves a half key and two
// processes starting together agree on one key.
//
// Thread safety: a SecretBox is immutable; every method may be called from
// any thread.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace database {

class SecretBox {
 public:
  static constexpr size_t kKeySize = 32;
  // The prefix of sealed values; the digit is the format version.
  static constexpr std::string_view kPrefix = "vsec1:";

  explicit SecretBox(std::span<const std::byte, kKeySize> key);
  ~SecretBox();
  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;

  // The box of the key file at `path`, making the file when it is missing.
  // A key file readable by others is narrowed to 0600. Throws core::Error
  // "reading key file <path>: ..." for a file that is not a key file, and
  // errno errors naming the path when it can neither be read nor made.
  static std::shared_ptr<const SecretBox> LoadOrCreate(const std::string& path);

  // A box with a fresh random key kept in memory only (in-memory databases).
  // Throws core::Error when the random source fails.
  static std::shared_ptr<const SecretBox> Ephemeral();

  // `clear` sealed for the place `associated` names. The empty text stays
  // empty (nothing to hide, and it reads back as empty). Throws core::Error
  // "sealing secret: ..." when the random source or the cipher fails.
  std::string Seal(std::string_view clear, std::string_view associated) const;

  // The clear value of `stored`: a sealed value opened, a clear value as it
  // is. nullopt when a sealed value does not open (another key, another
  // place, damaged text). Never throws for bad input.
  std::optional<std::string> Open(std::string_view stored, std::string_view associated) const;

  // True when `stored` has the sealed form's prefix.
  static bool IsSealed(std::string_view stored);

  // The associated data of a row's column: table, column and the row's key
  // text joined with NUL bytes.
  static std::string Place(std::string_view table, std::string_view column, std::string_view key);

 private:
  std::array<std::byte, kKeySize> key_;
};

}  // namespace database
